#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvalent/base/random.hpp"
#include "orvalent/base/windows_text.hpp"
#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace orvalent::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvalent::testing::TempDir;

// Each test names its own instance, so that tests never meet each other.
std::string uniqueId() { return "probe-test-" + randomIdAlways(8); }

std::wstring userSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> buf(size / sizeof(std::uint64_t) + 1);
  wchar_t* text = nullptr;
  std::wstring sid;
  if (::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    sid = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return sid;
}

DWORD sessionId() {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return session;
}

std::wstring mutexName(const std::string& id) { return instanceNames(id, userSid(), sessionId()).mutex; }
std::wstring pipeName(const std::string& id) { return instanceNames(id, userSid(), sessionId()).pipe; }

// An argument as the C runtime reads it back from a command line.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The probe program, its standard output read line by line with a bound on
// each wait.
class Probe {
 public:
  Probe(const std::string& id, int serve, const std::vector<std::string>& args = {}, const std::string& cwd = "") {
    std::wstring cmd = quoteArg(widen(ORVALENT_INSTANCE_PROBE)) + L" " + quoteArg(widen(id)) + L" " +
                       std::to_wstring(serve);
    for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, &sa, 0)) return;
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = write;
    std::wstring dir = widen(cwd);
    PROCESS_INFORMATION pi{};
    BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                    dir.empty() ? nullptr : dir.c_str(), &si, &pi);
    ::CloseHandle(write);  // the child's copy is the only writer: its end ends the reads
    if (!started) {
      ::CloseHandle(read);
      return;
    }
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    reader_ = std::thread([this, read] {
      char b[4096];
      DWORD n = 0;
      while (::ReadFile(read, b, sizeof b, &n, nullptr) && n > 0) {
        std::lock_guard l(mu_);
        out_.append(b, n);
        cv_.notify_all();
      }
      ::CloseHandle(read);
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Probe() {
    if (process_ != nullptr) {
      ::TerminateProcess(process_, 1);
      ::WaitForSingleObject(process_, 10000);
      ::CloseHandle(process_);
    }
    if (reader_.joinable()) reader_.join();
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool started() const { return process_ != nullptr; }

  // The next line of output, or nothing when the probe ends or the wait runs out.
  std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(mu_);
    bool got = cv_.wait_for(l, limit, [&] { return out_.find('\n') != std::string::npos || ended_; });
    auto nl = out_.find('\n');
    if (!got || nl == std::string::npos) return std::nullopt;
    std::string text = out_.substr(0, nl);
    out_.erase(0, nl + 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  }

  // The exit code, waiting at most limit.
  std::optional<DWORD> wait(std::chrono::milliseconds limit = 20s) {
    if (::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

  void kill() { ::TerminateProcess(process_, 9); }

 private:
  HANDLE process_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
};

// What a running instance received, for the test to wait on.
class Inbox {
 public:
  InstanceLock::Receiver receiver(std::function<void()> then = {}) {
    return [this, then](const Handover& h) {
      {
        std::lock_guard l(mu_);
        got_.push_back(h);
      }
      cv_.notify_all();
      if (then) then();
      return true;
    };
  }
  // The n-th handover (from 1), once it has come.
  std::optional<Handover> nth(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return got_.size() >= n; })) return std::nullopt;
    return got_[n - 1];
  }
  std::size_t size() {
    std::lock_guard l(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Handover> got_;
};

// Keeps what make() returns on a thread of its own until destroyed: a mutex
// belongs to the thread that took it, so another thread of this process meets
// it as a later launch meets a running instance.
class OnOtherThread {
 public:
  explicit OnOtherThread(std::function<std::shared_ptr<void>()> make) {
    thread_ = std::thread([this, make] {
      auto kept = make();
      std::unique_lock l(mu_);
      made_ = kept != nullptr;
      ready_ = true;
      cv_.notify_all();
      cv_.wait_for(l, 120s, [&] { return done_; });
      l.unlock();
      kept.reset();
    });
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return ready_; });
  }
  ~OnOtherThread() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool made() {
    std::lock_guard l(mu_);
    return made_;
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, made_ = false, done_ = false;
};

struct EventHandle {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~EventHandle() { ::CloseHandle(h); }
};

// Whether the server has dropped this client: a read ends with the pipe's end
// rather than running out of time.
bool droppedBy(HANDLE client, std::chrono::milliseconds limit) {
  EventHandle done;
  OVERLAPPED ov{};
  ov.hEvent = done.h;
  char b = 0;
  DWORD n = 0;
  if (::ReadFile(client, &b, 1, nullptr, &ov)) return false;
  if (::GetLastError() != ERROR_IO_PENDING) return true;
  if (::WaitForSingleObject(done.h, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    ::CancelIoEx(client, &ov);
    ::WaitForSingleObject(done.h, 5000);
    return false;
  }
  return !::GetOverlappedResult(client, &ov, &n, FALSE);
}

// A launch from a thread that does not own the mutex, and what came of it.
std::future<std::string> launchElsewhere(const std::string& id, const Handover& self) {
  return std::async(std::launch::async, [id, self] {
    auto lock = InstanceLock::acquire(id, self);
    if (!lock) return "error " + lock.error().message();
    return std::string(*lock == nullptr ? "handed over" : "primary");
  });
}

// A client of the instance's pipe that speaks for itself; the pipe is busy
// until the running instance is done with the previous client.
HANDLE connectRaw(const std::string& id) {
  auto deadline = Clock::now() + 10s;
  while (true) {
    HANDLE h = ::CreateFileW(pipeName(id).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY || Clock::now() > deadline) return h;
    ::WaitNamedPipeW(pipeName(id).c_str(), 1000);
  }
}

// Writes bytes whole on a client handle opened for overlapped I/O.
bool writeRaw(HANDLE client, std::string_view bytes) {
  EventHandle done;
  OVERLAPPED ov{};
  ov.hEvent = done.h;
  DWORD written = 0;
  if (!::WriteFile(client, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov) &&
      (::GetLastError() != ERROR_IO_PENDING || ::WaitForSingleObject(done.h, 5000) != WAIT_OBJECT_0)) {
    return false;
  }
  return ::GetOverlappedResult(client, &ov, &written, FALSE) && written == bytes.size();
}

// Runs one overlapped operation on h to its end, waiting at most limit.
template <class Start>
bool overlapped(HANDLE h, Start start, std::chrono::milliseconds limit = 20s) {
  EventHandle done;
  OVERLAPPED ov{};
  ov.hEvent = done.h;
  DWORD n = 0;
  if (start(&ov)) return true;
  if (::GetLastError() == ERROR_PIPE_CONNECTED) return true;
  if (::GetLastError() != ERROR_IO_PENDING) return false;
  if (::WaitForSingleObject(done.h, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::WaitForSingleObject(done.h, 5000);
    return false;
  }
  return ::GetOverlappedResult(h, &ov, &n, FALSE);
}

TEST(SingleInstance, NamesCarryIdentifierUserAndSession) {
  auto names = instanceNames("orvalent-desktop-7f3c2a9e", L"S-1-5-21-1-2-3-1001", 2);
  EXPECT_EQ(names.mutex, L"Local\\orvalent-desktop-7f3c2a9e-S-1-5-21-1-2-3-1001-2");
  EXPECT_EQ(names.pipe, L"\\\\.\\pipe\\orvalent-desktop-7f3c2a9e-S-1-5-21-1-2-3-1001-2");
  // Another session or another user, another instance.
  EXPECT_NE(instanceNames("orvalent-desktop-7f3c2a9e", L"S-1-5-21-1-2-3-1001", 3).pipe, names.pipe);
  EXPECT_NE(instanceNames("orvalent-desktop-7f3c2a9e", L"S-1-5-21-1-2-3-1002", 2).pipe, names.pipe);
}

TEST(SingleInstance, LaterLaunchHandsOverAndEndsOnlyOnceTaken) {
  std::string id = uniqueId();
  auto lock = InstanceLock::acquire(id, Handover{});
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_NE(*lock, nullptr);
  EventHandle release;
  Inbox inbox;
  // The receiver holds on until the test lets it go: the later launch must
  // still be waiting then.
  (*lock)->serve(inbox.receiver([&] { ::WaitForSingleObject(release.h, 20000); }));

  TempDir work;
  const std::vector<std::string> args{"orvalent://open?server=a.example", "two words", "say \"hi\"", "", "C:\\dir\\"};
  Probe later(id, 0, args, work.str());
  ASSERT_TRUE(later.started());
  auto got = inbox.nth(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, args);
  EXPECT_EQ(got->workingDir, work.str());
  EXPECT_EQ(later.line(300ms), std::nullopt);
  ::SetEvent(release.h);
  EXPECT_EQ(later.line(), "handed over");
  EXPECT_EQ(later.wait(), 0u);
  EXPECT_EQ(inbox.size(), 1u);

  // Let go, the next launch is the instance.
  lock->reset();
  Probe next(id, 0);
  EXPECT_EQ(next.line(), "primary");
  EXPECT_EQ(next.wait(), 0u);
}

TEST(SingleInstance, LaunchFromThisProcessReachesAnInstanceInAnother) {
  std::string id = uniqueId();
  Probe first(id, 1);
  ASSERT_EQ(first.line(), "primary");
  // Any byte but NUL travels as it is.
  auto lock = InstanceLock::acquire(id, Handover{{"\xc3\xbc", "a b", "line\nbreak"}, "C:\\my folder"});
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(*lock, nullptr);
  EXPECT_EQ(first.line(), "got C:\\my folder|\xc3\xbc|a b|line");
  EXPECT_EQ(first.line(), "break");
  EXPECT_EQ(first.wait(), 0u);
}

TEST(SingleInstance, InstanceThatEndedIsTakenOver) {
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed" : "exited");
    std::string id = uniqueId();
    // Held open, as a waiting launch holds it, the mutex outlives its owner:
    // killed, the owner leaves it abandoned.
    HANDLE waiting = nullptr;
    {
      // It serves one launch, so that it is still there when the mutex is opened.
      Probe gone(id, 1);
      ASSERT_EQ(gone.line(), "primary");
      waiting = ::OpenMutexW(SYNCHRONIZE, FALSE, mutexName(id).c_str());
      ASSERT_NE(waiting, nullptr) << lastErrorText();
      if (crash) {
        gone.kill();
      } else {
        Probe later(id, 0);
        EXPECT_EQ(later.line(), "handed over");
      }
      ASSERT_TRUE(gone.wait());
    }
    std::unique_ptr<void, decltype(&::CloseHandle)> closeWaiting(waiting, ::CloseHandle);
    Probe next(id, 1);
    ASSERT_EQ(next.line(), "primary");
    auto lock = InstanceLock::acquire(id, Handover{{"x"}, "C:\\w"});
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(*lock, nullptr);
    EXPECT_EQ(next.line(), "got C:\\w|x");
  }
}

TEST(SingleInstance, LaunchTakenAsTheInstanceEndsHearsThatItWasTaken) {
  std::string id = uniqueId();
  auto lock = InstanceLock::acquire(id, Handover{});
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_NE(*lock, nullptr);
  Inbox inbox;
  (*lock)->serve(inbox.receiver());

  HANDLE raw = connectRaw(id);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE) << lastErrorText();
  std::unique_ptr<void, decltype(&::CloseHandle)> closeRaw(raw, ::CloseHandle);
  std::string body = encodeHandover(Handover{{"x"}, "C:\\"});
  std::string message(4, '\0');
  for (int i = 0; i < 4; ++i) message[i] = static_cast<char>(body.size() >> (8 * i));
  message += body;
  ASSERT_TRUE(writeRaw(raw, message)) << lastErrorText();
  ASSERT_TRUE(inbox.nth(1));

  // The instance ends while the launch it took has not read its answer yet.
  auto ending = std::async(std::launch::async, [&] { lock->reset(); });
  ::Sleep(300);  // a launch slow to read, not a wait for an event
  char answer[3] = {};
  EventHandle done;
  OVERLAPPED ov{};
  ov.hEvent = done.h;
  DWORD n = 0;
  if (!::ReadFile(raw, answer, sizeof answer, nullptr, &ov)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << lastErrorText();
    ASSERT_EQ(::WaitForSingleObject(done.h, 5000), WAIT_OBJECT_0);
  }
  ASSERT_TRUE(::GetOverlappedResult(raw, &ov, &n, FALSE)) << lastErrorText();
  EXPECT_EQ(std::string(answer, n), "ok\n");
  closeRaw.reset();
  EXPECT_EQ(ending.wait_for(10s), std::future_status::ready);
}

TEST(SingleInstance, HolderThatDoesNotAnswerMakesTheLaunchFailInTime) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(const std::string& id)> hold;
    std::string error;
  };
  const Case cases[] = {
      {"mutex without pipe",
       [](const std::string& id) -> std::shared_ptr<void> {
         HANDLE m = ::CreateMutexW(nullptr, TRUE, mutexName(id).c_str());
         if (m == nullptr) return nullptr;
         return std::shared_ptr<void>(m, [](HANDLE h) {
           ::ReleaseMutex(h);
           ::CloseHandle(h);
         });
       },
       "another instance is running but does not answer"},
      {"instance that does not serve",
       [](const std::string& id) -> std::shared_ptr<void> {
         auto lock = InstanceLock::acquire(id, Handover{});
         if (!lock || *lock == nullptr) return nullptr;
         return std::shared_ptr<InstanceLock>(std::move(*lock));
       },
       "the running instance did not take the launch over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = uniqueId();
    OnOtherThread holder([&] { return c.hold(id); });
    ASSERT_TRUE(holder.made());
    auto start = Clock::now();
    auto lock = InstanceLock::acquire(id, Handover{{"x"}, "C:\\"});
    auto took = Clock::now() - start;
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().message().starts_with(c.error)) << lock.error().message();
    EXPECT_LT(took, 30s);
  }
}

TEST(SingleInstance, LaunchRefusedByAClosingInstanceBecomesTheInstanceOnceItLetsGo) {
  std::string id = uniqueId();
  auto lock = InstanceLock::acquire(id, Handover{});
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_NE(*lock, nullptr);
  EventHandle refused;
  (*lock)->serve([&](const Handover&) {
    ::SetEvent(refused.h);
    return false;
  });

  Probe later(id, 1);
  ASSERT_TRUE(later.started());
  ASSERT_EQ(::WaitForSingleObject(refused.h, 20000), WAIT_OBJECT_0);
  // Neither handed over nor given up: it waits for the closing instance.
  EXPECT_EQ(later.line(300ms), std::nullopt);
  lock->reset();
  ASSERT_EQ(later.line(), "primary");
  auto next = InstanceLock::acquire(id, Handover{{"y"}, "C:\\w"});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, nullptr);
  EXPECT_EQ(later.line(), "got C:\\w|y");
  EXPECT_EQ(later.wait(), 0u);
}

TEST(SingleInstance, LaunchDroppedUnansweredBecomesTheInstanceOnceTheHolderLetsGo) {
  std::string id = uniqueId();
  // An instance as it ends: mutex and pipe held, the launch read, no answer.
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, mutexName(id).c_str());
  ASSERT_NE(mutex, nullptr) << lastErrorText();
  std::unique_ptr<void, decltype(&::CloseHandle)> closeMutex(mutex, ::CloseHandle);
  HANDLE pipe = ::CreateNamedPipeW(pipeName(id).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1,
                                   4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << lastErrorText();
  std::unique_ptr<void, decltype(&::CloseHandle)> closePipe(pipe, ::CloseHandle);

  Probe later(id, 0);
  ASSERT_TRUE(later.started());
  ASSERT_TRUE(overlapped(pipe, [&](OVERLAPPED* ov) { return ::ConnectNamedPipe(pipe, ov); })) << lastErrorText();
  char b[4096];
  ASSERT_TRUE(overlapped(pipe, [&](OVERLAPPED* ov) { return ::ReadFile(pipe, b, sizeof b, nullptr, ov); }))
      << lastErrorText();
  closePipe.reset();
  ::ReleaseMutex(mutex);
  closeMutex.reset();

  EXPECT_EQ(later.line(), "primary");
  EXPECT_EQ(later.wait(), 0u);
}

TEST(SingleInstance, NamesTakenFirstLeaveAnInstanceThatReceivesNothing) {
  struct Case {
    const char* name;
    std::function<HANDLE(const std::string& id)> take;
  };
  const Case cases[] = {
      {"pipe",
       [](const std::string& id) {
         return ::CreateNamedPipeW(pipeName(id).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
       }},
      {"mutex name as another kind of object",
       [](const std::string& id) { return ::CreateEventW(nullptr, TRUE, FALSE, mutexName(id).c_str()); }},
      {"mutex shut to this user",
       [](const std::string& id) -> HANDLE {
         PSECURITY_DESCRIPTOR sd = nullptr;
         if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &sd, nullptr)) {
           return nullptr;
         }
         SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
         HANDLE m = ::CreateMutexW(&sa, FALSE, mutexName(id).c_str());
         ::LocalFree(sd);
         return m;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = uniqueId();
    HANDLE taken = c.take(id);
    ASSERT_TRUE(taken != nullptr && taken != INVALID_HANDLE_VALUE) << lastErrorText();
    std::unique_ptr<void, decltype(&::CloseHandle)> closeTaken(taken, ::CloseHandle);

    auto lock = InstanceLock::acquire(id, Handover{});
    ASSERT_TRUE(lock) << lock.error().message();
    ASSERT_NE(*lock, nullptr);
    Inbox inbox;
    (*lock)->serve(inbox.receiver());

    // A later launch finds no one to hand over to and runs as an instance of
    // its own, saying why.
    Probe later(id, 0, {"x"});
    auto why = later.line();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->starts_with("single instance: ")) << *why;
    EXPECT_EQ(later.line(), "primary");
    EXPECT_EQ(later.wait(), 0u);
    EXPECT_EQ(inbox.size(), 0u);
  }
}

TEST(SingleInstance, ClientThatSaysNothingOrTooMuchDoesNotHoldUpTheNextLaunch) {
  struct Case {
    const char* name;
    std::string bytes;
    std::chrono::milliseconds dropped;
  };
  // A message it cannot take is refused at once; one that stops coming is
  // given up after the running instance's read limit.
  const Case cases[] = {
      {"silent", "", 10s},
      {"huge length", "\xff\xff\xff\xff", 2s},
      {"cut short", std::string("\x10\0\0\0abc", 7), 10s},
      {"not a launch", std::string("\x03\0\0\0abc", 7), 2s},
  };
  std::string id = uniqueId();
  auto lock = InstanceLock::acquire(id, Handover{});
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_NE(*lock, nullptr);
  Inbox inbox;
  (*lock)->serve(inbox.receiver());

  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE raw = connectRaw(id);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE) << lastErrorText();
    std::unique_ptr<void, decltype(&::CloseHandle)> closeRaw(raw, ::CloseHandle);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(writeRaw(raw, c.bytes)) << lastErrorText();
    }

    auto later = launchElsewhere(id, Handover{{c.name}, "C:\\"});
    EXPECT_TRUE(droppedBy(raw, c.dropped));
    ASSERT_EQ(later.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(later.get(), "handed over");
    auto got = inbox.nth(++n, 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, std::vector<std::string>{c.name});
  }
  EXPECT_EQ(inbox.size(), n);

  // Ending the instance does not wait out a silent client either.
  HANDLE raw = connectRaw(id);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE) << lastErrorText();
  std::unique_ptr<void, decltype(&::CloseHandle)> closeRaw(raw, ::CloseHandle);
  auto start = Clock::now();
  lock->reset();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(droppedBy(raw, 1s));
}

}  // namespace
}  // namespace orvalent::desktop
