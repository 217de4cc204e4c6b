// A stand-in for WebView2Loader.dll, for tests only: it never ships.
//
// A test puts it beside a copy of orvalent-desktop.exe, which then loads it
// instead of Microsoft's loader. It implements the WebView2 interfaces the
// shell uses (environment, controller, the view, its settings, web resource
// requests and responses, event arguments), as the WebView2 reference
// describes them where the shell depends on it, and no page is rendered: a
// test driver on the other end of a loopback TCP connection plays the page.
// Methods it does not do answer E_NOTIMPL.
//
// Connection: ORVALENT_STANDIN=127.0.0.1:<port>. At the first call of either
// export the stand-in connects, says hello and waits up to 10 s for setup;
// without the variable or a driver it is a machine without the runtime.
// Messages are JSON objects, one per line, each with "op"; HRESULTs are
// signed 32-bit numbers.
//
// To the driver:
//   hello {pid}
//   call {name: "<Iface>.<Method>" | "Event.<Name>", args: [...]}
//       every call of the program in order, and events raised with their outcome
//   navigate {doc, url, scripts}   a new document (numbered from 1 for the life
//       of the process) after NavigationStarting was not cancelled; scripts: the
//       document-created scripts whose completion had been delivered when the
//       navigation began
//   response {req, status, reason, headers, body (base64)}   answer to fetch;
//       status 0 when no filter matched or no handler gave a response
//   post {doc, text}               PostWebMessageAsString to the current document
//   ack {seq, ...}                 answer to a command with seq, after its handlers ran
//   gone {reason: browserExited | closed}
//   error {message}                a command the stand-in could not read
//
// From the driver:
//   setup {runtime, environmentResults, controllerResults, controllerDelayMs, scriptDelayMs}
//       the n-th creation completes with the n-th HRESULT (S_OK past the list);
//       a controller whose parent window is destroyed before its completion
//       completes with E_ABORT inside that destruction, as WebView2 does;
//       script completions always come through the message loop
//   fetch {req, doc, url, method, headers?, context?}   raises WebResourceRequested
//   contentLoading {doc}, navigationCompleted {doc}, message {doc, text | json}
//   processFailed {kind: browserExited | renderExited | renderUnresponsive}
//       after browserExited the view and its environment answer
//       HRESULT_FROM_WIN32(ERROR_INVALID_STATE) and say no more; after
//       renderExited the document is gone until Reload or Navigate
//   key {key, ctrl, shift?, alt?}  AcceleratorKeyPressed; unhandled F5 or Ctrl+R
//       reload when browser accelerator keys are enabled; ack {reloaded, handled}
//   pageNavigate {doc, url}        the page navigates itself (a link): NavigationStarting
//                                  at once; ack {cancelled, doc}
//   newWindow {doc, url}           NewWindowRequested; ack {handled, newWindow}
//   window {action: close | minimize | restore | move | activate}   on the parent
//   state                          ack {view, visible, bounds, parentClient,
//                                  parentIconic, acceleratorKeys, focusCount, documents}
//
// Every command runs on the thread that created the environment, through a
// hidden window and the program's own message loop, never inside the
// program's own calls. As in WebView2, callbacks come one at a time (one that
// runs a message loop of its own holds back the rest), and a call from
// another thread fails with RPC_E_WRONG_THREAD, logged as "Error.WrongThread".
// A driver that goes away leaves the program running without a word more.
#include "runtime.hpp"
#include "view.hpp"

using standin::Json;
using standin::Runtime;

namespace {

using EnvironmentHandler = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

// "1.2.3.4" against "1.2.10": number by number.
int compareVersions(std::wstring_view a, std::wstring_view b) {
  auto next = [](std::wstring_view& s) {
    unsigned long long n = 0;
    while (!s.empty() && s.front() != L'.') {
      if (s.front() >= L'0' && s.front() <= L'9') n = n * 10 + (s.front() - L'0');
      s.remove_prefix(1);
    }
    if (!s.empty()) s.remove_prefix(1);
    return n;
  };
  while (!a.empty() || !b.empty()) {
    auto x = next(a);
    auto y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

STDAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                ICoreWebView2EnvironmentOptions*, EnvironmentHandler* handler) {
  auto& rt = Runtime::get();
  if (!rt.connect()) return standin::noRuntime;
  rt.log("Loader.CreateCoreWebView2EnvironmentWithOptions",
         Json::array({standin::textOrNull(browserExecutableFolder), standin::textOrNull(userDataFolder)}));
  if (!rt.setup().runtime) return standin::noRuntime;
  if (handler == nullptr) return E_POINTER;
  rt.startDispatch();
  HRESULT result = rt.nextEnvironmentResult();
  standin::ComPtr<EnvironmentHandler> done(handler);
  rt.post([done, result] {
    auto environment = standin::ComPtr<ICoreWebView2Environment>::adopt(
        SUCCEEDED(result) ? standin::makeEnvironment() : nullptr);
    Runtime::get().log("Event.EnvironmentCompleted", Json::array({standin::hresultJson(result)}));
    done->Invoke(result, environment.get());
  });
  return S_OK;
}

STDAPI CreateCoreWebView2Environment(EnvironmentHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* versionInfo) {
  if (versionInfo == nullptr) return E_POINTER;
  *versionInfo = nullptr;
  auto& rt = Runtime::get();
  if (!rt.connect()) return standin::noRuntime;
  rt.log("Loader.GetAvailableCoreWebView2BrowserVersionString");
  if (!rt.setup().runtime) return standin::noRuntime;
  return standin::giveText(standin::browserVersion, versionInfo);
}

STDAPI CompareBrowserVersions(PCWSTR version1, PCWSTR version2, int* result) {
  if (version1 == nullptr || version2 == nullptr || result == nullptr) return E_INVALIDARG;
  *result = compareVersions(version1, version2);
  return S_OK;
}
