#pragma once
// What every part of the stand-in web-view runtime shares: text crossings,
// COM reference counting and event registrations.
#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "WebView2.h"

namespace standin {

using Json = nlohmann::json;

// What a view answers once its browser has exited or it was closed.
inline const HRESULT invalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// What the loader answers when no runtime is installed.
inline const HRESULT noRuntime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
// The runtime the stand-in claims to be.
inline constexpr const wchar_t* browserVersion = L"131.0.2903.40";

inline std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

inline std::string narrow(const std::wstring& text) { return narrow(text.c_str()); }

inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A caller's optional text as the log shows it.
inline Json textOrNull(const wchar_t* text) { return text == nullptr ? Json(nullptr) : Json(narrow(text)); }

// A copy the caller frees with CoTaskMemFree, as WebView2 hands out text.
inline LPWSTR coTaskText(std::wstring_view text) {
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return out;
}

inline HRESULT giveText(std::wstring_view text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = coTaskText(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// An out parameter, as COM methods fill them.
template <typename T, typename V>
HRESULT give(T* out, V value) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

// An interface out parameter, with the reference the caller will release.
template <typename I, typename T>
HRESULT giveRef(T* object, I** out) {
  if (out == nullptr) return E_POINTER;
  *out = object;
  if (object != nullptr) object->AddRef();
  return S_OK;
}

// HRESULTs travel as signed 32-bit numbers; unsigned ones are taken too.
inline HRESULT hresultOf(const Json& value) {
  return static_cast<HRESULT>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
}

inline Json hresultJson(HRESULT hr) { return static_cast<std::int32_t>(hr); }

// One counted reference.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller owns.
  static ComPtr adopt(T* p) {
    ComPtr out;
    out.p_ = p;
    return out;
  }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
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

// A COM object implementing one interface chain: Interface and the
// interfaces it derives from, named by their IIDs.
template <typename Interface, const IID&... Iids>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || (IsEqualIID(riid, Iids) || ...)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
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

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

inline std::int64_t nextToken() {
  static std::int64_t last = 0;
  return ++last;
}

// The handlers of one event. A handler removed while the event is being
// raised is not called any more.
template <typename Handler>
class EventList {
 public:
  EventList() = default;
  EventList(const EventList&) = delete;
  EventList& operator=(const EventList&) = delete;
  ~EventList() { clear(); }

  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    token->value = nextToken();
    entries_.push_back({token->value, ComPtr<Handler>(handler)});
    return S_OK;
  }
  void remove(EventRegistrationToken token) {
    std::erase_if(entries_, [&](const Entry& e) { return e.token == token.value; });
  }
  bool empty() const { return entries_.empty(); }
  void clear() {
    auto gone = std::move(entries_);
    entries_.clear();
  }
  template <typename Sender, typename Args>
  void raise(Sender* sender, Args* args) {
    auto now = entries_;  // handlers may add or remove handlers
    for (auto& e : now) {
      bool registered = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.token == e.token; });
      if (registered) e.handler->Invoke(sender, args);
    }
  }

 private:
  struct Entry {
    std::int64_t token;
    ComPtr<Handler> handler;
  };
  std::vector<Entry> entries_;
};

}  // namespace standin
