#pragma once
// The stand-in's one runtime: the line to the test driver, the driver's
// setup, and the hidden window through which everything reaches the program
// on its own thread.
#include <winsock2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common.hpp"

namespace standin {

class View;

struct Setup {
  bool runtime = true;
  std::vector<HRESULT> environmentResults;
  std::vector<HRESULT> controllerResults;
  int controllerDelayMs = 0;
  int scriptDelayMs = 0;
};

class Runtime {
 public:
  // Never destroyed: other threads and late COM releases may use it while the process ends.
  static Runtime& get();

  // Connects to the driver once and takes its setup; false without a driver.
  bool connect();
  const Setup& setup() const { return setup_; }

  // One message to the driver; dropped once the driver is gone.
  void send(const Json& message);
  // A "call" line: what the program did, in order.
  void log(std::string_view name, Json args = Json::array());

  // Makes the hidden window on the calling thread, the program's UI thread; once.
  void startDispatch();
  // S_OK on the UI thread; elsewhere RPC_E_WRONG_THREAD, as WebView2 answers,
  // and the driver hears of it ("Error.WrongThread").
  HRESULT checkThread(const char* method);
  // Runs task later on the UI thread, through its message loop.
  void post(std::function<void()> task);
  // The same after ms milliseconds (a timer on the UI thread).
  void after(int ms, std::function<void()> task);
  // Calls into the program. WebView2 runs its callbacks one at a time: while
  // one runs a message loop of its own (a message box), no other comes, and
  // the later ones wait until it has returned.
  void callNow(const std::function<void()>& callback);
  void callWhenFree(std::function<void()> callback);

  HRESULT nextEnvironmentResult() { return nextOf(setup_.environmentResults, environments_); }
  HRESULT nextControllerResult() { return nextOf(setup_.controllerResults, controllers_); }

  // Documents are numbered for the life of the process.
  std::uint64_t newDocument() { return ++documents_; }
  std::uint64_t documents() const { return documents_; }

  // The view driver commands act on: the newest one still alive.
  std::shared_ptr<View> current;
  // The window the newest controller was asked for, even before it exists.
  HWND lastParent = nullptr;

 private:
  Runtime() = default;
  bool open();
  bool readLine(std::string& buffer, std::string& line);
  void readLoop(std::string buffer);
  void takeSetup(const Json& message);
  void enqueue(std::function<void()> task);
  void runQueued();
  void runTimer(UINT_PTR id);
  void handle(const Json& command);
  void windowAction(const std::string& action, Json& result);
  void fillState(Json& result);
  static LRESULT CALLBACK dispatchProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static HRESULT nextOf(const std::vector<HRESULT>& results, std::size_t& count);

  std::once_flag connectOnce_;
  bool linked_ = false;
  Setup setup_;
  std::size_t environments_ = 0;
  std::size_t controllers_ = 0;
  std::uint64_t documents_ = 0;

  SOCKET socket_ = INVALID_SOCKET;
  std::mutex sendMu_;  // guards socket writes and up_
  bool up_ = false;

  std::mutex queueMu_;  // guards queue_ and dispatcher_
  std::deque<std::function<void()>> queue_;
  HWND dispatcher_ = nullptr;
  std::atomic<DWORD> uiThread_{0};

  // UI thread only.
  int busy_ = 0;  // callbacks into the program on the stack
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR lastTimer_ = 0;
};

}  // namespace standin
