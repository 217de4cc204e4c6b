// orvalent-server: parses the flags, serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "flags.hpp"
#include "orvalent/version.hpp"
#include "server.hpp"

namespace {

// Each connection is a descriptor; the usual soft limit of 1024 would cap the
// connection limit long before it is reached.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvalent::server;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto cmd = parseFlags(args);
  if (!cmd) {
    std::fprintf(stderr, "orvalent-server: %s\n\n%s", cmd.error().message().c_str(), usage().c_str());
    return 2;
  }
  if (cmd->action == Command::Action::help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (cmd->action == Command::Action::version) {
    std::printf("orvalent-server %s\n", orvalent::version);
    return 0;
  }

  // Blocked before any thread starts, so only the wait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();

  auto server = Server::start(cmd->config);
  if (!server) {
    std::fprintf(stderr, "orvalent-server: %s\n", server.error().message().c_str());
    return 1;
  }
  std::string udp = (*server)->udpPort() != 0 ? "UDP port " + std::to_string((*server)->udpPort()) : "UDP off";
  std::printf("orvalent-server %s listening on %s (%s, public address %s)\n", orvalent::version,
              (*server)->listenAddress().c_str(), udp.c_str(), (*server)->publicUrl().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->stop();
  return 0;
}
