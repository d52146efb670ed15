// Linux: the desktop is asked first, over the session bus (the XDG desktop
// portal's Inhibit, else the session manager), which desktops turn into their
// own idle-suspend handling and a warning when the user suspends. Without
// either, logind over the system bus: an "idle" lock in "block" mode and a
// "sleep" lock in "delay" mode, so a suspend the user chooses still happens,
// a moment later. Never a "sleep" lock in "block" mode: that would refuse
// the user's own suspend.
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "power/power.h"

namespace solvane::power {
namespace {

constexpr const char* kWho = "Solvane Downloader";
constexpr const char* kWhy = "Downloads are in progress";
// Inhibit flags shared by the portal and the GNOME session manager.
constexpr guint32 kSuspend = 4;
constexpr guint32 kIdle = 8;
constexpr int kCallTimeoutMs = 5000;

// Only a bus that is there is asked; GLib fails quickly otherwise, but
// containers without one needn't pay for the attempt.
bool systemBusPresent() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  std::error_code ec;
  return std::filesystem::exists("/run/dbus/system_bus_socket", ec);
}

bool sessionBusPresent() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

GDBusConnection* bus(GBusType type) {
  if (type == G_BUS_TYPE_SYSTEM ? !systemBusPresent() : !sessionBusPresent()) return nullptr;
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(type, nullptr, &err);
  g_clear_error(&err);
  return c;
}

std::function<void()> portal() {
  GDBusConnection* c = bus(G_BUS_TYPE_SESSION);
  if (c == nullptr) return {};
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(kWhy));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Inhibit", "Inhibit", g_variant_new("(sua{sv})", "", kSuspend | kIdle, &options),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  g_clear_error(&err);
  if (reply == nullptr) {
    g_object_unref(c);
    return {};
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  std::string request = handle != nullptr ? handle : "";
  g_variant_unref(reply);
  // The hold lasts until its request is closed.
  return [c, request] {
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.portal.Desktop", request.c_str(),
                                              "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    g_object_unref(c);
  };
}

std::function<void()> sessionManager() {
  GDBusConnection* c = bus(G_BUS_TYPE_SESSION);
  if (c == nullptr) return {};
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Inhibit",
      g_variant_new("(susu)", kWho, 0U, kWhy, kSuspend | kIdle), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  g_clear_error(&err);
  if (reply == nullptr) {
    g_object_unref(c);
    return {};
  }
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return [c, cookie] {
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Uninhibit",
        g_variant_new("(u)", cookie), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    g_object_unref(c);
  };
}

// One logind lock; its descriptor, or -1.
int logindLock(GDBusConnection* c, const char* what, const char* mode) {
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      c, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", what, kWho, kWhy, mode), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  int fd = -1;
  if (reply != nullptr && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (reply != nullptr) g_variant_unref(reply);
  if (fds != nullptr) g_object_unref(fds);
  g_clear_error(&err);
  return fd;
}

std::function<void()> logind() {
  GDBusConnection* c = bus(G_BUS_TYPE_SYSTEM);
  if (c == nullptr) return {};
  const int idle = logindLock(c, "idle", "block");
  // A suspend the user chooses waits a moment, so the engine can write what it holds.
  const int sleep = logindLock(c, "sleep", "delay");
  g_object_unref(c);
  if (idle < 0 && sleep < 0) return {};
  return [idle, sleep] {
    if (idle >= 0) ::close(idle);
    if (sleep >= 0) ::close(sleep);
  };
}

class ChoosingInhibitor : public Inhibitor {
 public:
  ChoosingInhibitor(Ways ways, std::shared_ptr<std::string> chosen)
      : ways_(std::move(ways)), chosen_(std::move(chosen)) {}
  ~ChoosingInhibitor() override { Give(); }

  void Take() override {
    if (give_) return;
    const std::pair<const char*, const Way*> order[] = {
        {"portal", &ways_.portal}, {"session-manager", &ways_.sessionManager}, {"logind", &ways_.logind}};
    for (const auto& [name, way] : order) {
      if (!*way) continue;
      if (auto give = (*way)()) {
        give_ = std::move(give);
        if (chosen_) *chosen_ = name;
        return;
      }
    }
    if (chosen_) chosen_->clear();
  }

  void Give() override {
    if (auto give = std::exchange(give_, nullptr)) give();
  }

 private:
  Ways ways_;
  std::shared_ptr<std::string> chosen_;
  std::function<void()> give_;
};

}  // namespace

std::unique_ptr<Inhibitor> FirstOf(Ways ways, std::shared_ptr<std::string> chosen) {
  return std::make_unique<ChoosingInhibitor>(std::move(ways), std::move(chosen));
}

std::unique_ptr<Inhibitor> SystemInhibitor() { return FirstOf(Ways{portal, sessionManager, logind}); }

}  // namespace solvane::power
