#pragma once
// One web view of the stand-in: what its controller, its ICoreWebView2 and
// its settings share, and what the driver's commands do to it.
#include <memory>

#include "common.hpp"

namespace standin {

class Controller;
class WebView;
class Settings;

struct EnvironmentState {
  bool dead = false;  // its browser process has exited
};

struct SettingsValues {
  bool scriptEnabled = true;
  bool webMessageEnabled = true;
  bool defaultScriptDialogsEnabled = true;
  bool statusBarEnabled = true;
  bool devToolsEnabled = true;
  bool defaultContextMenusEnabled = true;
  bool hostObjectsAllowed = true;
  bool zoomControlEnabled = true;
  bool builtInErrorPageEnabled = true;
  bool browserAcceleratorKeysEnabled = true;
  std::wstring userAgent;
};

struct Script {
  std::wstring id;
  std::string text;
  bool inEffect = false;  // its completion has been delivered
};

struct ResourceFilter {
  std::wstring uri;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
};

// The driver's commands are methods here; all run on the UI thread.
class View : public std::enable_shared_from_this<View> {
 public:
  View(std::shared_ptr<EnvironmentState> environment, HWND parent, HWND window);
  ~View();

  bool alive() const { return !dead && !closed; }

  // Navigate and Reload: the scripts in effect now reach the new document,
  // which begins later, on the UI thread.
  void navigate(std::wstring uri);
  // Closes the view for good and tells the driver.
  void close();

  void fetch(const Json& command, Json& response);
  bool contentLoading(std::uint64_t doc);
  bool message(const Json& command);
  bool navigationCompleted(std::uint64_t doc);
  bool processFailed(const std::string& kind);
  bool key(const Json& command, Json& result);
  bool newWindow(const Json& command, Json& result);
  bool pageNavigate(const Json& command, Json& result);

  std::shared_ptr<EnvironmentState> environment;
  HWND parent;
  HWND window;  // the view's own child window in parent; null once destroyed
  bool dead = false;
  bool closed = false;

  RECT bounds{};
  bool visible = true;
  double zoomFactor = 1.0;
  COREWEBVIEW2_COLOR background{255, 255, 255, 255};
  int focusCount = 0;

  // Senders of events, not owned: the controller owns the view's ICoreWebView2.
  Controller* controller = nullptr;
  WebView* webview = nullptr;
  Settings* settings = nullptr;  // owned, one per view
  std::shared_ptr<SettingsValues> values;

  std::wstring url;           // the current document's, kept when its renderer exits
  std::uint64_t document = 0; // the current document, 0 for none
  std::uint64_t navigationId = 0;
  std::vector<Script> scripts;
  int lastScript = 0;
  std::vector<ResourceFilter> filters;

  EventList<ICoreWebView2NavigationStartingEventHandler> navigationStarting;
  EventList<ICoreWebView2ContentLoadingEventHandler> contentLoadingHandlers;
  EventList<ICoreWebView2SourceChangedEventHandler> sourceChanged;
  EventList<ICoreWebView2HistoryChangedEventHandler> historyChanged;
  EventList<ICoreWebView2NavigationCompletedEventHandler> navigationCompletedHandlers;
  EventList<ICoreWebView2NavigationStartingEventHandler> frameNavigationStarting;
  EventList<ICoreWebView2NavigationCompletedEventHandler> frameNavigationCompleted;
  EventList<ICoreWebView2ScriptDialogOpeningEventHandler> scriptDialogOpening;
  EventList<ICoreWebView2PermissionRequestedEventHandler> permissionRequested;
  EventList<ICoreWebView2ProcessFailedEventHandler> processFailedHandlers;
  EventList<ICoreWebView2WebMessageReceivedEventHandler> webMessageReceived;
  EventList<ICoreWebView2NewWindowRequestedEventHandler> newWindowRequested;
  EventList<ICoreWebView2DocumentTitleChangedEventHandler> documentTitleChanged;
  EventList<ICoreWebView2ContainsFullScreenElementChangedEventHandler> containsFullScreenElementChanged;
  EventList<ICoreWebView2WebResourceRequestedEventHandler> webResourceRequested;
  EventList<ICoreWebView2WindowCloseRequestedEventHandler> windowCloseRequested;

  EventList<ICoreWebView2ZoomFactorChangedEventHandler> zoomFactorChanged;
  EventList<ICoreWebView2MoveFocusRequestedEventHandler> moveFocusRequested;
  EventList<ICoreWebView2FocusChangedEventHandler> gotFocus;
  EventList<ICoreWebView2FocusChangedEventHandler> lostFocus;
  EventList<ICoreWebView2AcceleratorKeyPressedEventHandler> acceleratorKeyPressed;

 private:
  Json scriptsInEffect() const;
  // NavigationStarting, then the new document unless a handler cancelled it.
  bool beginDocument(const std::wstring& uri, const Json& scriptTexts, bool userInitiated);
  void releaseHandlers();
  void destroyWindow();
  void detach();
};

// A new environment, its one reference the caller's.
ICoreWebView2Environment* makeEnvironment();

}  // namespace standin
