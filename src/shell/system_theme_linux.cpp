// The desktop's colour-scheme preference: the settings portal's
// "org.freedesktop.appearance" "color-scheme" when a session bus answers, else
// the GTK theme's name ("Adwaita-dark", GTK_THEME=Adwaita:dark). Nothing here
// waits on the bus or starts one.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/system_theme.h"

namespace solvane::shell {

namespace {

// Matches anywhere in the name and ignores ASCII case, so "Adwaita-dark", "Adwaita:dark" and
// "DarkMint" all count.
bool containsDark(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower.find("dark") != std::string::npos;
}

// The portal's value: 1 prefers dark, 2 prefers light, 0 no preference.
int schemeOf(GVariant* v) {
  // Takes over the caller's reference to v. Each turn peels one variant wrapper and drops the
  // outer one, which is fine because the inner value has a reference of its own. Null or a type
  // other than uint32 ends as 0, no preference.
  while (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  int out = 0;
  if (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
    out = static_cast<int>(g_variant_get_uint32(v));
  if (v != nullptr) g_variant_unref(v);
  return out;
}

// Asked before any D-Bus call, because GIO may try to launch a bus when it finds no address. An
// empty variable counts as unset, and a path that can't be examined counts as no bus.
bool sessionBusAvailable() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return run != nullptr && *run == '/' && std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
}

class LinuxSystemTheme final : public SystemTheme {
 public:
  LinuxSystemTheme() {
    settings_ = gtk_settings_get_default();
    if (settings_ != nullptr) {
      themeHandler_ =
          g_signal_connect_swapped(settings_, "notify::gtk-theme-name", G_CALLBACK(&changed), this);
    }
    if (sessionBusAvailable()) {
      cancel_ = g_cancellable_new();
      // Asynchronous, so the constructor returns at once and Dark() goes by the theme name until
      // the portal replies. The flag keeps proxy creation from starting the portal; a later method
      // call still may.
      g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION,
                               nullptr, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                               "org.freedesktop.portal.Settings", cancel_, &LinuxSystemTheme::proxyReady,
                               this);
    }
  }

  ~LinuxSystemTheme() override {
    // Cancelling makes a pending proxyReady or readDone finish with a null result. Both return on
    // null before using their data pointer, which by then refers to a destroyed object.
    if (cancel_ != nullptr) {
      g_cancellable_cancel(cancel_);
      g_object_unref(cancel_);
    }
    if (proxy_ != nullptr) g_object_unref(proxy_);
    if (settings_ != nullptr && themeHandler_ != 0) g_signal_handler_disconnect(settings_, themeHandler_);
  }

  bool Dark() const override {
    // An explicit portal choice wins both ways: 2 answers light even under "Adwaita-dark". With 0,
    // GTK_THEME can only settle for dark; otherwise the current theme name decides.
    if (portalScheme_ == 1) return true;
    if (portalScheme_ == 2) return false;
    if (const char* env = std::getenv("GTK_THEME"); env != nullptr && containsDark(env)) return true;
    if (settings_ == nullptr) return false;
    gchar* name = nullptr;
    g_object_get(settings_, "gtk-theme-name", &name, nullptr);
    const bool dark = name != nullptr && containsDark(name);
    g_free(name);
    return dark;
  }

  // Holds a single callback: a second call replaces the first.
  void OnChange(std::function<void()> fn) override { onChange_ = std::move(fn); }

 private:
  static void changed(LinuxSystemTheme* self) {
    if (self->onChange_) self->onChange_();
  }

  static void proxyReady(GObject*, GAsyncResult* res, gpointer data) {
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(res, nullptr);
    if (proxy == nullptr) return;  // cancelled or no portal: the theme name decides
    auto* self = static_cast<LinuxSystemTheme*>(data);
    self->proxy_ = proxy;
    // Connected before the first read, so a change made while that read is under way still
    // arrives. If the read fails, later signals can still set the scheme.
    g_signal_connect(proxy, "g-signal", G_CALLBACK(&LinuxSystemTheme::portalSignal), self);
    g_dbus_proxy_call(proxy, "ReadOne", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                      G_DBUS_CALL_FLAGS_NONE, 2000, self->cancel_, &LinuxSystemTheme::readDone, self);
  }

  static void readDone(GObject* source, GAsyncResult* res, gpointer data) {
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, nullptr);
    if (reply == nullptr) return;
    GVariant* value = nullptr;
    // value comes with its own reference, so the reply can be released first; schemeOf then
    // consumes value.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    auto* self = static_cast<LinuxSystemTheme*>(data);
    self->portalScheme_ = schemeOf(value);
    changed(self);
  }

  static void portalSignal(GDBusProxy*, const gchar*, const gchar* signal, GVariant* params, gpointer data) {
    if (g_strcmp0(signal, "SettingChanged") != 0) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // ns and key are borrowed from params and must not be freed. value is a new reference that
    // each branch has to give up: schemeOf does so in the first, the unref in the other.
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
      auto* self = static_cast<LinuxSystemTheme*>(data);
      self->portalScheme_ = schemeOf(value);
      changed(self);
    } else if (value != nullptr) {
      g_variant_unref(value);
    }
  }

  GtkSettings* settings_ = nullptr;
  gulong themeHandler_ = 0;
  GCancellable* cancel_ = nullptr;
  GDBusProxy* proxy_ = nullptr;
  int portalScheme_ = 0;
  std::function<void()> onChange_;
};

}  // namespace

std::unique_ptr<SystemTheme> WatchSystemTheme() { return std::make_unique<LinuxSystemTheme>(); }

}  // namespace solvane::shell
