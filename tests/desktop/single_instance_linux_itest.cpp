/*
 * Runs the single-instance lock with real processes that meet at a lock file and a socket in a
 * temporary directory of each test's own. The probe program plays the first instance or a later
 * launch, and in some tests the test process itself holds the lock. Lines printed by the probes
 * also set the order: a test reads "primary" before it starts the next launch, as otherwise either
 * process could become the first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "process.hpp"
#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace orvalent::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using orvalent::testing::TempDir;

// serve is the number of handovers after which a first instance ends: with 0 it prints "primary"
// and exits, and a later launch does not use it. An empty cwd leaves the child in the test's own
// directory.
Child probe(const TempDir& dir, int serve, std::vector<std::string> args = {}, const std::string& cwd = "") {
  std::vector<std::string> argv{ORVALENT_INSTANCE_PROBE, dir.str(), std::to_string(serve)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child(argv, cwd);
}

TEST(SingleInstance, LaterLaunchHandsOverAndEnds) {
  TempDir dir, work;
  Child first = probe(dir, 1);
  ASSERT_EQ(first.line(), "primary");

  // A working directory of its own and an argument with a space show that both cross over
  // unchanged, the argument still in one piece.
  Child second = probe(dir, 0, {"orvalent://open?server=a.example", "two words"}, work.str());
  EXPECT_EQ(second.line(), "handed over");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(first.line(), "got " + work.str() + "|orvalent://open?server=a.example|two words");
  EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstance, TheRunningInstanceHasTakenTheLaunchWhenTheLaterOneEnds) {
  TempDir dir;
  std::mutex mu;
  std::vector<Handover> got;
  auto lock = InstanceLock::acquire("probe", Handover{}, dir.str());
  // Two checks: the first is for an error, the second for the null pointer that means the launch
  // was handed to another instance.
  ASSERT_TRUE(lock && *lock);
  (*lock)->serve([&](const Handover& h) {
    std::lock_guard l(mu);
    got.push_back(h);
    return true;
  });

  for (int i = 0; i < 2; ++i) {
    Child later = probe(dir, 0, {"arg" + std::to_string(i)});
    EXPECT_EQ(later.line(), "handed over");
    ASSERT_EQ(later.wait(), 0);
    std::lock_guard l(mu);
    // Checked without any waiting: once the later process has ended, the receiver must already
    // have run.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(got.back().args, std::vector<std::string>{"arg" + std::to_string(i)});
  }
  lock->reset();
  Child next = probe(dir, 0);
  EXPECT_EQ(next.line(), "primary");
}

TEST(SingleInstance, LaunchRefusedByAClosingInstanceBecomesTheInstanceOnceItLetsGo) {
  TempDir dir;
  auto lock = InstanceLock::acquire("probe", Handover{}, dir.str());
  ASSERT_TRUE(lock && *lock);
  std::mutex mu;
  std::condition_variable cv;
  bool refused = false;
  (*lock)->serve([&](const Handover&) {
    std::lock_guard l(mu);
    refused = true;
    cv.notify_all();
    return false;
  });

  Child later = probe(dir, 1);
  {
    std::unique_lock l(mu);
    // Makes sure the refusal has happened, so that the silence checked below comes after it and
    // not merely before the launch arrived.
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return refused; }));
  }
  // Neither handed over nor given up: it waits for the closing instance.
  EXPECT_EQ(later.line(300ms), std::nullopt);
  lock->reset();
  ASSERT_EQ(later.line(), "primary");
  auto next = InstanceLock::acquire("probe", Handover{{"y"}, "/w"}, dir.str());
  ASSERT_TRUE(next) << next.error().message();
  // Success with a null pointer: the former later launch now holds the lock and has taken this
  // handover.
  EXPECT_EQ(*next, nullptr);
  EXPECT_EQ(later.line(), "got /w|y");
  EXPECT_EQ(later.wait(), 0);
}

TEST(SingleInstance, LaunchDroppedUnansweredBecomesTheInstanceOnceTheHolderLetsGo) {
  TempDir dir;
  // An instance as it ends: lock and socket held, the launch read, no answer.
  int lockFd = ::open((dir.path() / "probe.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir.path() / "probe.sock").string();
  // Copies the final zero too; the path with it must fit into the fixed array sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listenFd, 8), 0);

  Child later = probe(dir, 0);
  pollfd p{listenFd, POLLIN, 0};
  // Bounds the wait, since accept4 alone would block for good if the launch never connected.
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b[4096];
  ssize_t n = 0;
  // Reads until the sender closes its sending side, which gives 0. If that does not come, the
  // receive timeout ends the loop with -1 and the check below fails.
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);  // the whole launch came
  ::close(fd);
  ::close(listenFd);
  ::close(lockFd);

  // Closing the descriptors released the lock but left the socket file in place, and the launch
  // must become the instance all the same.
  EXPECT_EQ(later.line(), "primary");
  EXPECT_EQ(later.wait(), 0);
}

TEST(SingleInstance, SocketOfACrashedInstanceIsTakenOver) {
  TempDir dir;
  {
    Child crashed = probe(dir, 1);
    ASSERT_EQ(crashed.line(), "primary");
    // SIGKILL cannot be caught, so the process has no chance to remove its files.
    crashed.kill(SIGKILL);
    // Besides checking the signal, this waits for the process to be gone, and with it the
    // descriptors it held.
    EXPECT_EQ(crashed.wait(), -1);
  }
  // Without a leftover socket file the rest would not test a takeover.
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "probe.sock"));
  Child next = probe(dir, 1);
  ASSERT_EQ(next.line(), "primary");
  Child later = probe(dir, 0, {"x"});
  EXPECT_EQ(later.line(), "handed over");
  EXPECT_EQ(next.line(), "got " + std::filesystem::current_path().string() + "|x");
}

TEST(SingleInstance, SocketFileWithoutListenerIsTakenOver) {
  TempDir dir;
  // A socket file nobody listens on, as a crash leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir.path() / "probe.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind creates the file, and closing the descriptor does not remove it. As listen was never
  // called, a connection to it is refused. Unlike in the test before, no lock file exists here.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  Child first = probe(dir, 0);
  EXPECT_EQ(first.line(), "primary");
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace orvalent::desktop
