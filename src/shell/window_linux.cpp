// The window on GTK 3 and WebKitGTK 4.1: one top-level window with a
// client-side header bar in the frame colours of the theme, and a web view
// showing the page from the program's own resources through the app:// scheme.
// Page calls run on threads of their own; everything that touches GTK runs on
// the UI thread, reached through one ordered queue.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "base/context.h"
#include "base/timer.h"
#include "platform/desktop.h"
#include "platform/dirs.h"
#include "platform/environment.h"
#include "shell/bridge.h"
#include "shell/instance.h"
#include "shell/system_theme.h"
#include "shell/tooltip_guard.h"
#include "shell/window.h"

extern "C" GResource* solvane_page_get_resource(void);

namespace solvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstanceID = "solvane-downloader-5f3c9a1e";
constexpr const char* kPageURL = "app://page/index.html";
constexpr const char* kResourceRoot = "/solvane/page";
constexpr int kWidth = 1180;
constexpr int kHeight = 800;
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 640;
// The render node WebKit is given: a name under /dev/dri that no device has
// (only root makes entries there), so the web process is given no GPU.
constexpr const char* kNoRenderDevice = "/dev/dri/none";
// Answers at least this long give their memory back as soon as they are sent.
constexpr size_t kLargeAnswer = size_t{1} << 20;

// ---- frame colours -------------------------------------------------------

struct Rgb {
  int r, g, b;
};
struct FrameColours {
  Rgb bar, text, border;
};
// Active and inactive window, per theme.
constexpr FrameColours kDarkActive{{12, 12, 17}, {232, 232, 240}, {34, 34, 46}};
constexpr FrameColours kDarkInactive{{12, 12, 17}, {140, 140, 155}, {28, 28, 36}};
constexpr FrameColours kLightActive{{247, 247, 251}, {22, 22, 30}, {220, 220, 230}};
constexpr FrameColours kLightInactive{{247, 247, 251}, {120, 120, 135}, {230, 230, 238}};

std::string css(Rgb c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The header bar, its title and the window's edge for one theme class; the
// :backdrop state is the inactive window.
std::string frameRules(const char* cls, const FrameColours& on, const FrameColours& off) {
  const std::string w = std::string("window.") + cls;
  std::string out;
  out += w + " headerbar, " + w + " headerbar:backdrop { background: " + css(on.bar) +
         "; background-image: none; box-shadow: none; border-width: 0 0 1px 0; border-style: solid; }\n";
  out += w + " headerbar { border-color: " + css(on.border) + "; color: " + css(on.text) + "; }\n";
  out += w + ":backdrop headerbar { border-color: " + css(off.border) + "; color: " + css(off.text) + "; }\n";
  out += w + " headerbar .title { color: " + css(on.text) + "; }\n";
  out += w + ":backdrop headerbar .title { color: " + css(off.text) + "; }\n";
  out += w + " headerbar button { color: " + css(on.text) +
         "; background: none; border: none; box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; }\n";
  out += w + " headerbar button:hover { background: alpha(" + css(on.text) + ", 0.12); }\n";
  out += w + ":backdrop headerbar button { color: " + css(off.text) + "; }\n";
  out += w + " decoration { border: 1px solid " + css(on.border) + "; }\n";
  out += w + ":backdrop decoration { border: 1px solid " + css(off.border) + "; }\n";
  out += w + " { background: rgb(10,10,14); }\n";
  return out;
}

std::string frameCss() {
  return frameRules("solvane-dark", kDarkActive, kDarkInactive) +
         frameRules("solvane-light", kLightActive, kLightInactive);
}

// ---- page resources ------------------------------------------------------

const char* contentTypeFor(const std::string& path) {
  auto ends = [&](const char* ext) {
    const size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".md")) return "text/markdown; charset=utf-8";
  if (ends(".json")) return "application/json; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// ---- the UI thread's queue -----------------------------------------------

// Work for the UI thread, run in the order it was posted. After Close nothing
// runs any more and every waiter is released.
class UiQueue {
 public:
  explicit UiQueue(std::thread::id ui) : ui_(ui) {}

  bool OnUiThread() const { return std::this_thread::get_id() == ui_; }

  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    q_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, this, nullptr);
    }
  }

  // Runs fn on the UI thread and waits for its answer; an error when the
  // window is gone before it ran.
  template <class T>
  Result<T> Invoke(std::function<Result<T>()> fn) {
    if (OnUiThread()) return fn();
    struct Waiter {
      bool done = false;
      std::optional<Result<T>> value;
    };
    auto w = std::make_shared<Waiter>();
    Post([this, w, fn = std::move(fn)] {
      auto v = fn();
      std::lock_guard lock(mu_);
      w->value = std::move(v);
      w->done = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return w->done || closed_; });
    if (!w->done) return Fail("the window has closed");
    return std::move(*w->value);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    q_.clear();
    cv_.notify_all();
  }

 private:
  static gboolean drain(gpointer data) {
    auto* self = static_cast<UiQueue*>(data);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(self->mu_);
      self->scheduled_ = false;
      if (self->closed_) return G_SOURCE_REMOVE;
      work.swap(self->q_);
    }
    for (auto& fn : work) fn();
    return G_SOURCE_REMOVE;
  }

  const std::thread::id ui_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// ---- the window ------------------------------------------------------------

class GtkShell final : public app::Shell {
 public:
  GtkShell(app::App& app, bool automation)
      : app_(app), automation_(automation), ui_(std::this_thread::get_id()) {}

  Status Build();
  void Start() {
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, kPageURL);
  }
  void RunLoop() { gtk_main(); }
  // After the loop: nothing reaches GTK any more, page calls still running
  // are ended and waited for until `until`; true when none is left.
  bool Finish(const Context& until);
  // Waits for the page calls still running, however long they take.
  void WaitCalls();
  bool PageFailed() const { return pageFailed_; }
  bool EverLoaded() const { return everLoaded_; }

  // ---- app::Shell ----
  void Emit(std::string_view name, std::string payload) override {
    post([this, name = std::string(name), script = EventScript(name, payload)] { deliver(name, script); });
  }
  void SetTitle(const std::string& title) override {
    post([this, title] {
      gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
      gtk_header_bar_set_title(GTK_HEADER_BAR(header_), title.c_str());
    });
  }
  void SetTheme(app::Theme theme) override {
    post([this, theme] {
      theme_ = theme;
      paintFrame();
    });
  }
  void Show() override {
    post([this] {
      GtkWindow* w = GTK_WINDOW(window_);
      gtk_window_deiconify(w);
      gtk_widget_show(window_);
      // Above everything for a moment brings it to the front.
      gtk_window_set_keep_above(w, TRUE);
      gtk_window_set_keep_above(w, FALSE);
      gtk_window_present(w);
      if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
    });
  }
  void Quit() override {
    post([this] { gtk_window_close(GTK_WINDOW(window_)); });
  }
  Result<bool> AskYesNo(const std::string& title, const std::string& message) override;
  Result<std::string> ChooseFolder(const std::string& title, const fs::path& start) override;
  Result<std::string> ClipboardText() override;
  Status OpenURL(const std::string& url) override { return platform::OpenURL(url); }
  Status OpenPath(const fs::path& path) override { return platform::OpenPath(path); }
  void RevealPath(const fs::path& path) override { platform::RevealPath(path); }

 private:
  void post(std::function<void()> fn) {
    if (auto q = queue_) q->Post(std::move(fn));
  }
  // The page binds its handlers before its first call, and WebKit reports
  // a load finished before the page's scripts have run, so an event sent in
  // between reaches nobody. Events that describe a state (the job, a scan,
  // the update, the notices) are asked for again by the page as it starts
  // and go: a copy from before it listened is stale, and would come before
  // the page has put up its first-run gate. A message said once ("app:toast",
  // the settings that can't be saved) can't be asked for: it waits for the
  // page's first call, the oldest dropped beyond kMaxHeld.
  void deliver(std::string_view name, std::string script) {
    if (listening_) {
      evaluate(script);
      return;
    }
    if (name != "app:toast") return;
    if (held_.size() >= kMaxHeld) held_.pop_front();
    held_.push_back(std::move(script));
  }
  void listening() {
    if (std::exchange(listening_, true)) return;
    reportDesktopTheme();
    for (const auto& script : held_) evaluate(script);
    held_.clear();
  }
  void evaluate(const std::string& script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  // The desktop's preference, for the page's "system" theme ("app:theme").
  // The page is told rather than left to the engine's colour scheme, which
  // doesn't follow the window while WebKit has no render node (see
  // settleGraphicsEnvironment).
  void reportDesktopTheme() {
    if (!listening_) return;
    const bool dark = systemTheme_ != nullptr && systemTheme_->Dark();
    evaluate(EventScript("app:theme", dark ? R"({"dark":true})" : R"({"dark":false})"));
  }
  bool resolvedDark() const {
    if (theme_ == app::Theme::Light) return false;
    if (theme_ == app::Theme::System) return systemTheme_ != nullptr && systemTheme_->Dark();
    return true;
  }
  void paintFrame();
  void onPageMessage(const std::string& text);
  void runCall(const PageMessage& call, uint64_t load);
  void orderedLoop();
  void reloadPage();

  static void schemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self);
  static gboolean contextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                              gpointer);
  static GtkWidget* createView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean viewEvent(GtkWidget*, GdkEvent* event, gpointer);
  static gboolean retryLoad(gpointer self);
  static void automationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* automationView(WebKitAutomationSession*, gpointer self);

  app::App& app_;
  const bool automation_;
  const std::thread::id ui_;
  std::shared_ptr<UiQueue> queue_ = std::make_shared<UiQueue>(ui_);
  std::unique_ptr<SystemTheme> systemTheme_;
  app::Theme theme_ = app::Theme::Dark;

  GtkWidget* window_ = nullptr;
  GtkWidget* header_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  bool everLoaded_ = false;
  bool pageFailed_ = false;
  bool closing_ = false;
  // Set by Finish: the application is going, nothing of the UI thread calls
  // it any more (the fatal message's dialog still runs the main loop). UI
  // thread only.
  bool finished_ = false;
  // Each page load has its own calls: an answer to a call of an earlier load
  // (the page's process died meanwhile) is dropped, never given to the new
  // page's call of the same number. UI thread only.
  uint64_t load_ = 1;
  // Whether the page of this load has called yet, and the events waiting for
  // it (see deliver). UI thread only.
  static constexpr size_t kMaxHeld = 16;
  bool listening_ = false;
  std::deque<std::string> held_;
  // Crashes of the page's process since the page last loaded, and when the
  // first of them happened.
  int crashes_ = 0;
  // The close question while it is shown, so that the end of the session can
  // take it away. UI thread only.
  GtkWidget* question_ = nullptr;
  // The folder picker while it is shown, likewise. UI thread only.
  GtkFileChooserNative* chooser_ = nullptr;

 public:
  // The session ends (a signal): the window goes without the question, the
  // usual shutdown follows.
  void EndSession();

 private:
  // Page calls in flight, waited for before the application goes; the ones
  // that change state wait in `ordered_` and run one at a time on `worker_`.
  std::mutex callsMu_;
  std::condition_variable_any callsCv_;
  int calls_ = 0;
  std::deque<std::pair<PageMessage, uint64_t>> ordered_;
  std::thread worker_;
};

fs::path webViewDataDir() {
  auto config = platform::ConfigDir();
  if (!config) return {};
  return *config / "SolvaneDownloader" / "webview";
}

// The web view's cache is a cache: under the user cache folder, which
// backups skip and cleaners may empty.
fs::path webViewCacheDir() {
  auto cache = platform::CacheDir();
  if (!cache) return {};
  return *cache / "SolvaneDownloader" / "webview";
}

Status GtkShell::Build() {
  g_resources_register(solvane_page_get_resource());
  systemTheme_ = WatchSystemTheme();
  systemTheme_->OnChange([this] { paintFrame(); });

  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, frameCss().c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  // The web view keeps its data in the program's own folder and its cache in
  // the program's cache folder, when there are such folders.
  WebKitWebsiteDataManager* data = nullptr;
  const fs::path dataDir = webViewDataDir();
  const fs::path cacheDir = webViewCacheDir();
  if (!dataDir.empty() && !cacheDir.empty()) {
    const std::string base = dataDir.string();
    const std::string cache = cacheDir.string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, "app", &GtkShell::schemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::automationStarted), this);
  }

  content_ = webkit_user_content_manager_new();
  const std::string bridge(BridgeScript());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&GtkShell::scriptMessage), this);
  if (!webkit_user_content_manager_register_script_message_handler(content_, kMessageHandler)) {
    return Fail("the page's message handler couldn't be registered");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  const GdkRGBA background{10 / 255.0, 10 / 255.0, 14 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::contextMenu), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::createView), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::loadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::processTerminated), this);
  // No zoom by touchpad pinch or Ctrl+scroll: the page is laid out for one size.
  g_signal_connect(view_, "event", G_CALLBACK(&GtkShell::viewEvent), this);
  GuardTooltips(GTK_WIDGET(view_));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(app::kAppName);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/solvane/page/assets/logo.png", nullptr)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  header_ = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header_), title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header_), ":minimize,maximize,close");
  gtk_window_set_titlebar(GTK_WINDOW(window_), header_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::deleteEvent), this);
  paintFrame();
  return Ok();
}

void GtkShell::paintFrame() {
  if (window_ == nullptr) return;
  const bool dark = resolvedDark();
  GtkStyleContext* style = gtk_widget_get_style_context(window_);
  gtk_style_context_remove_class(style, dark ? "solvane-light" : "solvane-dark");
  gtk_style_context_add_class(style, dark ? "solvane-dark" : "solvane-light");
  // Dialogs and the engine's colour scheme follow the same choice.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  reportDesktopTheme();
}

void GtkShell::schemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::string path;
  bool ours = false;
  if (parsed != nullptr) {
    ours = g_strcmp0(g_uri_get_host(parsed), "page") == 0;
    path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
  }
  if (path.empty() || path == "/") path = "/index.html";
  GBytes* bytes = nullptr;
  // Resource paths are names, not files: ".." finds nothing.
  if (ours && path.find("/..") == std::string::npos) {
    bytes = g_resources_lookup_data((std::string(kResourceRoot) + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                    nullptr);
  }
  if (bytes == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", uri);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, contentTypeFor(path));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  const std::string message = text != nullptr ? text : "";
  g_free(text);
  static_cast<GtkShell*>(self)->onPageMessage(message);
}

void GtkShell::onPageMessage(const std::string& text) {
  listening();
  int64_t id = 0;
  auto msg = ParseMessage(text, &id);
  if (!msg) {
    evaluate(id != 0 ? ReplyScript(id, Result<Json>(tl::unexpected<Error>(msg.error())))
                     : FaultScript(msg.error().message()));
    return;
  }
  if (msg->kind == PageMessage::Kind::Quit) {
    Quit();
    return;
  }
  const uint64_t load = load_;
  if (app::RunsInOrder(msg->method)) {
    // Commands that change the settings, the job or the update state run one
    // at a time, in the order the page sent them.
    std::lock_guard lock(callsMu_);
    if (closing_) return;
    ++calls_;
    ordered_.emplace_back(std::move(*msg), load);
    if (!worker_.joinable()) worker_ = std::thread([this] { orderedLoop(); });
    callsCv_.notify_all();
    return;
  }
  {
    std::lock_guard lock(callsMu_);
    if (closing_) return;
    ++calls_;
  }
  // A call may take long (a scan, a key test): it never holds up the UI or
  // the ordered commands, and CancelScan gets through meanwhile.
  std::thread([this, load, call = std::move(*msg)]() { runCall(call, load); }).detach();
}

void GtkShell::orderedLoop() {
  for (;;) {
    std::pair<PageMessage, uint64_t> next;
    {
      std::unique_lock lock(callsMu_);
      callsCv_.wait(lock, [&] { return !ordered_.empty() || (closing_ && calls_ == 0); });
      if (ordered_.empty()) return;
      next = std::move(ordered_.front());
      ordered_.pop_front();
    }
    runCall(next.first, next.second);
  }
}

void GtkShell::runCall(const PageMessage& call, uint64_t load) {
  std::string script;
  {
    const Result<Json> result = app::Call(app_, call.method, call.args);
    script = ReplyScript(call.id, result);
  }
  // A large answer (a scan's job) leaves megabytes of freed JSON in this
  // thread's heap and its text once WebKit has copied it: hand them back to
  // the system at once rather than when the heap next shrinks by itself.
  const bool large = script.size() >= kLargeAnswer;
  post([this, load, large, script = std::move(script)]() mutable {
    if (load == load_) evaluate(script);
    if (large) {
      std::string().swap(script);
      malloc_trim(0);
    }
  });
  std::lock_guard lock(callsMu_);
  --calls_;
  callsCv_.notify_all();
}

gboolean GtkShell::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The view shows the page and nothing else; addresses open in the browser
  // through the page's own commands.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const gchar* uri = webkit_uri_request_get_uri(req);
  if (uri != nullptr && (g_str_has_prefix(uri, "app://page/") || g_strcmp0(uri, "about:blank") == 0)) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkShell::contextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                               gpointer) {
  // Cut, copy and paste in text fields; no menu elsewhere (no reload, no inspector).
  return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

void GtkShell::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<GtkShell*>(self);
  if (me->finished_) return;
  if (event == WEBKIT_LOAD_STARTED) {
    ++me->load_;
    me->listening_ = false;
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    me->loaded_ = true;
    me->crashes_ = 0;
    // The start succeeded: from here on the session is recorded.
    if (!std::exchange(me->everLoaded_, true)) me->app_.startTasks();
  }
}

gboolean GtkShell::viewEvent(GtkWidget*, GdkEvent* event, gpointer) {
  if (event->type == GDK_TOUCHPAD_PINCH) return TRUE;
  if (event->type == GDK_SCROLL && (event->scroll.state & GDK_CONTROL_MASK) != 0) return TRUE;
  return FALSE;
}

// Times a page that came up once is brought back before the window gives up.
constexpr int kMaxReloads = 3;

void GtkShell::reloadPage() {
  loaded_ = false;
  listening_ = false;
  ++load_;  // answers to the dead page's calls are dropped
  webkit_web_view_load_uri(view_, kPageURL);
}

gboolean GtkShell::retryLoad(gpointer self) {
  static_cast<GtkShell*>(self)->reloadPage();
  return G_SOURCE_REMOVE;
}

void GtkShell::processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  auto* me = static_cast<GtkShell*>(self);
  ++me->load_;
  me->listening_ = false;
  if (!me->everLoaded_ || me->crashes_ >= kMaxReloads) {
    // The page never came up, or can't come back: the program ends through
    // its usual shutdown (a running job is stopped, partial files stay) and
    // shows the fatal message.
    std::fprintf(stderr, "solvane: the web view's process ended and the page can't be shown\n");
    me->pageFailed_ = true;
    if (me->window_ != nullptr) gtk_widget_hide(me->window_);
    gtk_main_quit();
    return;
  }
  // The page's process went away: bring the page back (a little later after
  // a second crash), downloads go on meanwhile.
  const int delay = me->crashes_ == 0 ? 0 : 500 * me->crashes_;
  ++me->crashes_;
  me->loaded_ = false;
  g_timeout_add(static_cast<guint>(delay), &GtkShell::retryLoad, me);
}

void GtkShell::EndSession() {
  // The close question, if shown, is taken away unanswered; the job is
  // stopped by the shutdown that follows.
  if (question_ != nullptr) gtk_dialog_response(GTK_DIALOG(question_), GTK_RESPONSE_DELETE_EVENT);
  if (chooser_ != nullptr) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser_));
  if (window_ != nullptr) gtk_widget_hide(window_);
  gtk_main_quit();
}

gboolean GtkShell::deleteEvent(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* me = static_cast<GtkShell*>(self);
  if (me->finished_) return TRUE;
  if (me->app_.beforeClose()) return TRUE;  // kept open
  gtk_widget_hide(widget);
  gtk_main_quit();
  return TRUE;
}

void GtkShell::automationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(app::kAppName);
  webkit_application_info_set_name(info, name.c_str());
  webkit_application_info_set_version(info, SOLVANE_VERSION_MAJOR, SOLVANE_VERSION_MINOR,
                                      SOLVANE_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::automationView), self);
}

WebKitWebView* GtkShell::automationView(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}

Result<bool> GtkShell::AskYesNo(const std::string& title, const std::string& message) {
  return queue_->Invoke<bool>([this, title, message]() -> Result<bool> {
    if (window_ == nullptr) return Fail("there is no window to ask in");
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Yes", GTK_RESPONSE_YES, "No", GTK_RESPONSE_NO, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    question_ = dialog;
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    question_ = nullptr;
    gtk_widget_destroy(dialog);
    return answer == GTK_RESPONSE_YES;
  });
}

Result<std::string> GtkShell::ChooseFolder(const std::string& title, const fs::path& start) {
  return queue_->Invoke<std::string>([this, title, start]() -> Result<std::string> {
    if (window_ == nullptr) return Fail("there is no window for the folder picker");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Select", "Cancel");
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    std::string chosen;
    chooser_ = chooser;
    const int answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    chooser_ = nullptr;
    if (answer == GTK_RESPONSE_ACCEPT) {
      if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        chosen = f;
        g_free(f);
      }
    }
    g_object_unref(chooser);
    return chosen;
  });
}

Result<std::string> GtkShell::ClipboardText() {
  return queue_->Invoke<std::string>([]() -> Result<std::string> {
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clip);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  });
}

bool GtkShell::Finish(const Context& until) {
  finished_ = true;
  queue_->Close();
  {
    std::lock_guard lock(callsMu_);
    closing_ = true;
    callsCv_.notify_all();
  }
  // Scans, key tests and messages being sent end now, so the calls return.
  app_.cancelWork();
  std::unique_lock lock(callsMu_);
  auto done = until.Wait(lock, callsCv_, [&] { return calls_ == 0; });
  return done.has_value();
}

void GtkShell::WaitCalls() {
  std::unique_lock lock(callsMu_);
  callsCv_.wait(lock, [&] { return calls_ == 0; });
  lock.unlock();
  if (worker_.joinable()) worker_.join();
}

// Ends the process when its orderly end overruns `at`: whatever still waits
// then (a transfer that doesn't return, a disk that doesn't answer) can't keep
// a program that was closed, or whose session ended, running. The queue files
// are replaced whole, never half written, and the kernel frees the lock.
class EndDeadline {
 public:
  EndDeadline(Clock::time_point at, int code)
      : thread_([this, at, code] {
          std::unique_lock lock(mu_);
          if (cv_.wait_until(lock, at, [&] { return disarmed_; })) return;
          static constexpr char kLine[] = "solvane: ending took too long; leaving now\n";
          (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
          ::_exit(code);
        }) {}
  ~EndDeadline() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  EndDeadline(const EndDeadline&) = delete;
  EndDeadline& operator=(const EndDeadline&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;  // last: started once the members above exist
};

// The web view draws without hardware acceleration (policy NEVER): the web
// process paints into shared memory and the window shows that with cairo, on
// any desktop. Three things would still load a GL driver into this process
// (on a machine without a GPU, Mesa's software renderer and its LLVM, about
// 20 MB) only to ask what it could do, none of which the window uses:
// - WebKit's DMA-BUF renderer, the one that hands GPU buffers to the window,
//   opens a GL context through GTK to learn whether it would work;
// - GTK probes GL when it opens the display, to choose its visuals;
// - WebKit opens an EGL display to find the GPU's render node for the web
//   process, which with drawing in software never uses one. A name that is
//   no device's gives it none (it only matches names against the devices).
//   WebKit then no longer passes the window's colour preference to the
//   page, so the shell reports the desktop's itself (reportDesktopTheme).
// With the renderer off, all three are turned off. A value the user set
// stays, and a renderer the user asked for ("0") keeps GL for its probe. Set
// before GTK, WebKit or any thread of ours starts (Run is the first thing
// main does) and inherited by WebKit's processes, not by the programs the
// user opens through us.
void settleGraphicsEnvironment() {
  constexpr const char* kRendererOff = "WEBKIT_DISABLE_DMABUF_RENDERER";
  platform::SetOwnDefault(kRendererOff, "1");
  // WebKit's own reading: set to anything but "0" turns it off.
  const char* renderer = std::getenv(kRendererOff);  // NOLINT(concurrency-mt-unsafe): no thread yet
  if (renderer == nullptr || std::strcmp(renderer, "0") == 0) return;
  platform::SetOwnDefault("GDK_GL", "disable");
  platform::SetOwnDefault("WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderDevice);
}

}  // namespace

Status Run(app::Config config, int argc, char** argv) {
  settleGraphicsEnvironment();
  bool automation = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  g_set_prgname("solvane");
  g_set_application_name(std::string(app::kAppName).c_str());
  if (!gtk_init_check(&argc, &argv)) return Fail(kNoDisplay);

  // A second launch hands over to the running window and ends quietly.
  Instance::Role role = Instance::Role::Primary;
  auto instance = Instance::Acquire(kInstanceID, args, &role);
  if (!instance) {
    if (role == Instance::Role::Handed) {
      std::fprintf(stderr, "solvane: %s\n", instance.error().message().c_str());
      return Ok();
    }
    std::fprintf(stderr, "solvane: %s; running without it\n", instance.error().message().c_str());
  } else if (role == Instance::Role::Handed) {
    return Ok();
  }

  // Made only now that the lock is ours: the queue files it reads are no
  // longer written by a program that is ending.
  std::unique_ptr<app::App> app = app::NewApp(std::move(config));
  // The shell outlives the application object: threads of the application may
  // still call it while they wind down, and after Finish it does nothing.
  auto* shell = new GtkShell(*app, automation);
  if (auto st = shell->Build(); !st) return st;
  // A hand-over already posted when the window goes may still be dispatched
  // later (the fatal message's dialog runs the main loop): it finds no App.
  auto live = std::make_shared<app::App*>(app.get());
  if (instance && *instance) {
    (*instance)->Listen([live](const std::vector<std::string>& handed, const std::string& cwd) {
      if (*live != nullptr) (*live)->onSecondInstance(handed, cwd);
    });
  }
  // Logout, kill or a service manager end the program like a close without
  // the question; GLib delivers the signals on the UI thread.
  std::vector<guint> signalSources;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signalSources.push_back(g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->EndSession();
          return G_SOURCE_CONTINUE;
        },
        shell));
  }
  app->attach(*shell);
  shell->Start();
  shell->RunLoop();

  // The window is gone: from here the program ends within its budget, cut
  // off if it must be. Page calls get a quarter of it, the application's
  // shutdown (the engine's stop, the session's end, the queues) all but the
  // last 750 ms, which are for the waits and the destructor.
  const auto gone = Clock::now();
  EndDeadline end(gone + kEndBudget, shell->PageFailed() ? 1 : 0);
  auto [until, cancel] =
      WithDeadline(Context::Background(), gone + kEndBudget - std::chrono::milliseconds(750));
  // Later launches are no longer answered, but the lock stays held until the
  // queues are written, so a new launch waits for this one to end instead of
  // writing the same files beside it.
  if (instance && *instance) (*instance)->StopAnswering();
  // No more GTK work, running calls end, then the hooks.
  {
    auto [calls, cancelCalls] = WithDeadline(until, gone + kEndBudget / 4);
    if (!shell->Finish(calls)) std::fprintf(stderr, "solvane: page calls still running at the end\n");
  }
  // A start that failed (the page never loaded) records and sends nothing.
  if (shell->EverLoaded()) app->shutdown(until);
  shell->WaitCalls();
  *live = nullptr;  // UI thread, like the handler
  app.reset();
  // Only now may a new launch take over the files.
  if (instance && *instance) instance->reset();
  // Kept until here: a second signal while ending changes nothing.
  for (guint id : signalSources) g_source_remove(id);
  if (shell->PageFailed()) return Fail("the page couldn't be shown");
  return Ok();
}

}  // namespace solvane::shell
