#pragma once
// What the stand-in hands the program with its events: web resource requests
// and responses, and the arguments of each event, each keeping what the
// handler set for the stand-in to read back.
#include <optional>

#include "common.hpp"

namespace standin {

// Through this made-up interface the stand-in knows its own response objects.
inline const IID iidOwnResponse = {0x3c1f3a52, 0x8d7e, 0x4b0a, {0x9e, 0x61, 0x2f, 0x4d, 0x90, 0x17, 0xc3, 0xa8}};

// Decides from the virtual key alone, for both the lParam bit and the physical key status. The
// keypad sends the same codes for its arrows when Num Lock is off, so those count as the separate,
// extended keys here.
inline bool extendedKey(UINT vk) {
  switch (vk) {
    case VK_INSERT: case VK_DELETE: case VK_HOME: case VK_END: case VK_PRIOR: case VK_NEXT:
    case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN:
      return true;
    default:
      return false;
  }
}

// ---- requests and responses ----

class RequestHeaders final
    : public ComObject<ICoreWebView2HttpRequestHeaders, IID_ICoreWebView2HttpRequestHeaders> {
 public:
  using List = std::vector<std::pair<std::wstring, std::wstring>>;
  // Takes the list as it is, without merging repeated names; lookups then find the first of them.
  explicit RequestHeaders(List headers = {}) : headers_(std::move(headers)) {}

  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    if (name == nullptr || value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    // The out pointer is already null here, so a missing name leaves nothing to free. A header
    // with an empty value is different: it gives S_OK and an empty copy.
    auto it = find(name);
    if (it == headers_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return giveText(it->second, value);
  }
  // The out pointer is left untouched, so a caller has to go by the HRESULT.
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
    if (name == nullptr) return E_INVALIDARG;
    return give(value, find(name) != headers_.end() ? TRUE : FALSE);
  }
  // An existing header keeps its position and the spelling of its name; only the value is
  // replaced. Setting "accept" when "Accept" is there changes that entry and adds no second one.
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    if (name == nullptr || value == nullptr) return E_INVALIDARG;
    auto it = find(name);
    if (it != headers_.end()) {
      it->second = value;
    } else {
      headers_.emplace_back(name, value);
    }
    return S_OK;
  }
  // Removing a name that is not there succeeds too.
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    if (name == nullptr) return E_INVALIDARG;
    auto it = find(name);
    if (it != headers_.end()) headers_.erase(it);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator**) override { return E_NOTIMPL; }

 private:
  // Compares without regard to case, as HTTP header names require: "content-type" finds
  // "Content-Type". Returns end() when nothing matches. The iterator must be used before the list
  // is next changed, since adding or erasing can invalidate it.
  List::iterator find(LPCWSTR name) {
    return std::find_if(headers_.begin(), headers_.end(),
                        [&](const auto& h) { return ::lstrcmpiW(h.first.c_str(), name) == 0; });
  }
  List headers_;
};

// Holds the headers by reference, not by copy: what a handler sets through get_Headers changes the
// same object that the creator passed in, and later calls see it.
class Request final : public ComObject<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
 public:
  Request(std::wstring uri, std::wstring method, ComPtr<RequestHeaders> headers)
      : uri_(std::move(uri)), method_(std::move(method)), headers_(std::move(headers)) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return giveText(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
    if (uri == nullptr) return E_INVALIDARG;
    uri_ = uri;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return giveText(method_, method); }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
    if (method == nullptr) return E_INVALIDARG;
    method_ = method;
    return S_OK;
  }
  // A request starts without a body; the answer is then S_OK with a null stream, so callers must
  // test the pointer as well as the result.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return giveRef(content_.get(), content); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    // The ComPtr adds a reference of its own, so the caller still releases its own. Null drops the
    // stream held before.
    content_ = ComPtr<IStream>(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    return giveRef(headers_.get(), headers);
  }

 private:
  std::wstring uri_;
  std::wstring method_;
  ComPtr<IStream> content_;
  ComPtr<RequestHeaders> headers_;
};

// Keeps what the program gave: status, reason, the headers' text and the content stream.
class Response final : public ComObject<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
 public:
  // Shares the content stream with the program instead of copying its bytes, so the read position
  // is shared as well. A null stream means a response without a body.
  Response(IStream* content, int status, std::wstring reason, std::wstring headers)
      : content_(content), status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out != nullptr && IsEqualIID(riid, iidOwnResponse)) {
      *out = static_cast<ICoreWebView2WebResourceResponse*>(this);
      AddRef();
      return S_OK;
    }
    // Also deals with a null out pointer, which the test above lets through.
    return ComObject::QueryInterface(riid, out);
  }

  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return giveRef(content_.get(), content); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = ComPtr<IStream>(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override { return give(status, status_); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return giveText(reason_, reason); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    // A null reason is stored as empty text, because a std::wstring must not be assigned from a
    // null pointer.
    reason_ = reason != nullptr ? reason : L"";
    return S_OK;
  }

  // The text as the constructor got it: get_Headers gives out no header object, so nothing changes
  // it afterwards.
  const std::wstring& headerText() const { return headers_; }

 private:
  ComPtr<IStream> content_;
  int status_;
  std::wstring reason_;
  std::wstring headers_;
};

// ---- event arguments ----

class ResourceArgs final
    : public ComObject<ICoreWebView2WebResourceRequestedEventArgs, IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceArgs(ComPtr<Request> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(std::move(request)), context_(context) {}

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return giveRef(request_.get(), request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    return giveRef(response_.get(), response);
  }
  // The last response set wins, and null withdraws an earlier one. The reference taken here keeps
  // the response alive after the handler has released its own.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = ComPtr<ICoreWebView2WebResourceResponse>(response);
    return S_OK;
  }
  // Without deferrals a handler cannot put off its answer through this object.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    return give(context, context_);
  }

  // Borrowed: no reference is added, so the pointer is good only while these arguments live and no
  // other response is put. Null means that no handler gave one.
  ICoreWebView2WebResourceResponse* response() const { return response_.get(); }

 private:
  ComPtr<Request> request_;
  ComPtr<ICoreWebView2WebResourceResponse> response_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

// Carries a message in two forms: its JSON, and the plain text if it was a string. For the string
// hi the JSON has quotes around it and the text has none. The constructor does not compare the
// two, so its caller must pass a matching pair, and no text for a message that is not a string.
class MessageArgs final
    : public ComObject<ICoreWebView2WebMessageReceivedEventArgs, IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json, std::optional<std::wstring> text)
      : source_(std::move(source)), json_(std::move(json)), text_(std::move(text)) {}

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return giveText(source_, source); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override { return giveText(json_, json); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    // As WebView2 does for a message that was not a string.
    if (!text_) return E_INVALIDARG;
    // An empty string is still a string: it gives S_OK and an empty copy, not the error above.
    return giveText(*text_, text);
  }

 private:
  std::wstring source_;
  std::wstring json_;
  std::optional<std::wstring> text_;
};

// The navigation id also appears in ContentLoadingArgs and NavigationCompletedArgs. A handler uses
// it to tell which events belong to the same navigation, so the creator must pass the same number
// to all three.
class NavigationStartingArgs final
    : public ComObject<ICoreWebView2NavigationStartingEventArgs, IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, std::uint64_t id, bool userInitiated)
      : uri_(std::move(uri)), id_(id), userInitiated_(userInitiated) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return giveText(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    return give(value, userInitiated_ ? TRUE : FALSE);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return give(value, FALSE); }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override {
    // The new object's first reference passes straight to the caller; going through giveRef would
    // add a second that nobody releases. Each call makes a fresh, empty set, so a handler's
    // changes to it are not seen here.
    if (headers == nullptr) return E_POINTER;
    *headers = new RequestHeaders();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return give(cancel, cancel_ ? TRUE : FALSE); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    // BOOL is an int, so any value but zero counts as true, and get_Cancel then gives back exactly
    // TRUE or FALSE.
    cancel_ = cancel != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give(id, id_); }

  // Tells whether the navigation is to be stopped. With several handlers the last put_Cancel
  // decides, so a later FALSE undoes an earlier TRUE.
  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  std::uint64_t id_;
  bool userInitiated_;
  bool cancel_ = false;
};

class ContentLoadingArgs final
    : public ComObject<ICoreWebView2ContentLoadingEventArgs, IID_ICoreWebView2ContentLoadingEventArgs> {
 public:
  explicit ContentLoadingArgs(std::uint64_t id) : id_(id) {}
  // Loading is reported as that of a normal page in every case; a failure shows only in
  // NavigationCompletedArgs.
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override { return give(value, FALSE); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give(id, id_); }

 private:
  std::uint64_t id_;
};

class NavigationCompletedArgs final
    : public ComObject<ICoreWebView2NavigationCompletedEventArgs, IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  // Success and status are stored as given and not checked against each other, so the caller must
  // pass a pair that agrees.
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, std::uint64_t id)
      : success_(success), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override { return give(value, success_ ? TRUE : FALSE); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    return give(status, status_);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give(id, id_); }

 private:
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  std::uint64_t id_;
};

class NewWindowArgs final
    : public ComObject<ICoreWebView2NewWindowRequestedEventArgs, IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool userInitiated) : uri_(std::move(uri)), userInitiated_(userInitiated) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return giveText(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* view) override {
    // Keeps the view alive for as long as these arguments exist. Null takes back a window set
    // earlier.
    newWindow_ = ComPtr<ICoreWebView2>(view);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** view) override { return giveRef(newWindow_.get(), view); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give(handled, handled_ ? TRUE : FALSE); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    return give(value, userInitiated_ ? TRUE : FALSE);
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

  bool handled() const { return handled_; }
  bool hasNewWindow() const { return static_cast<bool>(newWindow_); }

 private:
  std::wstring uri_;
  bool userInitiated_;
  bool handled_ = false;
  ComPtr<ICoreWebView2> newWindow_;
};

// Lists both IIDs because the second interface derives from the first. A handler is given the
// first and has to query for the second to reach the reason and exit code.
class ProcessFailedArgs final
    : public ComObject<ICoreWebView2ProcessFailedEventArgs2, IID_ICoreWebView2ProcessFailedEventArgs,
                       IID_ICoreWebView2ProcessFailedEventArgs2> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}

  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    return give(kind, kind_);
  }
  // Every kind except an unresponsive renderer is reported as a crash, the exit of the browser
  // process included.
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* reason) override {
    return give(reason, unresponsive() ? COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE
                                       : COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
  }
  // The status code is above the range of a signed int, so a handler sees 0xC0000005 as
  // -1073741819.
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* code) override {
    // The reference: always STILL_ACTIVE for an unresponsive renderer.
    return give(code, unresponsive() ? int(STILL_ACTIVE) : int(STATUS_ACCESS_VIOLATION));
  }
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* description) override {
    // Empty text, not null: the caller still gets an allocation to free.
    return giveText(L"", description);
  }
  HRESULT STDMETHODCALLTYPE get_FrameInfosForFailedProcess(ICoreWebView2FrameInfoCollection**) override {
    return E_NOTIMPL;
  }

 private:
  bool unresponsive() const { return kind_ == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE; }
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Describes one key press, never a release. As with ProcessFailedArgs, a handler queries for the
// second interface, here to read or change whether the browser acts on the key.
class KeyArgs final
    : public ComObject<ICoreWebView2AcceleratorKeyPressedEventArgs2, IID_ICoreWebView2AcceleratorKeyPressedEventArgs,
                       IID_ICoreWebView2AcceleratorKeyPressedEventArgs2> {
 public:
  KeyArgs(UINT vk, bool alt, bool browserKey) : vk_(vk), alt_(alt), browserKey_(browserKey) {
    // Looked up once, so that the lParam and the physical status agree. The result depends on the
    // keyboard layout and is 0 for a key without a scan code.
    scan_ = ::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
  }

  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
    // Windows reports keys pressed with Alt as system keys (WM_SYSKEYDOWN), and handlers may tell
    // the two apart.
    return give(kind, alt_ ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN : COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN);
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* vk) override { return give(vk, vk_); }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* lParam) override {
    // Repeat count 1, scan code, extended and context (Alt) bits, as WM_KEYDOWN has them.
    auto bits = 1u | (scan_ & 0xff) << 16 | (extendedKey(vk_) ? 1u << 24 : 0u) | (alt_ ? 1u << 29 : 0u);
    // Alt with the left arrow, scan code 0x4B, gives 1 + 0x4B0000 + 0x1000000 + 0x20000000 =
    // 0x214B0001. Bits 30 and 31 stay clear, meaning that the key was up before and is now going
    // down, so the value also fits a positive INT.
    return give(lParam, static_cast<INT>(bits));
  }
  HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* status) override {
    // The same facts as in the lParam, field by field: repeat count, scan code, extended, Alt
    // held, was down before, is being released.
    return give(status, COREWEBVIEW2_PHYSICAL_KEY_STATUS{1, scan_, extendedKey(vk_) ? TRUE : FALSE,
                                                         alt_ ? TRUE : FALSE, FALSE, FALSE});
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give(handled, handled_ ? TRUE : FALSE); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsBrowserAcceleratorKeyEnabled(BOOL* value) override {
    return give(value, browserKey_ ? TRUE : FALSE);
  }
  HRESULT STDMETHODCALLTYPE put_IsBrowserAcceleratorKeyEnabled(BOOL value) override {
    browserKey_ = value != FALSE;
    return S_OK;
  }

  bool handled() const { return handled_; }
  // Still the constructor's value if no handler changed it.
  bool browserKey() const { return browserKey_; }

 private:
  UINT vk_;
  UINT scan_;
  bool alt_;
  bool browserKey_;
  bool handled_ = false;
};

}  // namespace standin
