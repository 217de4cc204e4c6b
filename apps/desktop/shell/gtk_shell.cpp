/*
 * Shows the page in a GTK window with a WebKit view, and carries messages between the page and the
 * shell core. runShell takes the single-instance lock, runs the startup hook, opens the window and
 * stays in GTK's main loop until the window is destroyed. Page files are answered through a custom
 * scheme, page messages arrive in onMessage, and deliver sends answers and events back. GTK
 * objects belong to the window's thread, so calls from other threads are posted to that loop, and
 * each task checks whether the window it needs still exists.
 */
#include "shell/run_shell.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "orvalent/base/json.hpp"
#include "orvalent/base/paths.hpp"
#include "orvalent/base/text.hpp"
#include "embedded/bridge_script.hpp"
#include "shell/shell_core.hpp"
#include "shell/overlay.hpp"
#include "shell/single_instance.hpp"

namespace orvalent::desktop {

namespace {

// The three names are the keys of the dictionary that deliver passes as arguments; they must
// match.
constexpr const char* deliverBody = "__orvalentDeliver(kind, key, data);";

// Runs fn on the window's thread at its next turn.
void onMainThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // The loop owns the heap copy and frees it through the destroy callback, after the one run.
  // Default priority puts the task ahead of ordinary idle work.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// window_ and view_ are set in open and cleared in onDestroy, both on the window's thread.
// windowClosed_ is atomic because chooseSaveFile reads it from the calling thread.
class GtkShell : public ShellCore {
 public:
  explicit GtkShell(const ShellOptions& o) : ShellCore(o) {}

  // ---- Shell, from any thread ----

  Expected<void> openUrl(const std::string& url) override {
    // Success means that the task was queued. A failure to launch comes later and goes to stderr,
    // not to the caller.
    post([url] {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        // The address holds what the server named its result.
        std::fprintf(stderr, "opening %s: %s\n", displayText(url).c_str(), displayText(err->message).c_str());
        g_error_free(err);
      }
    });
    return {};
  }

  Expected<void> setClipboard(const std::string& text) override {
    // Holding self keeps the shell alive until the task runs, which may be after the window was
    // destroyed; hence the null check.
    post([self = self(), text] {
      if (self->window_ == nullptr) return;
      GtkClipboard* cb = gtk_widget_get_clipboard(self->window_, GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
      // Asks the clipboard manager to keep the text, so that it can outlive the program.
      gtk_clipboard_store(cb);
    });
    return {};
  }

  void showWindow() override {
    post([self = self()] {
      if (self->window_ == nullptr) return;
      // A minimized or hidden window must be restored and shown before it can be brought to the
      // front.
      gtk_window_deiconify(GTK_WINDOW(self->window_));
      gtk_widget_show(self->window_);
      gtk_window_present(GTK_WINDOW(self->window_));
    });
  }

  std::optional<std::filesystem::path> chooseSaveFile(const std::string& title, const std::string& suggestedName,
                                                      const std::vector<FileFilter>& filters) override {
    // Blocks the caller until the person answers, so it must not be called on the window's thread:
    // the dialog task could then never run. The promise is shared because the caller may give up
    // and return while the task still holds it.
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto chosen = answer->get_future();
    post([self = self(), title, suggestedName, filters, answer] {
      answer->set_value(self->askSavePath(title, suggestedName, filters));
    });
    // Once the window is gone its loop runs no more tasks: waiting would never end.
    while (chosen.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (windowClosed_.load()) return std::nullopt;
    }
    return chosen.get();
  }

  // ---- the window, on its own thread ----

  Expected<void> open() {
    // The scheme, message handler and bridge script are all in place before the view loads
    // anything, so the first page already has them.
    WebKitWebContext* context = webkit_web_context_new();
    std::string scheme(pageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkShell::serveFile, this, nullptr);
    // Without this, WebKit would not count the page as a secure context and would hold back the
    // features reserved for one.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The part after "::" must equal the handler name registered below. Connecting first means
    // that no message can arrive unheard.
    g_signal_connect(content, "script-message-received::orvalent", G_CALLBACK(&GtkShell::onMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, "orvalent");
    // Injected at document start, the bridge is there before the page's own scripts run; frames
    // inside the page do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script::find("bridge.js")->data.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // Context and content manager can be set only at construction. The view takes its own
    // references, so ours are dropped right after.
    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                    nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_);
    const auto& bg = options_.background;
    // GDK wants channels from 0 to 1: a value of 51 becomes 0.2.
    GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::decidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::loadChanged), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::webProcessTerminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    GdkGeometry hints{};
    hints.min_width = options_.minWidth;
    hints.min_height = options_.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::onDestroy), this);

    std::string start = scheme + "://app/" + options_.startPage;
    webkit_web_view_load_uri(view, start.c_str());
    gtk_widget_show_all(window_);
    return {};
  }

  void close() {
    // Asks as the close button does, so the window ends through onDestroy and the loop quits
    // there.
    if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
  }

 private:
  // Needs the shell to be owned by a shared_ptr, as runShell makes it.
  std::shared_ptr<GtkShell> self() { return std::static_pointer_cast<GtkShell>(shared_from_this()); }

  std::optional<std::filesystem::path> askSavePath(const std::string& title, const std::string& suggestedName,
                                                   const std::vector<FileFilter>& filters) {
    if (window_ == nullptr) return std::nullopt;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      gtk_file_filter_add_pattern(filter, f.pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    std::optional<std::filesystem::path> path;
    // Runs a nested main loop, so posted tasks and page events go on being handled while the
    // dialog is open. Cancelling leaves path empty.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        // GLib's file names are in the file system's encoding, UTF-8 on the systems we run on.
        path = pathFromUtf8(name);
        g_free(name);
      }
    }
    // Unlike a top-level window, a native dialog belongs to its creator and must be released here.
    g_object_unref(dialog);
    return path;
  }

  bool post(std::function<void()> fn) override {
    onMainThread(std::move(fn));
    return true;
  }

  bool hasView() const override { return view_ != nullptr; }

  void deliver(const Outgoing& m) override {
    // GVariant strings must be valid UTF-8; a message whose key is not gets dropped.
    if (!g_utf8_validate(m.key.data(), static_cast<gssize>(m.key.size()), nullptr)) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string(m.kindName()));
    g_variant_builder_add(&b, "{sv}", "key", g_variant_new_string(m.key.c_str()));
    g_variant_builder_add(&b, "{sv}", "data", g_variant_new_string(m.data.c_str()));
    // The values travel as arguments, not as script text, so quotes or line breaks in them need no
    // escaping. The call consumes the floating variant that the builder returns.
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view_), deliverBody, -1, g_variant_builder_end(&b),
                                                   nullptr, nullptr, nullptr, &GtkShell::delivered, nullptr);
  }

  static void delivered(GObject* view, GAsyncResult* result, gpointer) {
    GError* err = nullptr;
    // The finish call is needed to collect the result and the error; both are released unused, so
    // a script error in the page passes silently.
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
    if (v != nullptr) g_object_unref(v);
    if (err != nullptr) g_error_free(err);
  }

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* js, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(js);
    // Messages that are not strings are ignored. raw is valid only until pageMessage returns.
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    self->pageMessage(raw);
    g_free(raw);
  }

  // The page's process died (a crash, or the system took its memory): the
  // window would stay blank and calls unanswered. A new page asks for the
  // state of a run that goes on.
  static void webProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Told even when no reload follows, since the old document is gone either way. restarts_ keeps
    // a page that dies again and again from being reloaded without end.
    self->documentStarted();
    if (!self->restarts_.allow()) {
      std::fprintf(stderr, "the page's process ended again (%d); not reloading it\n", static_cast<int>(reason));
      return;
    }
    std::fprintf(stderr, "the page's process ended (%d); reloading the page\n", static_cast<int>(reason));
    webkit_web_view_reload(view);
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Commit is the moment the new document replaces the old one; earlier load events still belong
    // to the old page.
    if (event == WEBKIT_LOAD_COMMITTED) self->documentStarted();
  }

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
    // FALSE leaves the decision to WebKit; TRUE says that it was made here. Requests for new
    // windows are refused, and navigation stays within the page's own scheme.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    const char* uri = webkit_uri_request_get_uri(req);
    // With the colon included, a longer scheme that merely begins the same does not match. The
    // comparison ignores case, as schemes do.
    std::string prefix = std::string(pageScheme) + ":";
    if (uri != nullptr && g_ascii_strncasecmp(uri, prefix.c_str(), prefix.size()) == 0) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void serveFile(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* rawPath = webkit_uri_scheme_request_get_path(request);
    // "/img/a%20b.png" becomes "img/a b.png". A malformed escape gives null, which ends as an
    // empty name and so as the start page.
    gchar* unescaped = g_uri_unescape_string(rawPath != nullptr ? rawPath : "", nullptr);
    std::string name = unescaped != nullptr ? unescaped : "";
    g_free(unescaped);
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) name = self->options_.startPage;

    auto file = self->options_.open(name);
    std::string_view body = file ? *file : std::string_view(file.error().message());
    GInputStream* stream;
    if (file) {
      // The page files are compiled in and live as long as the program.
      stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    } else {
      // The error text belongs to a local, but WebKit may read the stream after this function
      // returns, so the stream gets its own copy and frees it.
      stream = g_memory_input_stream_new_from_data(g_strndup(body.data(), body.size()),
                                                   static_cast<gssize>(body.size()), g_free);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    std::string type(file ? contentTypeFor(name) : "text/plain; charset=utf-8");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, file ? 200 : 404, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy(pagePolicy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Set first, so that a thread waiting in chooseSaveFile can give up. With the pointers null,
    // tasks still queued find no window and do nothing.
    self->windowClosed_.store(true);
    self->windowGone();
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
  }

  GtkWidget* window_ = nullptr;
  std::atomic<bool> windowClosed_{false};  // set on the window's thread as it is destroyed
  GtkWidget* view_ = nullptr;
  RestartBudget restarts_;
};

}  // namespace

Expected<ShellExit> runShell(const ShellOptions& options) {
  Handover self{options.args, options.workingDir};
  std::unique_ptr<InstanceLock> lock;
  if (auto acquired = InstanceLock::acquire(options.instanceId, self)) {
    // Success with a null lock means that a running instance took our arguments. This comes before
    // GTK starts, so such a launch needs no display.
    if (*acquired == nullptr) return ShellExit::handedOver;
    lock = std::move(*acquired);
  } else {
    // Without the lock the program still works, only later launches open windows of their own.
    std::fprintf(stderr, "single instance: %s\n", acquired.error().message().c_str());
  }

  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

  auto shell = std::make_shared<GtkShell>(options);
  // Startup comes before open, so the bound object is ready when the page makes its first call.
  // Handovers are served after open, when there is a window to show.
  if (options.startup) options.startup(shell);
  ORV_TRY(shell->open());
  if (lock) lock->serve([shell](const Handover& h) { return shell->receiveHandover(h); });

  // Closing from outside (a logout, kill) goes the same way as the close button.
  auto closeWindow = [](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->close();
    // Keeps the source installed, so the removals after the loop still find it.
    return G_SOURCE_CONTINUE;
  };
  // GLib runs this callback from the main loop, not inside the signal handler, so it may call GTK.
  // The raw pointer holds because both sources are removed while shell is still in scope.
  guint term = g_unix_signal_add(SIGTERM, closeWindow, shell.get());
  guint intr = g_unix_signal_add(SIGINT, closeWindow, shell.get());

  gtk_main();

  g_source_remove(term);
  g_source_remove(intr);
  // The hook runs while the shell is still whole, so what it cancels can still report; the core is
  // finished next, and the instance lock stops last.
  if (options.shutdown) options.shutdown();
  shell->finishCore();
  if (lock) lock->stop();
  return ShellExit::closed;
}

}  // namespace orvalent::desktop
