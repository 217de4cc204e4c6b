#pragma once
// Child processes and loopback ports for the focused benchmarks: start a
// program, collect its output, exit status and cost, find a free port and
// wait until a server accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace orvalent::bench {

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when captured
};

// Starts args[0] from the PATH. Standard output is captured (read it with
// finish) or, when not, goes to /dev/null.
inline Child start(const std::vector<std::string>& args, bool capture) {
  int fds[2] = {-1, -1};
  if (capture && pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    if (capture) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    } else if (!freopen("/dev/null", "w", stdout)) {
      _exit(127);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (capture) close(fds[1]);
  return {pid, capture ? fds[0] : -1};
}

struct Finished {
  int status = -1;  // exit code; -1 when it did not exit normally
  std::string out;
  double cpu = 0;  // user + system seconds
  double maxRssMiB = 0;
};

// Reads the child's output to its end and waits for it.
inline Finished finish(Child c) {
  Finished f;
  if (c.pid <= 0) return f;
  if (c.out >= 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(c.out, buf, sizeof buf)) > 0) f.out.append(buf, static_cast<std::size_t>(n));
    close(c.out);
  }
  int status = 0;
  rusage ru{};
  wait4(c.pid, &status, 0, &ru);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  f.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  f.maxRssMiB = static_cast<double>(ru.ru_maxrss) / 1024;
  return f;
}

inline void stop(Child c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  finish(c);
}

// A loopback port that was free a moment ago (SOCK_STREAM or SOCK_DGRAM).
inline int freePort(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether a TCP server accepts on the loopback port within 10 s.
inline bool accepting(int port) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace orvalent::bench
