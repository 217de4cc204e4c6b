/*
 * Gives a test a directory of its own for the lifetime of one object, plus helpers that read and
 * write whole files byte for byte.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvalent/base/random.hpp"

namespace orvalent::testing {

class TempDir {
 public:
  TempDir() {
    // A name nobody else has; create_directory says false when it exists.
    for (int i = 0; i < 100; ++i) {
      auto p = std::filesystem::temp_directory_path() / ("orvalent-test-" + randomIdAlways(10));
      // Only a name already taken leads to another try; other failures throw.
      if (std::filesystem::create_directory(p)) {
        path_ = p;
        return;
      }
    }
    std::abort();
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string.
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace orvalent::testing
