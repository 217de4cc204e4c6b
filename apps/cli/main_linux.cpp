/*
 * Starts the command line on Linux: it blocks the two ending signals, hands them to a waiting
 * thread that calls interrupt(), and gives runCli() the streams and a way to ask the terminal's
 * width.
 */
#include <csignal>
#include <iostream>
#include <thread>

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cli.hpp"

int main(int argc, char** argv) {
  // Ctrl-C and SIGTERM are taken by a thread of their own, so that the engine's
  // threads never run a signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to come before any thread starts, since new threads inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGTERM) {
        // Twice, because one press only lets an unlimited run finish.
        orvalent::cli::interrupt();
        orvalent::cli::interrupt();
      } else {
        orvalent::cli::interrupt();
      }
    }
  }).detach();

  std::vector<std::string> args(argv + 1, argv + argc);
  orvalent::cli::Terminal term{std::cout, std::cerr, isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1};
  term.columns = [] {
    winsize ws{};
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return static_cast<int>(ws.ws_col);
    }
    return 0;
  };
  int code = orvalent::cli::runCli(args, term);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
