#include <csignal>
#include <iostream>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "cli.hpp"

int main(int argc, char** argv) {
  // Ctrl-C and SIGTERM are taken by a thread of their own, so that the engine's
  // threads never run a signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGTERM) {
        orvalent::cli::Interrupt();
        orvalent::cli::Interrupt();
      } else {
        orvalent::cli::Interrupt();
      }
    }
  }).detach();

  std::vector<std::string> args(argv + 1, argv + argc);
  orvalent::cli::Terminal term{std::cout, std::cerr, isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1};
  int code = orvalent::cli::Main(args, term);
  std::cout.flush();
  std::cerr.flush();
  // Tasks nobody waits for (stream tasks after a stop) must not hold the exit up.
  std::_Exit(code);
}
