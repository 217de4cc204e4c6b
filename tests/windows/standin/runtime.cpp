/*
 * Links the program to the test driver over a TCP socket, one JSON object per line, and runs the
 * driver's commands on the program's UI thread. connect() opens the link and waits for the setup;
 * a detached thread then reads lines and queues a task for handle() from each JSON object.
 * startDispatch() makes the hidden window whose messages drain that queue. callNow() counts the
 * callbacks on the stack in busy_, and while the count is above zero queued tasks stay where they
 * are. Answers and call records leave through send(), whose lock keeps lines whole.
 */
#include "runtime.hpp"

#include <ws2tcpip.h>

#include <exception>
#include <thread>

#include "view.hpp"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace standin {

namespace {

// Carries no task itself: it tells the hidden window that queue_ may hold work, so a surplus one
// finds the queue empty and does nothing.
constexpr UINT runMessage = WM_APP + 1;
constexpr const wchar_t* dispatchClass = L"OrvalentStandinDispatch";
constexpr DWORD setupWaitMs = 10000;
// A driver that stops reading makes the program's thread wait this long, once.
constexpr DWORD sendWaitMs = 5000;

}  // namespace

Runtime& Runtime::get() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

bool Runtime::connect() {
  // A failed open() is remembered too: later calls return false without trying again.
  std::call_once(connectOnce_, [this] { linked_ = open(); });
  return linked_;
}

bool Runtime::open() {
  char spec[256];
  DWORD n = ::GetEnvironmentVariableA("ORVALENT_STANDIN", spec, sizeof spec);
  // If the buffer is too small the call returns the size it needs, so 255 characters is the
  // longest value taken.
  if (n == 0 || n >= sizeof spec) return false;
  std::string address(spec, n);
  // Split at the last colon, so that a host with colons of its own stays whole: "a:b:80" gives
  // host "a:b" and port "80".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);

  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  SOCKET s = INVALID_SOCKET;
  // Tries the addresses in turn; a failed connect sets s back to INVALID_SOCKET, which keeps the
  // loop going.
  for (addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s != INVALID_SOCKET && ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      ::closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  ::freeaddrinfo(found);
  if (s == INVALID_SOCKET) return false;

  // Many short lines, each awaited by the other side.
  BOOL noDelay = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  DWORD sendWait = sendWaitMs;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendWait), sizeof sendWait);
  DWORD setupWait = setupWaitMs;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&setupWait), sizeof setupWait);
  {
    // send() drops messages while up_ is false, so the socket and the flag are set before the
    // hello.
    std::lock_guard lock(sendMu_);
    socket_ = s;
    up_ = true;
  }
  send({{"op", "hello"}, {"pid", ::GetCurrentProcessId()}});

  std::string buffer;
  std::string line;
  // The deadline is tested between lines; inside readLine the socket's own receive timeout ends a
  // silent wait.
  ULONGLONG deadline = ::GetTickCount64() + setupWaitMs;
  bool ready = false;
  while (!ready && ::GetTickCount64() < deadline && readLine(buffer, line)) {
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    if (message.value("op", std::string()) == "setup") {
      try {
        takeSetup(message);
        ready = true;
      } catch (const std::exception&) {
        // A field of the wrong type made takeSetup throw; the link is then given up below.
        break;
      }
    } else {
      // A command that comes before the setup is kept: it waits in the queue until the hidden
      // window exists.
      enqueue([this, message] { handle(message); });
    }
  }
  if (!ready) {
    std::lock_guard lock(sendMu_);
    up_ = false;
    ::closesocket(s);
    socket_ = INVALID_SOCKET;
    return false;
  }
  DWORD forever = 0;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&forever), sizeof forever);
  // buffer may already hold bytes that came after the setup line, so the reader thread starts from
  // a copy of it.
  std::thread([this, buffer] { readLoop(buffer); }).detach();
  return true;
}

void Runtime::takeSetup(const Json& message) {
  setup_.runtime = message.value("runtime", true);
  for (const auto& hr : message.value("environmentResults", Json::array())) {
    setup_.environmentResults.push_back(hresultOf(hr));
  }
  for (const auto& hr : message.value("controllerResults", Json::array())) {
    setup_.controllerResults.push_back(hresultOf(hr));
  }
  setup_.controllerDelayMs = message.value("controllerDelayMs", 0);
  setup_.scriptDelayMs = message.value("scriptDelayMs", 0);
}

// Takes one line from buffer, without its newline, and receives more until there is one. What
// follows stays for the next call: "a\nb" gives "a" and leaves "b". Returns false when the
// connection ends, fails or times out.
bool Runtime::readLine(std::string& buffer, std::string& line) {
  for (;;) {
    auto end = buffer.find('\n');
    if (end != std::string::npos) {
      line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return true;
    }
    char chunk[65536];
    int n = ::recv(socket_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, n);
  }
}

void Runtime::readLoop(std::string buffer) {
  std::string line;
  while (readLine(buffer, line)) {
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    enqueue([this, message] { handle(message); });
  }
  // The driver is gone: the program goes on without a word more.
  std::lock_guard lock(sendMu_);
  if (up_) ::shutdown(socket_, SD_BOTH);
  up_ = false;
}

void Runtime::send(const Json& message) {
  // Bad UTF-8 is replaced instead of making dump throw. JSON escapes line breaks inside strings,
  // so the one added here is the only one and marks the end.
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(sendMu_);
  if (!up_) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // At most 1 MiB a call, which fits the int length. The socket may take less than asked, so p
    // and left move by n.
    int n = ::send(socket_, p, static_cast<int>(std::min<std::size_t>(left, 1 << 20)), 0);
    if (n <= 0) {
      ::shutdown(socket_, SD_BOTH);
      // Part of a line may be out already, so nothing more may follow it. The shutdown also wakes
      // the reader thread from recv.
      up_ = false;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Runtime::log(std::string_view name, Json args) {
  send({{"op", "call"}, {"name", name}, {"args", std::move(args)}});
}

void Runtime::startDispatch() {
  {
    std::lock_guard lock(queueMu_);
    if (dispatcher_ != nullptr) return;
  }
  HINSTANCE module = reinterpret_cast<HINSTANCE>(&__ImageBase);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Runtime::dispatchProc;
  wc.hInstance = module;
  wc.lpszClassName = dispatchClass;
  ::RegisterClassExW(&wc);
  HWND hwnd = ::CreateWindowExW(0, dispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
  uiThread_ = ::GetCurrentThreadId();
  std::lock_guard lock(queueMu_);
  dispatcher_ = hwnd;
  // Tasks queued before the window existed posted no message, so one is posted for them now.
  if (dispatcher_ != nullptr && !queue_.empty()) ::PostMessageW(dispatcher_, runMessage, 0, 0);
}

HRESULT Runtime::checkThread(const char* method) {
  DWORD ui = uiThread_;
  // Zero means startDispatch has not run yet: there is no UI thread to compare with, and the call
  // passes.
  if (ui == 0 || ui == ::GetCurrentThreadId()) return S_OK;
  log("Error.WrongThread", Json::array({method}));
  return RPC_E_WRONG_THREAD;
}

void Runtime::post(std::function<void()> task) { enqueue(std::move(task)); }

void Runtime::callNow(const std::function<void()>& callback) {
  // Counting down in a destructor keeps an exception from leaving busy_ above zero, which would
  // hold the queue for good.
  struct Busy {
    int& n;
    explicit Busy(int& count) : n(count) { ++n; }
    ~Busy() { --n; }
  } busy(busy_);
  callback();
}

void Runtime::callWhenFree(std::function<void()> callback) {
  if (busy_ > 0) {
    enqueue(std::move(callback));
    return;
  }
  callNow(callback);
  // What came meanwhile waited for this one.
  std::lock_guard lock(queueMu_);
  if (!queue_.empty() && dispatcher_ != nullptr) ::PostMessageW(dispatcher_, runMessage, 0, 0);
}

void Runtime::enqueue(std::function<void()> task) {
  HWND target;
  {
    std::lock_guard lock(queueMu_);
    queue_.push_back(std::move(task));
    // If this is null no message is posted; startDispatch does it when it finds the queue filled.
    target = dispatcher_;
  }
  if (target != nullptr) ::PostMessageW(target, runMessage, 0, 0);
}

void Runtime::after(int ms, std::function<void()> task) {
  if (dispatcher_ == nullptr) {
    post(std::move(task));
    return;
  }
  UINT_PTR id = ++lastTimer_;
  timers_[id] = std::move(task);
  ::SetTimer(dispatcher_, id, static_cast<UINT>(ms), nullptr);
}

void Runtime::runQueued() {
  // A handler's own message loop brings us here: the queue waits for the handler.
  if (busy_ > 0) return;
  // One message drains the whole queue. The lock is released before a task runs, since the task
  // may enqueue another.
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(queueMu_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    callNow(task);
  }
}

void Runtime::runTimer(UINT_PTR id) {
  ::KillTimer(dispatcher_, id);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  auto task = std::move(it->second);
  // Removed before the call, so the task runs once and may set new timers of its own.
  timers_.erase(it);
  callWhenFree(std::move(task));
}

LRESULT CALLBACK Runtime::dispatchProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Nothing may be thrown through the program's message loop.
  try {
    if (msg == runMessage) {
      get().runQueued();
      return 0;
    }
    if (msg == WM_TIMER) {
      get().runTimer(wp);
      return 0;
    }
  } catch (const std::exception& e) {
    get().send({{"op", "error"}, {"message", e.what()}});
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

HRESULT Runtime::nextOf(const std::vector<HRESULT>& results, std::size_t& count) {
  // The count goes on past the end of the list. With one result, E_FAIL, the first call gets
  // E_FAIL and the later ones S_OK.
  std::size_t n = count++;
  return n < results.size() ? results[n] : S_OK;
}

void Runtime::handle(const Json& command) {
  std::string op = command.value("op", std::string());
  Json result = Json::object();
  // Held while the program's handlers run: they may close the view.
  std::shared_ptr<View> view = current;
  try {
    if (op == "fetch") {
      // Status 0 stays in the answer when there is no view or the request is left unanswered.
      Json response = {{"op", "response"}, {"req", command.at("req")}, {"status", 0},
                       {"reason", ""},      {"headers", Json::object()}, {"body", ""}};
      if (view) view->fetch(command, response);
      send(response);
    } else if (op == "contentLoading") {
      result["dropped"] = !(view && view->contentLoading(command.at("doc").get<std::uint64_t>()));
    } else if (op == "message") {
      result["dropped"] = !(view && view->message(command));
    } else if (op == "navigationCompleted") {
      result["dropped"] = !(view && view->navigationCompleted(command.at("doc").get<std::uint64_t>()));
    } else if (op == "processFailed") {
      result["dropped"] = !(view && view->processFailed(command.at("kind").get<std::string>()));
    } else if (op == "key") {
      result["reloaded"] = view && view->key(command, result);
    } else if (op == "pageNavigate") {
      result["dropped"] = !(view && view->pageNavigate(command, result));
    } else if (op == "newWindow") {
      result["dropped"] = !(view && view->newWindow(command, result));
    } else if (op == "window") {
      windowAction(command.at("action").get<std::string>(), result);
    } else if (op == "state") {
      fillState(result);
    } else if (op != "setup") {
      result["error"] = "unknown op: " + op;
    }
  } catch (const std::exception& e) {
    result["error"] = e.what();
    // With a seq the error travels in the ack below; without one there is no ack, so it goes out
    // by itself.
    if (!command.contains("seq")) send({{"op", "error"}, {"message", e.what()}, {"command", command}});
  }
  if (command.contains("seq")) {
    result["op"] = "ack";
    result["seq"] = command["seq"];
    send(result);
  }
}

void Runtime::windowAction(const std::string& action, Json& result) {
  HWND parent = current ? current->parent : lastParent;
  if (parent == nullptr || !::IsWindow(parent)) {
    result["done"] = false;
    return;
  }
  if (action == "close") {
    ::PostMessageW(parent, WM_CLOSE, 0, 0);
  } else if (action == "minimize") {
    ::ShowWindow(parent, SW_MINIMIZE);
  } else if (action == "restore") {
    ::ShowWindow(parent, SW_RESTORE);
  } else if (action == "move") {
    RECT r{};
    ::GetWindowRect(parent, &r);
    ::SetWindowPos(parent, nullptr, r.left + 20, r.top + 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (action == "activate") {
    ::SetForegroundWindow(parent);
    ::SetActiveWindow(parent);
  } else {
    throw std::invalid_argument("unknown window action: " + action);
  }
  result["done"] = true;
}

void Runtime::fillState(Json& result) {
  const View* view = current.get();
  HWND parent = view != nullptr ? view->parent : lastParent;
  RECT client{};
  bool window = parent != nullptr && ::IsWindow(parent);
  if (window) ::GetClientRect(parent, &client);
  RECT b = view != nullptr ? view->bounds : RECT{};
  result["view"] = view != nullptr;
  result["visible"] = view != nullptr && view->visible;
  result["bounds"] = {b.left, b.top, b.right, b.bottom};
  result["parentClient"] = {client.right - client.left, client.bottom - client.top};
  result["parentIconic"] = window && ::IsIconic(parent);
  // Reads true without a view; the null test also guards the access to view->values.
  result["acceleratorKeys"] = view == nullptr || view->values->browserAcceleratorKeysEnabled;
  result["focusCount"] = view != nullptr ? view->focusCount : 0;
  result["documents"] = documents_;
}

}  // namespace standin
