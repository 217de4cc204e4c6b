// The COM objects of the stand-in web-view runtime: environment, controller,
// the view itself and its settings, and what the driver's commands do to them.
#include "view.hpp"

#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "event_args.hpp"
#include "runtime.hpp"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace standin {

namespace {

// The same number as the dispatch window's message in runtime.cpp, without a clash: messages from
// WM_APP up belong to the window that receives them, and this one goes to a view's child window.
constexpr UINT readyMessage = WM_APP + 1;
constexpr UINT_PTR readyTimer = 1;
constexpr const wchar_t* viewClass = L"OrvalentStandinView";
// What a new view reports until the program replaces it through put_UserAgent.
constexpr const wchar_t* userAgent =
    L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    L"Safari/537.36 Edg/131.0.0.0";

Runtime& rt() { return Runtime::get(); }

// Called on the UI thread, on a view that is still there.
HRESULT usable(const View& view, const char* method) {
  // The thread is checked before the view's state is read, so a call from a wrong thread gets
  // RPC_E_WRONG_THREAD whatever state the view is in.
  if (HRESULT hr = rt().checkThread(method); FAILED(hr)) return hr;
  return view.alive() ? S_OK : invalidState;
}

// A method the program may call but the stand-in does not do; the driver sees it.
HRESULT notImplemented(const View& view, std::string_view name) {
  // name.data() is used as a C string here, so name must end in a null character. The callers pass
  // string literals, which do; a cut-out part of a longer string would not.
  if (HRESULT hr = usable(view, name.data()); FAILED(hr)) return hr;
  rt().send({{"op", "call"}, {"name", name}, {"args", Json::array()}, {"notImplemented", true}});
  return E_NOTIMPL;
}

// Standard base64 with padding. Three bytes make one 24-bit number, which is read out as four
// 6-bit digits; one or two bytes left over are filled with zero bits and marked with '='.
std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three, the exact final length: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size, since size - 2 would wrap around for an input shorter than two bytes.
  // The casts to uint8_t keep bytes above 127 from being widened as negative numbers.
  for (; i + 2 < bytes.size(); i += 3) {
    auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
             std::uint8_t(bytes[i + 2]);
    out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], digits[n & 63]};
  }
  // One byte left. "M" is 77: its upper six bits give 19, 'T', and its lower two, moved up, give
  // 16, 'Q', so the result is "TQ==".
  if (i + 1 == bytes.size()) {
    auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += {digits[n >> 18], digits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left. "Ma" is 77 and 97: the digits are 19, 22 and 4, which makes "TWE=".
    auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], '='};
  }
  return out;
}

// WebView2's filter patterns: '*' stands for any run of characters.
bool wildcardMatch(std::wstring_view pattern, std::wstring_view text) {
  // star is the place of the last '*' in the pattern and mark the place in the text up to which
  // that '*' reaches so far. On a mismatch the '*' takes one character more and matching resumes
  // behind it. For "a*c" and "abcc" the '*' first takes nothing, then "b", then "bc", and the last
  // "c" ends both.
  std::size_t p = 0, t = 0, star = std::wstring_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the plain comparison, so that a '*' in the text cannot use up the pattern's
    // '*' as an ordinary character.
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::wstring_view::npos) {
      // Going back to the latest '*' is enough: whatever an earlier one could take in addition,
      // the later one can take as well.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  // The text is used up; what is left of the pattern may be stars, which match nothing, but no
  // other character.
  return p == pattern.size();
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The driver may name the context; else it follows from the address.
COREWEBVIEW2_WEB_RESOURCE_CONTEXT contextFor(const Json& command, const std::string& url,
                                             const std::wstring& documentUrl) {
  static const std::pair<const char*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT> named[] = {
      {"document", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
      {"stylesheet", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET},
      {"image", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
      {"media", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA},
      {"font", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT},
      {"script", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT},
      {"xhr", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST},
      {"fetch", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
      {"other", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER},
  };
  // A name that is not in the table is no error: the address decides then, as it does without a
  // name.
  if (auto it = command.find("context"); it != command.end() && it->is_string()) {
    for (const auto& [name, context] : named) {
      if (*it == name) return context;
    }
  }
  // The address of the view's own document counts as a document whatever its ending, so this comes
  // before the ending is looked at.
  if (widen(url) == documentUrl) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
  // The query and the fragment go first, as they may hold dots and slashes: "app.js?v=1.2" would
  // otherwise end in "2" and not in "js".
  std::string path = url.substr(0, url.find_first_of("?#"));
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is taken.
  std::string last = path.substr(path.rfind('/') + 1);
  auto dot = last.rfind('.');
  std::string ext = dot == std::string::npos ? "" : lower(last.substr(dot + 1));
  if (ext == "html" || ext == "htm") return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
  if (ext == "css") return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET;
  if (ext == "js" || ext == "mjs") return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT;
  for (const char* image : {"png", "jpg", "jpeg", "gif", "svg", "ico", "webp"}) {
    if (ext == image) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE;
  }
  for (const char* font : {"woff", "woff2", "ttf", "otf"}) {
    if (ext == font) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT;
  }
  // An unknown ending lands here. Media, XHR and fetch requests cannot be told by their ending in
  // this function; the driver has to name them.
  return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
}

// '\r' is cut at the back alone: headerObject splits at '\n', so the '\r' of a line ending is left
// as the last character.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "Name: value" lines as one object; a repeated name's values joined as HTTP does.
Json headerObject(std::string_view text) {
  // "A: 1\r\nA: 2" gives {"A": "1, 2"}. Names are compared as written, so "a" and "A" stay two
  // entries. Lines without a colon or without a name are skipped.
  Json out = Json::object();
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The case of no newline has to be separate: npos + 1 is 0, which would take the same text
    // again and loop for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The first colon splits the line, so a value may contain colons of its own, as an address
    // does.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (name.empty()) continue;
    if (out.contains(name)) {
      out[name] = out[name].get<std::string>() + ", " + value;
    } else {
      out[name] = value;
    }
  }
  return out;
}

// Reads from the stream's present position to its end. If a read fails, what came before it is
// returned, so the caller cannot tell a broken stream from a short one.
std::string readAll(IStream* stream) {
  std::string out;
  char chunk[65536];
  for (;;) {
    ULONG n = 0;
    HRESULT hr = stream->Read(chunk, sizeof chunk, &n);
    if (FAILED(hr)) break;
    out.append(chunk, n);
    // A stream may mark its end with S_FALSE, perhaps along with the last bytes, or with S_OK and
    // no bytes. The bytes are therefore appended first and both signs tested afterwards.
    if (hr != S_OK || n == 0) break;
  }
  return out;
}

// Turns the driver's key name into a Windows virtual-key code; 0 means the name is unknown, which
// View::key reports as an error. Except for single letters, names must match in case.
UINT virtualKey(const std::string& name) {
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
    // For letters and digits the virtual-key code is the upper-case ASCII code, so "r" and "R"
    // both give 'R'.
    return static_cast<UINT>(std::toupper(static_cast<unsigned char>(name[0])));
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // Two digits at most reach stoi, so it cannot overflow. "F5" gives VK_F1 + 4, which is VK_F5;
    // "F0" and "F25" fail the range test and end as unknown.
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return VK_F1 + n - 1;
  }
  static const std::pair<const char*, UINT> named[] = {
      {"Enter", VK_RETURN},   {"Escape", VK_ESCAPE},   {"Tab", VK_TAB},         {"Backspace", VK_BACK},
      {"Delete", VK_DELETE},  {"Insert", VK_INSERT},   {"Space", VK_SPACE},     {"Home", VK_HOME},
      {"End", VK_END},        {"PageUp", VK_PRIOR},    {"PageDown", VK_NEXT},   {"ArrowLeft", VK_LEFT},
      {"ArrowRight", VK_RIGHT}, {"ArrowUp", VK_UP},    {"ArrowDown", VK_DOWN},
  };
  for (const auto& [n, vk] : named) {
    if (name == n) return vk;
  }
  return 0;
}

// While a key event is raised, the modifiers read as held, so that a handler
// asking GetKeyState sees what a person pressed.
class HeldModifiers {
 public:
  // Replaces the calling thread's keyboard state and keeps the old one for the destructor. A
  // modifier the driver did not ask for is set to up, even if it is held on the real keyboard at
  // that moment.
  HeldModifiers(bool ctrl, bool shift, bool alt) {
    ::GetKeyboardState(saved_);
    BYTE now[256];
    std::memcpy(now, saved_, sizeof now);
    auto hold = [&](std::initializer_list<int> keys, bool on) {
      // The high bit, 0x80, says that the key is down. The other bits stay as they were, among
      // them the low one with the toggle state.
      for (int k : keys) now[k] = on ? BYTE(now[k] | 0x80) : BYTE(now[k] & ~0x80);
    };
    hold({VK_CONTROL, VK_LCONTROL}, ctrl);
    hold({VK_SHIFT, VK_LSHIFT}, shift);
    hold({VK_MENU, VK_LMENU}, alt);
    ::SetKeyboardState(now);
  }
  // A copy would put the saved state back a second time, perhaps after the keyboard state has
  // moved on.
  HeldModifiers(const HeldModifiers&) = delete;
  HeldModifiers& operator=(const HeldModifiers&) = delete;
  // In the destructor, so that the real state comes back even if raising the event throws.
  ~HeldModifiers() { ::SetKeyboardState(saved_); }

 private:
  BYTE saved_[256]{};
};

}  // namespace

// ---- the view's objects ----

#define ORV_STANDIN_SETTING(Name, field)                                        \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                  \
    if (HRESULT hr_ = usable(__func__); FAILED(hr_)) return hr_;                \
    return give(value, values_->field ? TRUE : FALSE);                          \
  }                                                                             \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                   \
    if (HRESULT hr_ = usable(__func__); FAILED(hr_)) return hr_;                \
    rt().log("Settings.put_" #Name, Json::array({value != FALSE}));             \
    values_->field = value != FALSE;                                            \
    return S_OK;                                                                \
  }

// The view owns a reference to this object, so this object holds the view weakly; a strong pointer
// would keep both alive for ever. The values are shared, and a settings pointer the program keeps
// past the view's end answers with invalidState.
class Settings final : public ComObject<ICoreWebView2Settings3, IID_ICoreWebView2Settings,
                                        IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3> {
 public:
  Settings(std::weak_ptr<View> view, std::shared_ptr<SettingsValues> values)
      : view_(std::move(view)), values_(std::move(values)) {}

  // Each line makes a getter and a setter over one field of the shared values. The setter is
  // logged after the check of thread and view and before the change, and a BOOL other than 0
  // counts as true.
  ORV_STANDIN_SETTING(IsScriptEnabled, scriptEnabled)
  ORV_STANDIN_SETTING(IsWebMessageEnabled, webMessageEnabled)
  ORV_STANDIN_SETTING(AreDefaultScriptDialogsEnabled, defaultScriptDialogsEnabled)
  ORV_STANDIN_SETTING(IsStatusBarEnabled, statusBarEnabled)
  ORV_STANDIN_SETTING(AreDevToolsEnabled, devToolsEnabled)
  ORV_STANDIN_SETTING(AreDefaultContextMenusEnabled, defaultContextMenusEnabled)
  ORV_STANDIN_SETTING(AreHostObjectsAllowed, hostObjectsAllowed)
  ORV_STANDIN_SETTING(IsZoomControlEnabled, zoomControlEnabled)
  ORV_STANDIN_SETTING(IsBuiltInErrorPageEnabled, builtInErrorPageEnabled)
  ORV_STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled, browserAcceleratorKeysEnabled)

  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
    if (HRESULT hr = usable(__func__); FAILED(hr)) return hr;
    return giveText(values_->userAgent, value);
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
    if (HRESULT hr = usable(__func__); FAILED(hr)) return hr;
    // Logged before the null test, so the driver sees the call even when it is refused.
    rt().log("Settings.put_UserAgent", Json::array({textOrNull(value)}));
    if (value == nullptr) return E_INVALIDARG;
    values_->userAgent = value;
    return S_OK;
  }

 private:
  HRESULT usable(const char* method) const {
    if (HRESULT hr = rt().checkThread(method); FAILED(hr)) return hr;
    // The locked pointer keeps the view there while its state is read.
    auto view = view_.lock();
    return view && view->alive() ? S_OK : invalidState;
  }
  std::weak_ptr<View> view_;
  std::shared_ptr<SettingsValues> values_;
};

#undef ORV_STANDIN_SETTING

// add_ and remove_ of one event: registrations with tokens, logged.
#define ORV_STANDIN_EVENT(prefix, Name, Handler, list)                                          \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    if (HRESULT hr_ = usable(*view_, __func__); FAILED(hr_)) return hr_;                         \
    rt().log(prefix ".add_" #Name);                                                              \
    return view_->list.add(handler, token);                                                      \
  }                                                                                              \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {               \
    if (HRESULT hr_ = usable(*view_, __func__); FAILED(hr_)) return hr_;                         \
    rt().log(prefix ".remove_" #Name);                                                           \
    view_->list.remove(token);                                                                   \
    return S_OK;                                                                                 \
  }

// For use at the top of a method that returns an HRESULT: it returns from that method on failure,
// and __func__ gives the method's own name for the wrong-thread report. The caller writes the
// semicolon.
#define ORV_STANDIN_ALIVE() \
  if (HRESULT hr_ = usable(*view_, __func__); FAILED(hr_)) return hr_

// Holds the view strongly, while the view points back with a plain pointer that the destructor
// clears. The program may keep this object longer than the controller; its methods then fail
// through the check on the view.
class WebView final : public ComObject<ICoreWebView2, IID_ICoreWebView2> {
 public:
  explicit WebView(std::shared_ptr<View> view) : view_(std::move(view)) { view_->webview = this; }
  ~WebView() override {
    if (view_->webview == this) view_->webview = nullptr;
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    ORV_STANDIN_ALIVE();
    return giveRef(view_->settings, settings);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    ORV_STANDIN_ALIVE();
    // Before the first document the view has no address of its own, so it reports the blank page.
    return giveText(view_->url.empty() ? L"about:blank" : view_->url, uri);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    ORV_STANDIN_ALIVE();
    rt().log("WebView.Navigate", Json::array({textOrNull(uri)}));
    // The one demand on an address is a colon somewhere: "index.html" is refused, "about:blank" is
    // taken.
    if (uri == nullptr || std::wstring_view(uri).find(L':') == std::wstring_view::npos) return E_INVALIDARG;
    // This posts the navigation, so S_OK comes back before NavigationStarting is raised, and
    // get_Source still gives the old address right after the call.
    view_->navigate(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override {
    return notImplemented(*view_, "WebView.NavigateToString");
  }

  // Each line makes an add_ and remove_ pair over one handler list of the view.
  // View::releaseHandlers empties these lists by name, so a new event needs its line there too;
  // otherwise its handlers stay referenced after the view is closed.
  ORV_STANDIN_EVENT("WebView", NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigationStarting)
  ORV_STANDIN_EVENT("WebView", ContentLoading, ICoreWebView2ContentLoadingEventHandler, contentLoadingHandlers)
  ORV_STANDIN_EVENT("WebView", SourceChanged, ICoreWebView2SourceChangedEventHandler, sourceChanged)
  ORV_STANDIN_EVENT("WebView", HistoryChanged, ICoreWebView2HistoryChangedEventHandler, historyChanged)
  ORV_STANDIN_EVENT("WebView", NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                    navigationCompletedHandlers)
  ORV_STANDIN_EVENT("WebView", FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                    frameNavigationStarting)
  ORV_STANDIN_EVENT("WebView", FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                    frameNavigationCompleted)
  ORV_STANDIN_EVENT("WebView", ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler, scriptDialogOpening)
  ORV_STANDIN_EVENT("WebView", PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permissionRequested)
  ORV_STANDIN_EVENT("WebView", ProcessFailed, ICoreWebView2ProcessFailedEventHandler, processFailedHandlers)
  ORV_STANDIN_EVENT("WebView", WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, webMessageReceived)
  ORV_STANDIN_EVENT("WebView", NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, newWindowRequested)
  ORV_STANDIN_EVENT("WebView", DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler,
                    documentTitleChanged)
  ORV_STANDIN_EVENT("WebView", ContainsFullScreenElementChanged,
                    ICoreWebView2ContainsFullScreenElementChangedEventHandler, containsFullScreenElementChanged)
  ORV_STANDIN_EVENT("WebView", WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler,
                    webResourceRequested)
  ORV_STANDIN_EVENT("WebView", WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler,
                    windowCloseRequested)

  // In effect, for later documents, once its completion has been delivered,
  // which is always later, through the message loop.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    ORV_STANDIN_ALIVE();
    rt().log("WebView.AddScriptToExecuteOnDocumentCreated");
    if (javaScript == nullptr) return E_INVALIDARG;
    // The counter only goes up, so an id is not given out again after its script has been removed.
    std::wstring id = std::to_wstring(++view_->lastScript);
    view_->scripts.push_back({id, narrow(javaScript), false});
    // Weak, so that a completion still waiting in the queue or on a timer does not keep the view
    // alive.
    std::weak_ptr<View> weak = view_;
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
    auto complete = [weak, id, done] {
      auto view = weak.lock();
      bool ok = view && view->alive();
      if (ok) {
        // A script removed in the meantime is not found here, and nothing is switched on. The
        // completion still reports success with the id.
        for (auto& s : view->scripts) {
          if (s.id == id) s.inEffect = true;
        }
      }
      // The handler is optional. If the view has gone it hears invalidState and gets no id.
      if (done) done->Invoke(ok ? S_OK : invalidState, ok ? id.c_str() : nullptr);
    };
    int delay = rt().setup().scriptDelayMs;
    // Both ways come back through the message loop, so the handler is not called from inside this
    // method even with a delay of 0.
    if (delay > 0) {
      rt().after(delay, complete);
    } else {
      rt().post(complete);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    ORV_STANDIN_ALIVE();
    rt().log("WebView.RemoveScriptToExecuteOnDocumentCreated", Json::array({textOrNull(id)}));
    if (id == nullptr) return E_INVALIDARG;
    // An id that is not known removes nothing and is no error.
    std::erase_if(view_->scripts, [&](const Script& s) { return s.id == id; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) override {
    return notImplemented(*view_, "WebView.ExecuteScript");
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return notImplemented(*view_, "WebView.CapturePreview");
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    ORV_STANDIN_ALIVE();
    rt().log("WebView.Reload");
    // Goes the way of an ordinary navigation: NavigationStarting is raised again, the program may
    // cancel, and the document gets a new number. Before the first navigation there is nothing to
    // reload.
    if (!view_->url.empty()) view_->navigate(view_->url);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override {
    return notImplemented(*view_, "WebView.PostWebMessageAsJson");
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    ORV_STANDIN_ALIVE();
    rt().log("WebView.PostWebMessageAsString", Json::array({textOrNull(text)}));
    if (text == nullptr) return E_INVALIDARG;
    // Reaches the document in view, if there is one.
    if (view_->document != 0) rt().send({{"op", "post"}, {"doc", view_->document}, {"text", narrow(text)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR,
                                                       ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return notImplemented(*view_, "WebView.CallDevToolsProtocolMethod");
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
    ORV_STANDIN_ALIVE();
    return give(value, static_cast<UINT32>(::GetCurrentProcessId()));
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override {
    ORV_STANDIN_ALIVE();
    // The view keeps no list of earlier addresses, so there is nothing to go back to.
    return give(value, FALSE);
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override {
    ORV_STANDIN_ALIVE();
    return give(value, FALSE);
  }
  HRESULT STDMETHODCALLTYPE GoBack() override { return notImplemented(*view_, "WebView.GoBack"); }
  HRESULT STDMETHODCALLTYPE GoForward() override { return notImplemented(*view_, "WebView.GoForward"); }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR,
                                                             ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return notImplemented(*view_, "WebView.GetDevToolsProtocolEventReceiver");
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return notImplemented(*view_, "WebView.Stop"); }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override {
    ORV_STANDIN_ALIVE();
    return giveText(L"", title);
  }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override {
    return notImplemented(*view_, "WebView.AddHostObjectToScript");
  }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override {
    return notImplemented(*view_, "WebView.RemoveHostObjectFromScript");
  }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
    return notImplemented(*view_, "WebView.OpenDevToolsWindow");
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override {
    ORV_STANDIN_ALIVE();
    return give(value, FALSE);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    ORV_STANDIN_ALIVE();
    rt().log("WebView.AddWebResourceRequestedFilter", Json::array({textOrNull(uri), static_cast<int>(context)}));
    if (uri == nullptr) return E_INVALIDARG;
    // The same filter may be added twice and is then kept twice; each removal takes away one of
    // them.
    view_->filters.push_back({uri, context});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                             const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    ORV_STANDIN_ALIVE();
    rt().log("WebView.RemoveWebResourceRequestedFilter", Json::array({textOrNull(uri), static_cast<int>(context)}));
    if (uri == nullptr) return E_INVALIDARG;
    auto& filters = view_->filters;
    // The pattern is compared as text here and not applied: removing "*" does not remove "a*". The
    // context has to be the same as well.
    auto it = std::find_if(filters.begin(), filters.end(),
                           [&](const ResourceFilter& f) { return f.uri == uri && f.context == context; });
    if (it == filters.end()) return E_INVALIDARG;
    filters.erase(it);
    return S_OK;
  }

 private:
  std::shared_ptr<View> view_;
};

class Controller final : public ComObject<ICoreWebView2Controller2, IID_ICoreWebView2Controller,
                                          IID_ICoreWebView2Controller2> {
 public:
  // The WebView is made from view_, since the parameter has been moved from by then. This relies
  // on view_ being declared before webview_, because members are initialised in the order of their
  // declaration.
  explicit Controller(std::shared_ptr<View> view) : view_(std::move(view)), webview_(new WebView(view_)) {
    view_->controller = this;
  }
  ~Controller() override {
    // As in WebView2: losing the last reference closes the view.
    if (view_->alive()) view_->close();
    view_->controller = nullptr;
    // After the close: the program may hold a reference of its own to the WebView, which then
    // lives on with a closed view.
    webview_->Release();
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    ORV_STANDIN_ALIVE();
    return give(visible, view_->visible ? TRUE : FALSE);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    ORV_STANDIN_ALIVE();
    rt().log("Controller.put_IsVisible", Json::array({visible != FALSE}));
    view_->visible = visible != FALSE;
    // SW_SHOWNA shows the window without activating it, so the program's focus stays where it is.
    // The window is null once the parent's destruction has taken it along.
    if (view_->window != nullptr) ::ShowWindow(view_->window, view_->visible ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    ORV_STANDIN_ALIVE();
    return give(bounds, view_->bounds);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    ORV_STANDIN_ALIVE();
    rt().log("Controller.put_Bounds", Json::array({bounds.left, bounds.top, bounds.right, bounds.bottom}));
    place(bounds);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override {
    ORV_STANDIN_ALIVE();
    return give(zoom, view_->zoomFactor);
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override {
    ORV_STANDIN_ALIVE();
    rt().log("Controller.put_ZoomFactor", Json::array({zoom}));
    return zoomTo(zoom);
  }
  ORV_STANDIN_EVENT("Controller", ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler, zoomFactorChanged)
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
    ORV_STANDIN_ALIVE();
    rt().log("Controller.SetBoundsAndZoomFactor",
             Json::array({bounds.left, bounds.top, bounds.right, bounds.bottom, zoom}));
    // Tested before place(), so that a refused zoom does not leave the bounds changed.
    if (zoom <= 0) return E_INVALIDARG;
    place(bounds);
    return zoomTo(zoom);
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    ORV_STANDIN_ALIVE();
    rt().log("Controller.MoveFocus", Json::array({static_cast<int>(reason)}));
    // Counts the calls, whether or not a window is left to take the focus; the driver reads the
    // number in its "state" answer.
    ++view_->focusCount;
    if (view_->window != nullptr) ::SetFocus(view_->window);
    return S_OK;
  }
  ORV_STANDIN_EVENT("Controller", MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler, moveFocusRequested)
  ORV_STANDIN_EVENT("Controller", GotFocus, ICoreWebView2FocusChangedEventHandler, gotFocus)
  ORV_STANDIN_EVENT("Controller", LostFocus, ICoreWebView2FocusChangedEventHandler, lostFocus)
  ORV_STANDIN_EVENT("Controller", AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler,
                    acceleratorKeyPressed)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    ORV_STANDIN_ALIVE();
    return give(parent, view_->parent);
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    ORV_STANDIN_ALIVE();
    rt().log("Controller.put_ParentWindow");
    // Runtime finds the program's window through this field for the driver's "window" and "state"
    // commands, so it has to follow a change of parent.
    view_->parent = parent;
    if (view_->window != nullptr) ::SetParent(view_->window, parent);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    ORV_STANDIN_ALIVE();
    rt().log("Controller.NotifyParentWindowPositionChanged");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Not the usual check, because a view that is already closed gets S_OK here: calling Close
    // twice is allowed and logged once. A view lost with its browser process still answers
    // invalidState.
    if (HRESULT hr = rt().checkThread(__func__); FAILED(hr)) return hr;
    if (view_->dead) return invalidState;
    if (view_->closed) return S_OK;
    rt().log("Controller.Close");
    view_->close();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
    ORV_STANDIN_ALIVE();
    return giveRef(webview_, webview);
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* color) override {
    ORV_STANDIN_ALIVE();
    return give(color, view_->background);
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    ORV_STANDIN_ALIVE();
    rt().log("Controller2.put_DefaultBackgroundColor", Json::array({color.A, color.R, color.G, color.B}));
    // The reference: only opaque or fully transparent colours.
    if (color.A != 0 && color.A != 255) return E_INVALIDARG;
    view_->background = color;
    return S_OK;
  }

 private:
  // A RECT holds edges and SetWindowPos wants a size: {10, 20, 110, 70} puts the window at 10, 20
  // with a size of 100 by 50. The bounds are kept even if the window is gone.
  void place(RECT bounds) {
    view_->bounds = bounds;
    if (view_->window != nullptr) {
      ::SetWindowPos(view_->window, nullptr, bounds.left, bounds.top, bounds.right - bounds.left,
                     bounds.bottom - bounds.top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  HRESULT zoomTo(double zoom) {
    if (zoom <= 0) return E_INVALIDARG;
    // Setting the present factor again raises no event, which also ends the chain if a handler
    // sets the factor it has just been told.
    if (zoom == view_->zoomFactor) return S_OK;
    view_->zoomFactor = zoom;
    // A handler may release the program's last reference to the controller; this one keeps it
    // there until the event has been raised.
    ComPtr<Controller> keep(this);
    view_->zoomFactorChanged.raise<ICoreWebView2Controller, IUnknown>(this, nullptr);
    return S_OK;
  }

  std::shared_ptr<View> view_;
  WebView* webview_;  // one reference
};

#undef ORV_STANDIN_EVENT
#undef ORV_STANDIN_ALIVE

namespace {

// Tells the stand-in when its window for a view is ready or destroyed.
struct WindowHooks {
  // viewProc takes each function out of its field before running it, so neither runs twice. The
  // struct belongs to the window and is deleted with it.
  std::function<void()> onReady;
  std::function<void()> onDestroy;
};

LRESULT CALLBACK viewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  }
  // Null for messages before WM_NCCREATE and after WM_NCDESTROY, hence the null tests below.
  auto* hooks = reinterpret_cast<WindowHooks*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_TIMER:
      // Another timer's message goes on to the default handling.
      if (wp != readyTimer) break;
      ::KillTimer(hwnd, readyTimer);
      [[fallthrough]];
    case readyMessage:
      // Taken out of the field first: a failed creation destroys this window while the function
      // runs, and hooks goes with it. If another callback is on the stack the function waits in
      // the runtime's queue.
      if (hooks != nullptr && hooks->onReady) Runtime::get().callWhenFree(std::exchange(hooks->onReady, nullptr));
      return 0;
    case WM_DESTROY:
      // At once, even inside another callback: the parent's destruction ends the creation.
      if (hooks != nullptr) {
        // The window is going, so a creation still waiting must not complete with success;
        // onDestroy ends it instead.
        hooks->onReady = nullptr;
        if (auto f = std::exchange(hooks->onDestroy, nullptr)) Runtime::get().callNow(f);
      }
      return 0;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      // WM_NCDESTROY is the last message a window gets. The pointer in the window is cleared
      // first, so nothing can reach the deleted struct.
      delete hooks;
      break;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

HINSTANCE module() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

void registerViewClass() {
  // The static local makes the registration run on the first call and not again, however many
  // views are made.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &viewProc;
    wc.hInstance = module();
    // Win32 takes a system colour in place of a brush if 1 is added to its index.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = viewClass;
    return ::RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
}

// What one creation needs until it completes. The window's two hooks share it, and the done flag
// lets the first of them deliver the result while the other does nothing.
struct PendingController {
  ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler;
  std::shared_ptr<EnvironmentState> environment;
  HWND parent = nullptr;
  bool done = false;
};

// Delivers the controller's completion once: with the view, with the
// driver's failure, or with E_ABORT from inside the parent's destruction.
void finishController(const std::shared_ptr<PendingController>& pending, HWND child, HRESULT result, bool destroying) {
  if (pending->done) return;
  // Set before DestroyWindow below, which sends WM_DESTROY at once and so comes back into this
  // function with E_ABORT. The flag also stops a completion that was still queued when the window
  // was destroyed.
  pending->done = true;
  rt().log("Event.ControllerCompleted", Json::array({hresultJson(result)}));
  if (FAILED(result)) {
    // During the parent's destruction the child is already on its way out and must not be
    // destroyed a second time.
    if (!destroying) ::DestroyWindow(child);
    pending->handler->Invoke(result, nullptr);
    return;
  }
  auto view = std::make_shared<View>(pending->environment, pending->parent, child);
  // Made after the view, as it needs a weak pointer to an object that a shared_ptr already owns.
  // The view keeps this reference and releases it in its destructor.
  view->settings = new Settings(view, view->values);
  if (auto* hooks = reinterpret_cast<WindowHooks*>(::GetWindowLongPtrW(child, GWLP_USERDATA))) {
    std::weak_ptr<View> weak = view;
    // Replaces the hook that would have ended the creation. From here on a destroyed window just
    // clears the view's handle, so the view does not use or destroy a window that is gone. A
    // strong pointer would tie the view's life to its window's.
    hooks->onDestroy = [weak] {
      if (auto v = weak.lock()) v->window = nullptr;
    };
  }
  // Takes over the first reference. If the handler does not add one of its own, the controller
  // goes at the end of this function and closes the view.
  auto controller = ComPtr<Controller>::adopt(new Controller(view));
  // Before the handler runs: if it closes the controller at once, detach() can clear current
  // again. Set afterwards, a closed view would stay the current one.
  rt().current = view;
  pending->handler->Invoke(S_OK, controller.get());
}

}  // namespace

class Environment final : public ComObject<ICoreWebView2Environment, IID_ICoreWebView2Environment> {
 public:
  // The state is shared with the views made here. When one of them reports that its browser
  // process has exited, it marks the state dead, and this environment makes no more controllers.
  Environment() : state_(std::make_shared<EnvironmentState>()) {}

  // Makes the view's window in parent at once, as WebView2 does, so that the
  // parent's destruction can end the creation.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (HRESULT hr = rt().checkThread(__func__); FAILED(hr)) return hr;
    if (state_->dead) return invalidState;
    rt().log("Environment.CreateCoreWebView2Controller");
    if (handler == nullptr) return E_POINTER;
    if (!::IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    rt().lastParent = parent;
    // Taken when the call is made and not when it completes, so the driver's results go to the
    // calls in their order even if several are waiting. Calls refused above use up no result.
    HRESULT result = rt().nextControllerResult();
    auto pending = std::make_shared<PendingController>();
    pending->handler = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(handler);
    pending->environment = state_;
    pending->parent = parent;

    registerViewClass();
    // Handed to the window through the creation parameter; viewProc deletes it on WM_NCDESTROY.
    auto* hooks = new WindowHooks;
    HWND child = ::CreateWindowExW(0, viewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0,
                                   0, 0, parent, nullptr, module(), hooks);
    if (child == nullptr) return HRESULT_FROM_WIN32(::GetLastError());
    // Filled in after the window exists: messages sent during its creation find empty hooks and do
    // nothing, and the ready message is posted or its timer set afterwards.
    hooks->onReady = [pending, child, result] { finishController(pending, child, result, false); };
    hooks->onDestroy = [pending, child] { finishController(pending, child, E_ABORT, true); };
    int delay = rt().setup().controllerDelayMs;
    if (delay > 0) {
      ::SetTimer(child, readyTimer, static_cast<UINT>(delay), nullptr);
    } else {
      ::PostMessageW(child, readyMessage, 0, 0);
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    if (HRESULT hr = rt().checkThread(__func__); FAILED(hr)) return hr;
    // Once the browser process is gone the response is still made, but the driver no longer hears
    // of the call.
    if (!state_->dead) {
      rt().log("Environment.CreateWebResourceResponse",
               Json::array({status, textOrNull(reason), textOrNull(headers)}));
    }
    if (response == nullptr) return E_POINTER;
    *response = new Response(content, status, reason != nullptr ? reason : L"", headers != nullptr ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    return giveText(browserVersion, version);
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                                           EventRegistrationToken* token) override {
    if (!state_->dead) rt().log("Environment.add_NewBrowserVersionAvailable");
    return newBrowserVersionAvailable_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override {
    if (!state_->dead) rt().log("Environment.remove_NewBrowserVersionAvailable");
    newBrowserVersionAvailable_.remove(token);
    return S_OK;
  }

 private:
  std::shared_ptr<EnvironmentState> state_;
  EventList<ICoreWebView2NewBrowserVersionAvailableEventHandler> newBrowserVersionAvailable_;
};

// The caller receives the first reference and has to release it.
ICoreWebView2Environment* makeEnvironment() { return new Environment(); }

// ---- View ----

View::View(std::shared_ptr<EnvironmentState> env, HWND parentWindow, HWND viewWindow)
    : environment(std::move(env)), parent(parentWindow), window(viewWindow),
      values(std::make_shared<SettingsValues>()) {
  values->userAgent = userAgent;
}

View::~View() {
  // Covers a view that was not closed before; after close() the handle is null and this does
  // nothing.
  destroyWindow();
  if (settings != nullptr) settings->Release();
}

// The texts in the order in which the scripts were added. A script whose completion has not been
// delivered yet is left out.
Json View::scriptsInEffect() const {
  Json texts = Json::array();
  for (const auto& s : scripts) {
    if (s.inEffect) texts.push_back(s.text);
  }
  return texts;
}

void View::navigate(std::wstring uri) {
  // The scripts in effect when the navigation begins, not when its document does.
  std::weak_ptr<View> weak = weak_from_this();
  // Posted, so that the program gets its return value first and its events later. If the view is
  // gone by then, nothing happens.
  rt().post([weak, uri = std::move(uri), texts = scriptsInEffect()] {
    if (auto view = weak.lock()) view->beginDocument(uri, texts, false);
  });
}

// Starts a navigation: asks the program through NavigationStarting and, unless it cancels, gives
// the document a number and tells the driver to load it. Returns whether a document was begun.
// Both navigate() and pageNavigate() end here.
bool View::beginDocument(const std::wstring& uri, const Json& scriptTexts, bool userInitiated) {
  if (!alive() || webview == nullptr) return false;
  // A handler may close the view or release the objects around it. self and sender keep both there
  // until the method has returned.
  auto self = shared_from_this();
  ComPtr<WebView> sender(webview);
  // A cancelled navigation uses up an id but no document number: after id 1 with document 1, a
  // cancelled one takes id 2 and the next allowed one id 3 with document 2.
  std::uint64_t id = ++navigationId;
  auto starting = ComPtr<NavigationStartingArgs>::adopt(new NavigationStartingArgs(uri, id, userInitiated));
  navigationStarting.raise(sender.get(), starting.get());
  bool cancelled = starting->cancelled();
  rt().log("Event.NavigationStarting", Json::array({narrow(uri), cancelled}));
  // The handler may have closed the view. Then no completion is raised and the driver gets no
  // "navigate".
  if (!alive()) return false;
  if (cancelled) {
    // The document in view stays.
    auto completed = ComPtr<NavigationCompletedArgs>::adopt(
        new NavigationCompletedArgs(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, id));
    navigationCompletedHandlers.raise(sender.get(), completed.get());
    return false;
  }
  // Changed after the program has agreed, so a cancelled navigation leaves both the document and
  // its address in place. Commands that name the old document's number are dropped from here on.
  document = rt().newDocument();
  url = uri;
  rt().send({{"op", "navigate"}, {"doc", document}, {"url", narrow(uri)}, {"scripts", scriptTexts}});
  return true;
}

void View::close() {
  if (closed) return;
  // Set before the steps below, so that a second call made while they run returns at once.
  closed = true;
  // The handlers go before the window, so the window's destruction cannot raise an event in the
  // program. It also drops references that could lead back to the controller.
  releaseHandlers();
  destroyWindow();
  bool wasDead = dead;
  detach();
  // A view that died with its browser process has its "gone" line from processFailed; this avoids
  // a second one.
  if (!wasDead) rt().send({{"op", "gone"}, {"reason", "closed"}});
}

void View::releaseHandlers() {
  navigationStarting.clear();
  contentLoadingHandlers.clear();
  sourceChanged.clear();
  historyChanged.clear();
  navigationCompletedHandlers.clear();
  frameNavigationStarting.clear();
  frameNavigationCompleted.clear();
  scriptDialogOpening.clear();
  permissionRequested.clear();
  processFailedHandlers.clear();
  webMessageReceived.clear();
  newWindowRequested.clear();
  documentTitleChanged.clear();
  containsFullScreenElementChanged.clear();
  webResourceRequested.clear();
  windowCloseRequested.clear();
  zoomFactorChanged.clear();
  moveFocusRequested.clear();
  gotFocus.clear();
  lostFocus.clear();
  acceleratorKeyPressed.clear();
}

void View::destroyWindow() {
  // The field is cleared before the call, since DestroyWindow runs the window's destroy hook at
  // once; both the hook and a repeated call then find null.
  if (window != nullptr) ::DestroyWindow(std::exchange(window, nullptr));
}

void View::detach() {
  // The caller holds the view: this is never its last owner.
  if (rt().current.get() == this) rt().current.reset();
}

// Puts a request of the page before the program's WebResourceRequested handlers and copies their
// answer into response. When it returns early, response keeps the status 0 that Runtime::handle
// gave it.
void View::fetch(const Json& command, Json& response) {
  std::uint64_t doc = command.value("doc", document);
  // Without a "doc" the command is for the document in view. One that names an earlier document
  // comes too late and gets no answer.
  if (!alive() || document == 0 || doc != document || webview == nullptr) return;
  std::string target = command.at("url").get<std::string>();
  std::wstring uri = widen(target);
  auto context = contextFor(command, target, url);
  // As in WebView2, the event is raised for requests that a filter names: one filter is enough,
  // and its context must be the same or ALL.
  bool filtered = std::any_of(filters.begin(), filters.end(), [&](const ResourceFilter& f) {
    return (f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context) && wildcardMatch(f.uri, uri);
  });
  if (!filtered || webResourceRequested.empty()) return;

  RequestHeaders::List headers;
  if (auto it = command.find("headers"); it != command.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      // Header values that are not strings are left out.
      if (value.is_string()) headers.emplace_back(widen(name), widen(value.get<std::string>()));
    }
  }
  auto request = ComPtr<Request>::adopt(new Request(uri, widen(command.value("method", std::string("GET"))),
                                                    ComPtr<RequestHeaders>::adopt(new RequestHeaders(headers))));
  auto args = ComPtr<ResourceArgs>::adopt(new ResourceArgs(request, context));
  auto self = shared_from_this();
  ComPtr<WebView> sender(webview);
  webResourceRequested.raise(sender.get(), args.get());

  ICoreWebView2WebResourceResponse* answer = args->response();
  // No handler set a response, so the request stays unanswered.
  if (answer == nullptr) return;
  int status = 0;
  answer->get_StatusCode(&status);
  LPWSTR reason = nullptr;
  answer->get_ReasonPhrase(&reason);
  response["status"] = status;
  response["reason"] = narrow(reason);
  ::CoTaskMemFree(reason);
  ComPtr<ICoreWebView2WebResourceResponse> own;
  if (SUCCEEDED(answer->QueryInterface(iidOwnResponse, reinterpret_cast<void**>(own.put())))) {
    response["headers"] = headerObject(narrow(static_cast<Response*>(own.get())->headerText()));
  }
  ComPtr<IStream> content;
  std::string body;
  // A response without content gives an empty body.
  if (SUCCEEDED(answer->get_Content(content.put())) && content) body = readAll(content.get());
  // The body may hold bytes that are no UTF-8 text, which JSON cannot carry as they are.
  response["body"] = base64(body);
}

bool View::contentLoading(std::uint64_t doc) {
  // A number from an earlier document is refused: with document 4 in view, a late report for 3
  // raises no event and comes back as dropped. The number 0 stands for no document at all.
  if (!alive() || document == 0 || doc != document || webview == nullptr) return false;
  auto self = shared_from_this();
  ComPtr<WebView> sender(webview);
  auto args = ComPtr<ContentLoadingArgs>::adopt(new ContentLoadingArgs(navigationId));
  contentLoadingHandlers.raise(sender.get(), args.get());
  return true;
}

bool View::message(const Json& command) {
  std::uint64_t doc = command.value("doc", document);
  // With web messages switched off in the settings the page's message is dropped, and the driver
  // is told so.
  if (!alive() || document == 0 || doc != document || webview == nullptr || !values->webMessageEnabled) return false;
  std::string json;
  std::optional<std::wstring> text;
  if (auto it = command.find("text"); it != command.end()) {
    // The handlers can read a message in two forms, as JSON and as a plain string. For the text hi
    // the JSON form is "hi" with its quotes, and the string form is hi without them.
    json = Json(it->get<std::string>()).dump(-1, ' ', false, Json::error_handler_t::replace);
    text = widen(it->get<std::string>());
  } else {
    // A page's postMessage of something other than a string.
    const Json& value = command.at("json");
    json = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // A string sent as JSON also gets the plain form. For {"a":1} the plain form stays unset, so
    // that it can be told from an empty string.
    if (value.is_string()) text = widen(value.get<std::string>());
  }
  auto self = shared_from_this();
  ComPtr<WebView> sender(webview);
  auto args = ComPtr<MessageArgs>::adopt(new MessageArgs(url, widen(json), std::move(text)));
  webMessageReceived.raise(sender.get(), args.get());
  return true;
}

bool View::navigationCompleted(std::uint64_t doc) {
  if (!alive() || document == 0 || doc != document || webview == nullptr) return false;
  auto self = shared_from_this();
  ComPtr<WebView> sender(webview);
  auto args = ComPtr<NavigationCompletedArgs>::adopt(
      new NavigationCompletedArgs(true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, navigationId));
  navigationCompletedHandlers.raise(sender.get(), args.get());
  return true;
}

bool View::processFailed(const std::string& kind) {
  // The name is checked before the state of the view, so a mistyped kind is an error and is not
  // taken for a dropped command.
  COREWEBVIEW2_PROCESS_FAILED_KIND value;
  if (kind == "browserExited") {
    value = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  } else if (kind == "renderExited") {
    value = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  } else if (kind == "renderUnresponsive") {
    value = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
  } else {
    throw std::invalid_argument("unknown process failure: " + kind);
  }
  if (!alive() || webview == nullptr) return false;
  rt().log("Event.ProcessFailed", Json::array({kind}));
  auto self = shared_from_this();
  ComPtr<WebView> sender(webview);
  bool browser = value == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  // The view is already gone when its handlers hear of it.
  if (browser) {
    // From here on calls by the program get invalidState, and the environment makes no more
    // controllers.
    dead = true;
    environment->dead = true;
  } else if (value == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
    // The page is gone but its address stays: fetches and messages are dropped until a Reload or
    // Navigate begins a new document. An unresponsive renderer changes nothing here.
    document = 0;
  }
  auto args = ComPtr<ProcessFailedArgs>::adopt(new ProcessFailedArgs(value));
  processFailedHandlers.raise(sender.get(), args.get());
  if (browser) {
    // After the event, since the handlers being called are in these very lists. self keeps the
    // view there while detach() lets go of the runtime's pointer.
    releaseHandlers();
    destroyWindow();
    detach();
    rt().send({{"op", "gone"}, {"reason", "browserExited"}});
  }
  return true;
}

bool View::key(const Json& command, Json& result) {
  std::string name = command.at("key").get<std::string>();
  bool ctrl = command.value("ctrl", false);
  bool shift = command.value("shift", false);
  bool alt = command.value("alt", false);
  UINT vk = virtualKey(name);
  if (vk == 0) throw std::invalid_argument("unknown key: " + name);
  if (!alive()) return false;
  bool handled = false;
  // The setting is the starting value; a handler may change it for this one key through the
  // event's arguments.
  bool browserKey = values->browserAcceleratorKeysEnabled;
  if (!acceleratorKeyPressed.empty() && controller != nullptr) {
    auto self = shared_from_this();
    ComPtr<Controller> sender(controller);
    auto args = ComPtr<KeyArgs>::adopt(new KeyArgs(vk, alt, browserKey));
    {
      // In a block of its own, so that the real modifier state is back before the results are read
      // and logged.
      HeldModifiers held(ctrl, shift, alt);
      acceleratorKeyPressed.raise(sender.get(), args.get());
    }
    handled = args->handled();
    browserKey = args->browserKey();
    rt().log("Event.AcceleratorKeyPressed", Json::array({name, ctrl, handled}));
  }
  result["handled"] = handled;
  // F5 counts with or without modifiers, R with Ctrl.
  bool reloadKey = vk == VK_F5 || (ctrl && vk == 'R');
  // Ctrl+R with the setting on and no handler claiming it reloads the page. The view is tested
  // again, because a handler may have closed it. The return value says whether a reload was
  // posted.
  if (!handled && browserKey && reloadKey && alive() && !url.empty()) {
    navigate(url);
    return true;
  }
  return false;
}

// A navigation the page starts itself (a link, a form, location): at once, as
// the page's own act, which the program may cancel.
bool View::pageNavigate(const Json& command, Json& result) {
  std::uint64_t doc = command.value("doc", document);
  if (!alive() || document == 0 || doc != document) return false;
  // Runs at once and not through the queue as navigate() does, so the answer to the driver can
  // already say how it ended.
  bool made = beginDocument(widen(command.at("url").get<std::string>()), scriptsInEffect(),
                            command.value("userInitiated", true));
  result["cancelled"] = !made;
  // Null if the program cancelled or closed the view. The method still returns true, as the
  // command did reach the page.
  result["doc"] = made ? Json(document) : Json(nullptr);
  return true;
}

bool View::newWindow(const Json& command, Json& result) {
  std::uint64_t doc = command.value("doc", document);
  if (!alive() || document == 0 || doc != document || webview == nullptr) return false;
  std::string target = command.at("url").get<std::string>();
  auto self = shared_from_this();
  ComPtr<WebView> sender(webview);
  auto args = ComPtr<NewWindowArgs>::adopt(new NewWindowArgs(widen(target), command.value("userInitiated", true)));
  newWindowRequested.raise(sender.get(), args.get());
  // No window is opened here: the driver learns whether the handler took care of the request and
  // whether it supplied a window of its own.
  rt().log("Event.NewWindowRequested", Json::array({target, args->handled()}));
  result["handled"] = args->handled();
  result["newWindow"] = args->hasNewWindow();
  return true;
}

}  // namespace standin
