#include <cstring>
#include <iostream>

#include "orvalent/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "orvalent-cli " << orvalent::Version << "\n";
      return 0;
    }
  }
  std::cerr << "usage: orvalent-cli --version\n";
  return 2;
}
