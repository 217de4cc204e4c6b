// The Windows shell: a Win32 window with a WebView2 controller showing the
// page files, which it serves from memory under a host that cannot exist.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <shlwapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "WebView2.h"
#include "embedded/bridge_script.hpp"
#include "orvalent/base/paths.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/base/windows_text.hpp"
#include "shell/shell_core.hpp"
#include "shell/overlay.hpp"
#include "shell/run_shell.hpp"
#include "shell/single_instance.hpp"

namespace orvalent::desktop {

namespace {

constexpr UINT runTasksMessage = WM_APP + 1;
constexpr const wchar_t* windowClass = L"OrvalentDesktopWindow";
constexpr const char* runtimeUrl = "https://developer.microsoft.com/microsoft-edge/webview2/";

// One COM callback object around a function; WebView2 holds it as long as it needs.
template <typename Interface, typename... Args>
class Handler final : public Interface {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  const IID& iid_;
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

// Holds one reference and lets it go.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  void reset(T* p = nullptr) {
    if (p_ != nullptr) p_->Release();
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A text WebView2 allocated, as UTF-8.
std::string takeText(LPWSTR text) {
  std::string out = text != nullptr ? narrow(text) : std::string();
  ::CoTaskMemFree(text);
  return out;
}

std::string hresultText(HRESULT hr) { return systemErrorText(static_cast<unsigned long>(hr)); }

}  // namespace

namespace {

// Creation that fails for a passing reason is tried again this often; the
// user data folder in use with other options (ERROR_INVALID_STATE) is not
// passing.
constexpr int maxCreationAttempts = 3;

class WebView2Shell : public ShellCore {
 public:
  explicit WebView2Shell(const ShellOptions& o) : ShellCore(o) {}

  // ---- Shell, from any thread ----

  Expected<void> openUrl(const std::string& url) override {
    // Only addresses for a browser: anything else would start whatever program its scheme names.
    if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("not a web address: " + url);
    post([url] {
      auto rc = reinterpret_cast<INT_PTR>(
          ::ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
      // The address holds what the server named its result.
      if (rc <= 32) std::fprintf(stderr, "opening %s: %s\n", displayText(url).c_str(), lastErrorText().c_str());
    });
    return {};
  }

  Expected<void> setClipboard(const std::string& text) override {
    auto result = std::make_shared<std::promise<Expected<void>>>();
    auto answer = result->get_future();
    if (!post([self = self(), text, result] { result->set_value(self->copy(text)); })) {
      return fail("the window is closed");
    }
    // A task dropped because the window closed breaks the promise.
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail("the window is closed");
    }
  }

  std::optional<std::filesystem::path> chooseSaveFile(const std::string& title, const std::string& suggestedName,
                                                      const std::vector<FileFilter>& filters) override {
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto chosen = answer->get_future();
    if (!post([self = self(), title, suggestedName, filters, answer] {
          answer->set_value(self->askSavePath(title, suggestedName, filters));
        })) {
      return std::nullopt;
    }
    try {
      return chosen.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  void showWindow() override {
    post([self = self()] {
      if (self->window_ == nullptr) return;
      if (::IsIconic(self->window_)) ::ShowWindow(self->window_, SW_RESTORE);
      ::ShowWindow(self->window_, SW_SHOW);
      ::SetForegroundWindow(self->window_);
      self->focusPage();
    });
  }

  // ---- the window, on its own thread ----

  Expected<void> createWindow() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const auto& bg = options_.background;
    brush_ = ::CreateSolidBrush(RGB(bg.r, bg.g, bg.b));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WebView2Shell::windowProc;
    wc.hInstance = instance;
    wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = brush_;
    wc.lpszClassName = windowClass;
    if (::RegisterClassExW(&wc) == 0) return fail("registering the window class: " + lastErrorText());
    registered_ = true;

    window_ = ::CreateWindowExW(0, windowClass, widen(options_.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (window_ == nullptr) return fail("creating the window: " + lastErrorText());
    // The sizes are the page's, at 96 dots per inch; the manifest makes the
    // program aware of the real ones, which only the window knows.
    SIZE outer = outerSize(options_.width, options_.height);
    ::SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::ShowWindow(window_, SW_SHOWDEFAULT);
    ::UpdateWindow(window_);
    return {};
  }

  // Starts the web view; its creation finishes later, on this thread.
  Expected<void> startWebView() {
    LPWSTR version = nullptr;
    HRESULT hr = ::GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
    bool present = SUCCEEDED(hr) && version != nullptr;
    ::CoTaskMemFree(version);
    if (!present) {
      return fail(
          "The Microsoft Edge WebView2 Runtime is not installed. Orvalent shows its window through it. "
          "Install the Evergreen WebView2 Runtime from " +
          std::string(runtimeUrl) + " and start Orvalent again.");
    }
    return createView();
  }

  // Runs the window's messages until it has closed.
  void loop() {
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  void close() {
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

  // What went wrong after start-up, if anything (the web view failed to come up).
  std::optional<std::string> failure() const { return failure_; }

  // After the window is gone: nothing more reaches the page, and a later
  // launch waiting for the window is let go.
  void finish() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(tasks_);
    }
    dropped.clear();  // breaks the promises of waiting callers
    finishCore();
    dropView();
    environment_.reset();
    // The class uses the brush until it is unregistered.
    if (registered_) ::UnregisterClassW(windowClass, ::GetModuleHandleW(nullptr));
    registered_ = false;
    if (brush_ != nullptr) ::DeleteObject(brush_);
    brush_ = nullptr;
  }

  // Shows a start-up problem while the window (and the instance lock) still stand.
  void tell(const std::string& text) {
    ::MessageBoxW(window_, widen(text).c_str(), widen(options_.title).c_str(), MB_OK | MB_ICONERROR);
  }

 protected:
  // Hands fn to the window's thread through its message queue. False once the
  // window is gone.
  bool post(std::function<void()> fn) override {
    HWND target;
    {
      std::lock_guard lock(mu_);
      if (closed_ || window_ == nullptr) return false;
      tasks_.push_back(std::move(fn));
      target = window_;
    }
    ::PostMessageW(target, runTasksMessage, 0, 0);
    return true;
  }

  void deliver(const Outgoing& m) override {
    Json envelope = {{"kind", m.kindName()}, {"key", m.key}, {"data", m.data}};
    std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    webview_->PostWebMessageAsString(widen(text).c_str());
  }

  bool hasView() const override { return static_cast<bool>(webview_); }

 private:
  std::shared_ptr<WebView2Shell> self() { return std::static_pointer_cast<WebView2Shell>(shared_from_this()); }

  // The common item dialog, modal to the window; its own message loop keeps
  // the page's tasks waiting until it closes.
  std::optional<std::filesystem::path> askSavePath(const std::string& title, const std::string& suggestedName,
                                                   const std::vector<FileFilter>& filters) {
    if (window_ == nullptr) return std::nullopt;
    ComPtr<IFileSaveDialog> dialog;
    HRESULT hr = ::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                    reinterpret_cast<void**>(dialog.put()));
    if (FAILED(hr)) {
      std::fprintf(stderr, "opening the save dialog: %s\n", hresultText(hr).c_str());
      return std::nullopt;
    }
    std::vector<std::wstring> texts;
    texts.reserve(filters.size() * 2);
    std::vector<COMDLG_FILTERSPEC> specs;
    for (const auto& f : filters) {
      texts.push_back(widen(f.name));
      texts.push_back(widen(f.pattern));
    }
    for (std::size_t i = 0; i < filters.size(); ++i) specs.push_back({texts[2 * i].c_str(), texts[2 * i + 1].c_str()});
    if (!specs.empty()) {
      dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
      // "*.csv" gives "csv", added when the person types a name without one.
      std::wstring extension = texts[1].substr(texts[1].find_last_of(L'.') + 1);
      dialog->SetDefaultExtension(extension.c_str());
    }
    dialog->SetTitle(widen(title).c_str());
    dialog->SetFileName(widen(suggestedName).c_str());
    DWORD options = 0;
    if (SUCCEEDED(dialog->GetOptions(&options))) {
      dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_NOREADONLYRETURN);
    }
    // Cancelled: HRESULT_FROM_WIN32(ERROR_CANCELLED).
    if (FAILED(dialog->Show(window_))) return std::nullopt;
    ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(item.put()))) return std::nullopt;
    LPWSTR name = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || name == nullptr) return std::nullopt;
    std::string utf8 = takeText(name);
    return pathFromUtf8(utf8);
  }

  void runTasks() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(tasks_);
    }
    for (auto& fn : now) fn();
  }

  // The outer size of a window whose page area is width x height at 96 dots per inch.
  SIZE outerSize(int width, int height) const {
    UINT dpi = ::GetDpiForWindow(window_);
    if (dpi == 0) dpi = 96;
    RECT r{0, 0, ::MulDiv(width, static_cast<int>(dpi), 96), ::MulDiv(height, static_cast<int>(dpi), 96)};
    ::AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    return SIZE{r.right - r.left, r.bottom - r.top};
  }

  std::wstring userDataFolder() {
    // The browser's own files, kept apart from the program, which may sit in a folder the user cannot write.
    PWSTR local = nullptr;
    std::wstring out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local)) && local) {
      out = std::wstring(local) + L"\\Orvalent\\WebView2";
    }
    ::CoTaskMemFree(local);
    return out;
  }

  Expected<void> copy(const std::string& text) {
    std::wstring w = widen(text);
    // Another program may hold the clipboard for a moment.
    bool opened = false;
    for (int i = 0; i < 10 && !opened; ++i) {
      opened = ::OpenClipboard(window_) != 0;
      if (!opened) ::Sleep(20);
    }
    if (!opened) return fail("the clipboard is in use: " + lastErrorText());
    std::string err;
    if (!::EmptyClipboard()) {
      err = lastErrorText();
    } else if (HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t)); mem == nullptr) {
      err = lastErrorText();
    } else {
      void* p = ::GlobalLock(mem);
      std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
      ::GlobalUnlock(mem);
      if (::SetClipboardData(CF_UNICODETEXT, mem) == nullptr) {
        err = lastErrorText();
        ::GlobalFree(mem);
      }
    }
    ::CloseClipboard();
    if (!err.empty()) return fail("copying to the clipboard: " + err);
    return {};
  }

  // Tells the person and closes the window; never from inside a WebView2
  // handler, which must not run a message loop (a message box is one).
  void giveUp(const std::string& what) {
    if (window_ == nullptr) return;
    failure_ = what;
    tell(what);
    close();
  }

  void giveUpLater(std::string what) {
    post([self = self(), what = std::move(what)] { self->giveUp(what); });
  }

  // ---- making the view: environment, controller, bridge, start page ----

  Expected<void> createView() {
    std::wstring dataFolder = userDataFolder();
    using EnvHandler = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                               ICoreWebView2Environment*>;
    auto* handler = new EnvHandler(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   [self = self()](HRESULT result, ICoreWebView2Environment* env) {
                                     return self->environmentReady(result, env);
                                   });
    HRESULT hr = ::CreateCoreWebView2EnvironmentWithOptions(nullptr, dataFolder.empty() ? nullptr : dataFolder.c_str(),
                                                            nullptr, handler);
    handler->Release();
    if (FAILED(hr)) return fail("starting WebView2: " + hresultText(hr));
    return {};
  }

  // A creation step failed while the window stands: tried again unless the
  // reason will not pass, else the person is told.
  void creationFailed(const std::string& what, HRESULT hr) {
    if (hr != HRESULT_FROM_WIN32(ERROR_INVALID_STATE) && ++attempts_ < maxCreationAttempts) {
      std::fprintf(stderr, "%s: %s; trying again\n", what.c_str(), hresultText(hr).c_str());
      post([self = self(), what] {
        if (auto ok = self->createView(); !ok) self->giveUp(ok.error().message());
      });
      return;
    }
    giveUpLater(what + ": " + hresultText(hr));
  }

  HRESULT environmentReady(HRESULT result, ICoreWebView2Environment* env) {
    // The window went first (closed, logged off): nothing failed.
    if (window_ == nullptr) return S_OK;
    if (FAILED(result) || env == nullptr) {
      creationFailed("starting WebView2", FAILED(result) ? result : E_POINTER);
      return S_OK;
    }
    env->AddRef();
    environment_.reset(env);
    using ControllerHandler = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                      ICoreWebView2Controller*>;
    auto* handler = new ControllerHandler(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                          [self = self()](HRESULT r, ICoreWebView2Controller* c) {
                                            return self->controllerReady(r, c);
                                          });
    HRESULT hr = env->CreateCoreWebView2Controller(window_, handler);
    handler->Release();
    if (FAILED(hr)) creationFailed("creating the web view", hr);
    return S_OK;
  }

  HRESULT controllerReady(HRESULT result, ICoreWebView2Controller* controller) {
    // Destroying the window during creation ends it with E_ABORT, inside
    // DestroyWindow: the person closed the window, nothing failed.
    if (window_ == nullptr) {
      if (controller != nullptr) controller->Close();
      return S_OK;
    }
    if (FAILED(result) || controller == nullptr) {
      creationFailed("creating the web view", FAILED(result) ? result : E_POINTER);
      return S_OK;
    }
    controller->AddRef();
    controller_.reset(controller);
    if (FAILED(controller->get_CoreWebView2(webview_.put())) || !webview_) {
      dropView();
      creationFailed("creating the web view", E_POINTER);
      return S_OK;
    }
    attempts_ = 0;
    configureView();
    addEventHandlers();
    resize();
    controller_->put_IsVisible(::IsIconic(window_) ? FALSE : TRUE);
    focusPage();
    addBridge();
    return S_OK;
  }

  void configureView() {
    ComPtr<ICoreWebView2Controller2> controller2;
    if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                              reinterpret_cast<void**>(controller2.put())))) {
      const auto& bg = options_.background;
      controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{bg.a, bg.r, bg.g, bg.b});
    }
    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(webview_->get_Settings(settings.put())) || !settings) return;
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
#ifdef NDEBUG
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    // F5 and Ctrl+R would reload the page, and so on: the page is the program.
    ComPtr<ICoreWebView2Settings3> settings3;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.put())))) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
#endif
  }

  template <typename Interface, typename Args, typename Fn>
  static Interface* eventHandler(const IID& iid, Fn fn) {
    return new Handler<Interface, ICoreWebView2*, Args*>(iid, std::move(fn));
  }

  void addEventHandlers() {
    auto self = this->self();
    EventRegistrationToken token{};
    std::wstring filter = widen(std::string(pageOrigin) + "/*");
    webview_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

    auto* resources = eventHandler<ICoreWebView2WebResourceRequestedEventHandler,
                                   ICoreWebView2WebResourceRequestedEventArgs>(
        IID_ICoreWebView2WebResourceRequestedEventHandler,
        [self](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return self->serve(args); });
    webview_->add_WebResourceRequested(resources, &token);
    resources->Release();

    auto* messages = eventHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
        IID_ICoreWebView2WebMessageReceivedEventHandler,
        [self](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return self->received(args); });
    webview_->add_WebMessageReceived(messages, &token);
    messages->Release();

    auto* navigation = eventHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
        IID_ICoreWebView2NavigationStartingEventHandler, [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          LPWSTR uri = nullptr;
          args->get_Uri(&uri);
          if (!pageFileOf(takeText(uri), pageOrigin)) args->put_Cancel(TRUE);
          return S_OK;
        });
    webview_->add_NavigationStarting(navigation, &token);
    navigation->Release();

    auto* newWindow = eventHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
        IID_ICoreWebView2NewWindowRequestedEventHandler, [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
          // Handled without a window given: nothing opens.
          args->put_Handled(TRUE);
          return S_OK;
        });
    webview_->add_NewWindowRequested(newWindow, &token);
    newWindow->Release();

    auto* loading = eventHandler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2ContentLoadingEventArgs>(
        IID_ICoreWebView2ContentLoadingEventHandler, [self](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
          self->documentStarted();
          return S_OK;
        });
    webview_->add_ContentLoading(loading, &token);
    loading->Release();

    auto* failed = eventHandler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
        IID_ICoreWebView2ProcessFailedEventHandler, [self](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
          COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
          if (SUCCEEDED(args->get_ProcessFailedKind(&kind))) self->processFailed(kind);
          return S_OK;
        });
    webview_->add_ProcessFailed(failed, &token);
    failed->Release();
  }

  // The page may only start once its bridge is in place: a document made
  // before the script's completion would have none, and be dead.
  void addBridge() {
    using ScriptHandler = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
    auto* handler = new ScriptHandler(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                      [self = self(), view = webview_.get()](HRESULT result, LPCWSTR) {
                                        if (view == self->webview_.get()) self->bridgeReady(result);
                                        return S_OK;
                                      });
    HRESULT hr = webview_->AddScriptToExecuteOnDocumentCreated(widen(bridge_script::find("bridge.js")->data).c_str(),
                                                               handler);
    handler->Release();
    if (FAILED(hr)) giveUpLater("preparing the page: " + hresultText(hr));
  }

  void bridgeReady(HRESULT result) {
    if (window_ == nullptr || !webview_) return;
    if (FAILED(result)) {
      giveUpLater("preparing the page: " + hresultText(result));
      return;
    }
    std::string start = std::string(pageOrigin) + "/" + options_.startPage;
    webview_->Navigate(widen(start).c_str());
  }

  // The page's process died: the page is loaded again, and learns from the
  // program whether a test goes on. The browser's process died: the view is
  // made again. Either gives up when it keeps happening.
  void processFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    switch (kind) {
      case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        documentStarted();
        post([self = self()] { self->remakeView(); });
        return;
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        documentStarted();
        post([self = self()] { self->reloadPage(); });
        return;
      default:
        return;  // other processes (the GPU's, a utility's) come back by themselves
    }
  }

  void reloadPage() {
    if (window_ == nullptr || !webview_) return;
    if (!pageRestarts_.allow()) {
      giveUp("The page of the Orvalent window stopped working again and was not loaded a fourth time. "
             "Start Orvalent again.");
      return;
    }
    std::fprintf(stderr, "the page's process ended; loading the page again\n");
    webview_->Reload();
  }

  void remakeView() {
    if (window_ == nullptr) return;
    dropView();
    environment_.reset();
    if (!browserRestarts_.allow()) {
      giveUp("The web view of the Orvalent window stopped working again. Start Orvalent again.");
      return;
    }
    std::fprintf(stderr, "the web view's browser process ended; making the view again\n");
    attempts_ = 0;
    if (auto ok = createView(); !ok) giveUp(ok.error().message());
  }

  void dropView() {
    webview_.reset();
    if (controller_) controller_->Close();
    controller_.reset();
  }

  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    LPWSTR method = nullptr;
    request->get_Method(&method);
    std::string url = takeText(uri);
    bool get = takeText(method) == "GET";

    auto name = pageFileOf(url, pageOrigin);
    if (name && name->empty()) *name = options_.startPage;
    Expected<std::string_view> file = fail("not found");
    if (name && get) file = options_.open(*name);
    std::string_view body = file ? *file : std::string_view(get ? "not found" : "method not allowed");
    int status = file ? 200 : (get ? 404 : 405);
    const wchar_t* reason = file ? L"OK" : (get ? L"Not Found" : L"Method Not Allowed");
    std::string type(file ? contentTypeFor(*name) : "text/plain; charset=utf-8");
    std::string headers = "Content-Type: " + type + "\r\nContent-Security-Policy: " + std::string(pagePolicy) +
                          "\r\nCache-Control: no-store";
    if (status == 405) headers += "\r\nAllow: GET";

    ComPtr<IStream> stream;
    stream.reset(::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (stream && environment_ &&
        SUCCEEDED(environment_->CreateWebResourceResponse(stream.get(), status, reason, widen(headers).c_str(),
                                                          response.put()))) {
      args->put_Response(response.get());
    }
    return S_OK;
  }

  HRESULT received(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    args->get_Source(&source);
    if (!pageFileOf(takeText(source), pageOrigin)) return S_OK;  // only our page speaks to the program
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
    pageMessage(takeText(text));
    return S_OK;
  }

  void resize() {
    if (!controller_ || window_ == nullptr) return;
    RECT r{};
    ::GetClientRect(window_, &r);
    controller_->put_Bounds(r);
  }

  // Keyboard and screen-reader users reach the page without a click.
  void focusPage() {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case runTasksMessage:
        runTasks();
        return 0;
      case WM_SIZE:
        // A minimised view is hidden, so that the page stops drawing and its
        // pop-ups and accessibility know it is not seen.
        if (controller_) controller_->put_IsVisible(wp == SIZE_MINIMIZED ? FALSE : TRUE);
        if (wp != SIZE_MINIMIZED) resize();
        return 0;
      case WM_MOVE:
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        return 0;
      case WM_SETFOCUS:
        focusPage();
        return 0;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        SIZE least = outerSize(options_.minWidth, options_.minHeight);
        info->ptMinTrackSize.x = least.cx;
        info->ptMinTrackSize.y = least.cy;
        return 0;
      }
      case WM_DPICHANGED: {
        const auto* r = reinterpret_cast<const RECT*>(lp);
        ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_ENDSESSION:
        // Logging off goes the same way as the close button.
        if (wp) ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY: {
        // From here on a later launch is not taken: it becomes the next instance.
        windowGone();
        std::lock_guard lock(mu_);
        window_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
      }
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WebView2Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Until CreateWindowExW returns, window_ is not set: the window's first
    // messages (its first size among them) take the defaults.
    if (self == nullptr || self->window_ == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
  }

  HWND window_ = nullptr;
  HBRUSH brush_ = nullptr;
  bool registered_ = false;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  std::optional<std::string> failure_;
  int attempts_ = 0;
  RestartBudget pageRestarts_;
  RestartBudget browserRestarts_;

  std::mutex mu_;  // guards tasks_, closed_ and window_ for other threads
  bool closed_ = false;
  std::deque<std::function<void()>> tasks_;
};

// Start-up problems are the one thing the program shows without its page.
void tellUser(const std::string& title, const std::string& text) {
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace

Expected<ShellExit> runShell(const ShellOptions& options) {
  // The running instance may bring its window to the front when this launch hands over.
  ::AllowSetForegroundWindow(ASFW_ANY);
  Handover self{options.args, options.workingDir};
  auto acquired = InstanceLock::acquire(options.instanceId, self);
  if (!acquired) {
    // Never a second window: a running instance that does not answer is reported, not joined.
    tellUser(options.title, acquired.error().message());
    return std::unexpected(acquired.error());
  }
  if (*acquired == nullptr) return ShellExit::handedOver;
  std::unique_ptr<InstanceLock> lock = std::move(*acquired);

  HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto shell = std::make_shared<WebView2Shell>(options);
  auto done = [&]() {
    if (options.shutdown) options.shutdown();
    shell->finish();
    lock->stop();
    if (SUCCEEDED(co)) ::CoUninitialize();
  };
  if (auto ok = shell->createWindow(); !ok) {
    tellUser(options.title, ok.error().message());
    done();
    return std::unexpected(ok.error());
  }
  if (options.startup) options.startup(shell);
  lock->serve([shell](const Handover& h) { return shell->receiveHandover(h); });

  if (auto ok = shell->startWebView(); !ok) {
    // Said while the window and the lock stand, so a later launch still comes here.
    shell->tell(ok.error().message());
    shell->close();
    done();
    return std::unexpected(ok.error());
  }
  shell->loop();
  auto failure = shell->failure();
  done();
  if (failure) return fail(*failure);
  return ShellExit::closed;
}

}  // namespace orvalent::desktop
