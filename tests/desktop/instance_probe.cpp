// A stand-in for the program's launch, for the single-instance tests:
//   instance_probe <folder or, on Windows, identifier> <handovers to serve> [args...]
// As the first instance it prints "primary", prints each later launch it
// receives as "got <cwd>|<arg>|<arg>..." and ends after the given number.
// As a later launch it hands its arguments over and prints "handed over".
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "shell/single_instance.hpp"

using namespace orvalent::desktop;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string dir = argv[1];
  int serve = std::atoi(argv[2]);
  Handover self{{argv + 3, argv + argc}, std::filesystem::current_path().string()};
#ifdef _WIN32
  auto lock = InstanceLock::acquire(dir, self);
#else
  auto lock = InstanceLock::acquire("probe", self, dir);
#endif
  if (!lock) {
    std::printf("error %s\n", lock.error().message().c_str());
    return 1;
  }
  if (*lock == nullptr) {
    std::printf("handed over\n");
    return 0;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  (*lock)->serve([&](const Handover& h) {
    std::string line = "got " + h.workingDir;
    for (const auto& a : h.args) line += "|" + a;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::lock_guard l(mu);
    ++got;
    cv.notify_all();
    return true;
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return got >= serve; });
  }
  // Ended before what its receiver uses, and the last launch hears its answer.
  lock->reset();
  return 0;
}
