#include "shell/single_instance.hpp"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "orvalent/base/windows_text.hpp"

namespace orvalent::desktop {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view ack = "ok\n";
constexpr std::string_view refusal = "no\n";  // as long as ack: the launch reads one length

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

DWORD millisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

// A token's TOKEN_USER, in a buffer of the size the system asks for.
using TokenUserBuffer = std::vector<std::uint64_t>;  // 8-byte units keep the SID pointer aligned

Expected<TokenUserBuffer> tokenUser(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  if (size == 0) return fail("read the user of a process: " + lastErrorText());
  TokenUserBuffer buf((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!::GetTokenInformation(token, ::TokenUser, buf.data(), size, &size)) {
    return fail("read the user of a process: " + lastErrorText());
  }
  return buf;
}

PSID sidOf(const TokenUserBuffer& user) { return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid; }

Expected<TokenUserBuffer> processUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return fail("open the token of a process: " + lastErrorText());
  }
  Handle owned(token);
  return tokenUser(token);
}

Expected<std::wstring> sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return fail("read this user's SID: " + lastErrorText());
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// Overlapped I/O on one pipe handle, one operation at a time, each ended by a
// time limit or by the stop event: nothing here waits without bound.
class PipeIo {
 public:
  enum class Status { done, failed, timedOut, stopped };

  PipeIo(HANDLE pipe, HANDLE stop) : pipe_(pipe), stop_(stop), state_(std::make_unique<State>()) {
    state_->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeIo() {
    // The system may still write into an operation that would not cancel:
    // its buffers are left to it.
    if (stuck_) {
      (void)state_.release();
      return;
    }
    if (state_->event != nullptr) ::CloseHandle(state_->event);
  }
  PipeIo(const PipeIo&) = delete;
  PipeIo& operator=(const PipeIo&) = delete;

  bool ready() const { return state_->event != nullptr; }
  bool stuck() const { return stuck_; }
  // The system's code for the last failure.
  DWORD error() const { return error_; }
  const std::string& data() const { return state_->buf; }

  // Waits for a client until one comes or the stop event is set; a client
  // that connected before this call counts.
  Status connect() {
    DWORD n = 0;
    auto s = run(INFINITE, n, [&](OVERLAPPED* ov) { return ::ConnectNamedPipe(pipe_, ov); });
    if (s == Status::failed && error_ == ERROR_PIPE_CONNECTED) return Status::done;
    return s;
  }

  // Not stoppable, write and read end by their time limit alone, not by the stop event.
  Status write(std::string_view bytes, Clock::time_point until, bool stoppable = true) {
    state_->buf.assign(bytes);
    std::size_t done = 0;
    while (done < state_->buf.size()) {
      DWORD n = 0;
      auto chunk = static_cast<DWORD>(std::min<std::size_t>(state_->buf.size() - done, 1 << 20));
      auto s = run(
          millisUntil(until), n,
          [&](OVERLAPPED* ov) { return ::WriteFile(pipe_, state_->buf.data() + done, chunk, nullptr, ov); },
          stoppable);
      if (s != Status::done) return s;
      done += n;
    }
    return Status::done;
  }

  // Reads exactly size bytes into data().
  Status read(std::size_t size, Clock::time_point until, bool stoppable = true) {
    state_->buf.assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      DWORD n = 0;
      auto chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 20));
      auto s = run(
          millisUntil(until), n,
          [&](OVERLAPPED* ov) { return ::ReadFile(pipe_, state_->buf.data() + done, chunk, nullptr, ov); },
          stoppable);
      if (s != Status::done) return s;
      if (n == 0) {
        error_ = ERROR_BROKEN_PIPE;
        return Status::failed;
      }
      done += n;
    }
    return Status::done;
  }

 private:
  struct State {
    OVERLAPPED ov{};
    HANDLE event = nullptr;
    std::string buf;
  };

  template <class Start>
  Status run(DWORD limit, DWORD& n, Start start, bool stoppable = true) {
    if (stuck_) {
      error_ = ERROR_OPERATION_ABORTED;
      return Status::failed;
    }
    OVERLAPPED& ov = state_->ov;
    ov = OVERLAPPED{};
    ov.hEvent = state_->event;
    ::ResetEvent(ov.hEvent);
    if (start(&ov)) return finish(n);
    error_ = ::GetLastError();
    if (error_ != ERROR_IO_PENDING) return Status::failed;

    HANDLE waits[2] = {ov.hEvent, stop_};
    DWORD w = ::WaitForMultipleObjects(stop_ != nullptr && stoppable ? 2 : 1, waits, FALSE, limit);
    if (w == WAIT_OBJECT_0) return finish(n);
    // The operation owns ov and the buffer until it ends, also when cancelled.
    ::CancelIoEx(pipe_, &ov);
    if (::WaitForSingleObject(ov.hEvent, 5000) != WAIT_OBJECT_0) {
      stuck_ = true;
      error_ = ERROR_OPERATION_ABORTED;
      return Status::failed;
    }
    error_ = w == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_OPERATION_ABORTED;
    return w == WAIT_OBJECT_0 + 1 ? Status::stopped : Status::timedOut;
  }

  Status finish(DWORD& n) {
    if (::GetOverlappedResult(pipe_, &state_->ov, &n, FALSE)) return Status::done;
    error_ = ::GetLastError();
    return Status::failed;
  }

  HANDLE pipe_;
  HANDLE stop_;
  std::unique_ptr<State> state_;
  DWORD error_ = 0;
  bool stuck_ = false;
};

struct User {
  TokenUserBuffer token;
  std::wstring sid;
};

Expected<User> currentUser() {
  ORV_TRY_ASSIGN(auto token, processUser(::GetCurrentProcess()));
  ORV_TRY_ASSIGN(auto sid, sidText(sidOf(token)));
  return User{std::move(token), std::move(sid)};
}

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// Access for this user alone, none inherited.
Expected<SecurityDescriptor> userOnly(const std::wstring& sid) {
  std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return fail("make the instance pipe's access list: " + lastErrorText());
  }
  return SecurityDescriptor(sd);
}

// The server end of the pipe, as the instance that holds the mutex.
Expected<Handle> createPipe(const std::wstring& name, SECURITY_ATTRIBUTES& sa) {
  // A later launch that has just given up on the previous instance may still
  // hold its end of that pipe for a moment, and with it the name.
  auto until = Clock::now() + 2s;
  while (true) {
    Handle pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   4096, 64 * 1024, 0, &sa));
    if (pipe) return pipe;
    DWORD err = ::GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_PIPE_BUSY) || Clock::now() > until) {
      return fail("another program holds the instance pipe " + narrow(name) + ": " + systemErrorText(err));
    }
    ::Sleep(20);  // nothing to wait on for a handle in another process
  }
}

// Whether the pipe's server runs as the given user: a launch is never handed
// to someone else's program that took the name.
Expected<void> checkServerUser(HANDLE pipe, const User& user) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) {
    return fail("find the running instance's process: " + lastErrorText());
  }
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return fail("open the running instance's process: " + lastErrorText());
  ORV_TRY_ASSIGN(auto server, processUser(process.get()));
  if (!::EqualSid(sidOf(server), sidOf(user.token))) {
    return fail("the instance pipe is served by another user's program");
  }
  return {};
}

enum class Sent { handedOver, refused, busy, absent, foreign };

Expected<Sent> handOver(const std::wstring& name, const User& user, const std::string& message,
                        Clock::time_point deadline) {
  // Identification only: whoever serves the pipe cannot act as this user.
  Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) {
    DWORD err = ::GetLastError();
    if (err == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), std::clamp<DWORD>(millisUntil(deadline), 1, 500));
      return Sent::busy;
    }
    if (err == ERROR_FILE_NOT_FOUND) return Sent::absent;
    return fail("connect to the running instance: " + systemErrorText(err));
  }
  // Another user's program that took the name: the holder of the mutex will
  // let it go, as it cannot serve either.
  if (auto ok = checkServerUser(pipe.get(), user); !ok) return Sent::foreign;

  // The running instance answers after it has applied the handover.
  PipeIo io(pipe.get(), nullptr);
  if (!io.ready()) return fail("connect to the running instance: " + lastErrorText());
  auto until = Clock::now() + 15s;
  auto s = io.write(message, until);
  if (s == PipeIo::Status::done) s = io.read(ack.size(), until);
  if (s == PipeIo::Status::done && io.data() == ack) return Sent::handedOver;
  // Dropped before an answer, the launch was not taken either: the instance
  // stopped serving first.
  DWORD e = io.error();
  bool dropped = s == PipeIo::Status::failed &&
                 (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA);
  if (dropped || (s == PipeIo::Status::done && io.data() == refusal)) return Sent::refused;
  return fail("the running instance did not take the launch over");
}

// One later launch: its message, the receiver, the answer.
PipeIo::Status answer(PipeIo& io, const InstanceLock::Receiver& receive) {
  using Status = PipeIo::Status;
  // Short limits: a launch that connects and says nothing must not hold up
  // the next one for long.
  if (auto s = io.read(4, Clock::now() + 5s); s != Status::done) return s;
  const auto* b = reinterpret_cast<const unsigned char*>(io.data().data());
  std::size_t size = std::size_t{b[0]} | std::size_t{b[1]} << 8 | std::size_t{b[2]} << 16 | std::size_t{b[3]} << 24;
  if (size > maxHandover) return Status::failed;
  if (auto s = io.read(size, Clock::now() + 5s); s != Status::done) return s;
  auto h = decodeHandover(io.data());
  if (!h) return Status::failed;
  bool taken = receive(*h);
  // Taken is taken: the launch hears so also when this instance is ending.
  // Disconnecting drops what the client has not read yet: wait until it has
  // closed its end, which ends this read.
  if (auto s = io.write(taken ? ack : refusal, Clock::now() + 5s, false); s != Status::done) return s;
  io.read(1, Clock::now() + 5s, false);
  return Status::done;
}

}  // namespace

InstanceNames instanceNames(std::string_view id, std::wstring_view sid, unsigned long session) {
  std::wstring base = widen(id) + L"-" + std::wstring(sid) + L"-" + std::to_wstring(session);
  return {L"Local\\" + base, L"\\\\.\\pipe\\" + base};
}

Expected<std::unique_ptr<InstanceLock>> InstanceLock::acquire(std::string_view id, const Handover& self) {
  ORV_TRY_ASSIGN(auto user, currentUser());
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
    return fail("read this process's logon session: " + lastErrorText());
  }
  auto names = instanceNames(id, user.sid, session);
  // The program runs on, receiving nothing.
  auto withoutLock = [](const std::string& why) {
    std::fprintf(stderr, "single instance: %s; later launches open windows of their own\n", why.c_str());
    return std::unique_ptr<InstanceLock>(new InstanceLock(nullptr, nullptr, {}));
  };
  ORV_TRY_ASSIGN(auto sd, userOnly(user.sid));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};

  std::string body = encodeHandover(self);
  if (body.size() > maxHandover) return fail("the launch's arguments are too long to hand over");
  std::string message;
  for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<char>((body.size() >> shift) & 0xff));
  message += body;

  // The name taken first by another program, as another kind of object or
  // with an access list that shuts us out: no lock to be had.
  Handle mutex(::CreateMutexW(&sa, FALSE, names.mutex.c_str()));
  if (!mutex) return withoutLock("create the instance mutex: " + lastErrorText());

  // The running instance may be starting, busy with another launch or just
  // ending: keep trying both ways for a while, and never become a second one.
  auto deadline = Clock::now() + 10s;
  DWORD wait = 0;
  bool refused = false;
  while (true) {
    DWORD w = ::WaitForSingleObject(mutex.get(), wait);
    // Abandoned: its holder ended without letting go, as a crash does.
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
      auto pipe = createPipe(names.pipe, sa);
      if (!pipe) {
        // Held without a pipe, the mutex would only keep later launches waiting.
        ::ReleaseMutex(mutex.get());
        return withoutLock(pipe.error().message());
      }
      return std::unique_ptr<InstanceLock>(new InstanceLock(mutex.release(), pipe->release(), std::move(names.pipe)));
    }
    if (w != WAIT_TIMEOUT) return fail("wait for the instance mutex: " + lastErrorText());
    ORV_TRY_ASSIGN(auto sent, handOver(names.pipe, user, message, deadline));
    if (sent == Sent::handedOver) return nullptr;
    refused = refused || sent == Sent::refused;
    if (Clock::now() > deadline) {
      return fail(refused ? "the running instance is closing but did not end in time"
                          : "another instance is running but does not answer");
    }
    // Closing, the instance refuses again until it lets go of the mutex, which ends this wait at once.
    wait = sent == Sent::busy ? 0 : sent == Sent::refused ? 200 : 50;
  }
}

InstanceLock::InstanceLock(void* mutex, void* pipe, std::wstring pipeName)
    : mutex_(mutex), pipe_(pipe), pipeName_(std::move(pipeName)) {}

InstanceLock::~InstanceLock() {
  stop();
  if (pipe_ != nullptr) ::CloseHandle(pipe_);
  if (mutex_ == nullptr) return;
  // Owned by the thread that took it: from another thread this fails, and the
  // mutex is abandoned when that thread ends, which the next launch takes over.
  ::ReleaseMutex(mutex_);
  ::CloseHandle(mutex_);
}

void InstanceLock::serve(Receiver receive) {
  if (thread_.joinable() || pipe_ == nullptr) return;
  stopEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent_ == nullptr) return;
  receive_ = std::move(receive);
  thread_ = std::thread([this] { loop(); });
}

void InstanceLock::stop() {
  if (!thread_.joinable()) return;
  ::SetEvent(stopEvent_);
  thread_.join();
  ::CloseHandle(stopEvent_);
  stopEvent_ = nullptr;
}

void InstanceLock::loop() {
  using Status = PipeIo::Status;
  PipeIo io(pipe_, stopEvent_);
  if (!io.ready()) return;
  while (true) {
    auto s = io.connect();
    if (s == Status::stopped || io.stuck()) return;
    if (s == Status::done) {
      s = answer(io, receive_);
    } else if (io.error() != ERROR_NO_DATA && ::WaitForSingleObject(stopEvent_, 100) != WAIT_TIMEOUT) {
      // ERROR_NO_DATA is a client that came and went; anything else is not
      // retried in a tight loop.
      s = Status::stopped;
    }
    ::DisconnectNamedPipe(pipe_);
    if (s == Status::stopped || io.stuck()) return;
  }
}

}  // namespace orvalent::desktop
