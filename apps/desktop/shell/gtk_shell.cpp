#include "shell/gtk_shell.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "orvalent/base/json.hpp"
#include "orvalent/base/text.hpp"
#include "shell/overlay.hpp"
#include "shell/single_instance.hpp"

namespace orvalent::desktop {

namespace {

// Injected before any page script: window.orvalent for the page, and the
// function through which the shell hands over replies and events. Values
// arrive as JSON text in arguments, never as script source.
constexpr const char* bridgeScript = R"js((function () {
  'use strict';
  const channel = window.webkit.messageHandlers.orvalent;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const pending = new Map();
  const handlers = new Map();
  let nextID = 1;
  let announced = false;

  function call(method, ...args) {
    return new Promise((resolve, reject) => {
      const id = nextID++;
      pending.set(id, { resolve, reject });
      try {
        post({ id, method: String(method), args });
      } catch (err) {
        pending.delete(id);
        reject(err);
      }
    });
  }

  function on(name, handler) {
    if (typeof handler !== 'function') return;
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
  }

  function ready() {
    if (announced) return;
    announced = true;
    post({ ready: true });
  }

  function deliver(kind, key, data) {
    const value = JSON.parse(data);
    if (kind === 'resolve' || kind === 'reject') {
      const id = Number(key);
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (kind === 'resolve') p.resolve(value);
      else p.reject(new Error(String(value)));
      return;
    }
    for (const handler of handlers.get(key) || []) {
      try {
        handler(value);
      } catch (err) {
        console.error(err);
      }
    }
  }

  Object.defineProperty(window, 'orvalent', { value: Object.freeze({ call, on, ready }) });
  Object.defineProperty(window, '__orvalentDeliver', { value: deliver });
})();)js";

constexpr const char* deliverBody = "__orvalentDeliver(kind, key, data);";

// Runs fn on the window's thread at its next turn.
void onMainThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A few threads for the page's calls, so a slow one (the history) never
// holds up the window or the other calls; a bounded queue behind them, so a
// page cannot make threads without end.
class CallPool {
 public:
  static constexpr std::size_t threads = 4;
  static constexpr std::size_t maxQueued = 64;

  CallPool() {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~CallPool() { joinAll(); }

  // False when the queue is full or the pool is closed: the call is refused.
  bool run(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= maxQueued) return false;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return true;
  }

  // Runs what is queued, then ends the threads.
  void joinAll() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

struct Outgoing {
  bool reply = false;
  std::string key;  // event name or call id
  bool ok = true;
  std::string data;  // JSON text
  std::uint64_t generation = 0;
};

class GtkShell : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(const ShellOptions& o) : options_(o) {}

  // ---- Shell, from any thread ----

  void emit(std::string name, Json payload) override {
    auto text = encodeJSON(payload);
    if (!text) return;  // a figure that is not finite: nothing sensible to show
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      events_.push_back(Outgoing{false, std::move(name), true, std::move(*text), 0});
    }
    scheduleFlush();
  }

  Expected<void> openURL(const std::string& url) override {
    auto self = shared_from_this();
    onMainThread([self, url] {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::fprintf(stderr, "opening %s: %s\n", url.c_str(), err->message);
        g_error_free(err);
      }
    });
    return {};
  }

  Expected<void> setClipboard(const std::string& text) override {
    auto self = shared_from_this();
    onMainThread([self, text] {
      if (self->window_ == nullptr) return;
      GtkClipboard* cb = gtk_widget_get_clipboard(self->window_, GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
      gtk_clipboard_store(cb);
    });
    return {};
  }

  void showWindow() override {
    auto self = shared_from_this();
    onMainThread([self] {
      if (self->window_ == nullptr) return;
      gtk_window_deiconify(GTK_WINDOW(self->window_));
      gtk_widget_show(self->window_);
      gtk_window_present(GTK_WINDOW(self->window_));
    });
  }

  // ---- the window, on its own thread ----

  Expected<void> open() {
    WebKitWebContext* context = webkit_web_context_new();
    std::string scheme(PageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkShell::serveFile, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::orvalent", G_CALLBACK(&GtkShell::onMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, "orvalent");
    WebKitUserScript* script =
        webkit_user_script_new(bridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                    nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_);
    const auto& bg = options_.background;
    GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::decidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::loadChanged), this);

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
    if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
  }

  // After the window is gone: nothing more reaches the page, and a later
  // launch waiting for the window is let go.
  void finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      events_.clear();
      replies_.clear();
    }
    handoverCv_.notify_all();
    calls_.joinAll();
  }

  // Called on the instance lock's thread for each later launch; returns once
  // the window has taken it, or has closed.
  void receiveHandover(const Handover& h) {
    auto done = std::make_shared<bool>(false);
    auto self = shared_from_this();
    onMainThread([self, h, done] {
      if (self->window_ != nullptr && self->options_.secondInstance) self->options_.secondInstance(h);
      {
        std::lock_guard lock(self->mu_);
        *done = true;
      }
      self->handoverCv_.notify_all();
    });
    std::unique_lock lock(mu_);
    handoverCv_.wait(lock, [&] { return *done || closed_; });
  }

 private:
  void scheduleFlush() {
    {
      std::lock_guard lock(mu_);
      if (flushScheduled_ || closed_) return;
      flushScheduled_ = true;
    }
    auto self = shared_from_this();
    onMainThread([self] { self->flush(); });
  }

  void flush() {
    std::deque<Outgoing> out;
    std::uint64_t generation;
    {
      std::lock_guard lock(mu_);
      flushScheduled_ = false;
      out.swap(replies_);
      if (ready_) {
        for (auto& e : events_) out.push_back(std::move(e));
        events_.clear();
      }
      generation = generation_;
    }
    if (view_ == nullptr) return;
    for (const auto& m : out) {
      if (m.reply && m.generation != generation) continue;  // asked by a page that is gone
      if (!g_utf8_validate(m.key.data(), static_cast<gssize>(m.key.size()), nullptr)) continue;
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      const char* kind = !m.reply ? "event" : m.ok ? "resolve" : "reject";
      g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string(kind));
      g_variant_builder_add(&b, "{sv}", "key", g_variant_new_string(m.key.c_str()));
      g_variant_builder_add(&b, "{sv}", "data", g_variant_new_string(m.data.c_str()));
      webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view_), deliverBody, -1,
                                                     g_variant_builder_end(&b), nullptr, nullptr, nullptr,
                                                     &GtkShell::delivered, nullptr);
    }
  }

  static void delivered(GObject* view, GAsyncResult* result, gpointer) {
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
    if (v != nullptr) g_object_unref(v);
    if (err != nullptr) g_error_free(err);
  }

  void reply(std::uint64_t generation, std::string id, Expected<Json> result) {
    Outgoing m{true, std::move(id), true, {}, generation};
    if (result) {
      if (auto text = encodeJSON(*result)) {
        m.data = std::move(*text);
      } else {
        m.ok = false;
        m.data = Json(text.error().message()).dump(-1, ' ', false, Json::error_handler_t::replace);
      }
    } else {
      m.ok = false;
      m.data = Json(result.error().message()).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      replies_.push_back(std::move(m));
    }
    scheduleFlush();
  }

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* js, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(js);
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    auto msg = parseJSON(raw);
    g_free(raw);
    if (!msg || !msg->is_object()) return;
    if (msg->contains("ready")) {
      {
        std::lock_guard lock(self->mu_);
        self->ready_ = true;
      }
      self->scheduleFlush();
      return;
    }
    const Json* id = findKey(*msg, "id");
    const Json* method = findKey(*msg, "method");
    if (id == nullptr || !id->is_number_integer() || method == nullptr || !method->is_string()) return;
    const Json* args = findKey(*msg, "args");
    std::uint64_t generation;
    {
      std::lock_guard lock(self->mu_);
      generation = self->generation_;
    }
    auto shell = self->shared_from_this();
    std::string key = id->dump();
    bool queued = self->calls_.run([shell, generation, key, name = method->get<std::string>(),
                                    list = args != nullptr ? *args : Json::array()] {
      shell->reply(generation, key, shell->options_.bound->call(name, list));
    });
    if (!queued) self->reply(generation, key, fail("too many calls at once"));
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: its bridge announces itself again, and answers meant for
    // the old one are dropped.
    std::lock_guard lock(self->mu_);
    self->ready_ = false;
    ++self->generation_;
  }

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    const char* uri = webkit_uri_request_get_uri(req);
    std::string prefix = std::string(PageScheme) + ":";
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
      stream = g_memory_input_stream_new_from_data(g_strndup(body.data(), body.size()),
                                                   static_cast<gssize>(body.size()), g_free);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    std::string type(file ? contentTypeFor(name) : "text/plain; charset=utf-8");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, file ? 200 : 404, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy(PagePolicy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
  }

  const ShellOptions options_;  // a copy: later launches and events may outlive the caller's
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  CallPool calls_;

  std::mutex mu_;
  std::condition_variable handoverCv_;
  bool closed_ = false;
  bool ready_ = false;
  bool flushScheduled_ = false;
  std::uint64_t generation_ = 0;
  std::deque<Outgoing> events_;
  std::deque<Outgoing> replies_;
};

}  // namespace

Expected<ShellExit> runShell(const ShellOptions& options) {
  Handover self{options.args, options.workingDir};
  std::unique_ptr<InstanceLock> lock;
  if (auto acquired = InstanceLock::acquire(options.instanceID, self)) {
    if (*acquired == nullptr) return ShellExit::handedOver;
    lock = std::move(*acquired);
  } else {
    // Without the lock the program still works, only later launches open windows of their own.
    std::fprintf(stderr, "single instance: %s\n", acquired.error().message().c_str());
  }

  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

  auto shell = std::make_shared<GtkShell>(options);
  if (options.startup) options.startup(shell);
  if (auto ok = shell->open(); !ok) return std::unexpected(ok.error());
  if (lock) lock->serve([shell](const Handover& h) { shell->receiveHandover(h); });

  // Closing from outside (a logout, kill) goes the same way as the close button.
  auto closeWindow = [](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->close();
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add(SIGTERM, closeWindow, shell.get());
  guint intr = g_unix_signal_add(SIGINT, closeWindow, shell.get());

  gtk_main();

  g_source_remove(term);
  g_source_remove(intr);
  if (options.shutdown) options.shutdown();
  shell->finish();
  if (lock) lock->stop();
  return ShellExit::closed;
}

}  // namespace orvalent::desktop
