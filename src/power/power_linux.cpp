// Linux: a logind inhibitor lock ("sleep", mode "block") taken over the
// system bus. logind keeps the lock while we hold the descriptor it returns.
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstdlib>
#include <filesystem>

#include "power/power.h"

namespace solvane::power {
namespace {

// Only a system bus that is there is asked; GLib fails quickly otherwise, but
// containers without one needn't pay for the attempt.
bool systemBusPresent() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  std::error_code ec;
  return std::filesystem::exists("/run/dbus/system_bus_socket", ec);
}

class LogindInhibitor : public Inhibitor {
 public:
  ~LogindInhibitor() override { Give(); }

  void Take() override {
    if (fd_ >= 0 || !systemBusPresent()) return;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (bus == nullptr) {
      g_clear_error(&err);
      return;
    }
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Solvane Downloader", "Downloads are in progress", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &err);
    if (reply != nullptr && fds != nullptr) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      fd_ = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (reply != nullptr) g_variant_unref(reply);
    if (fds != nullptr) g_object_unref(fds);
    g_clear_error(&err);
    g_object_unref(bus);
  }

  void Give() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<Inhibitor> SystemInhibitor() { return std::make_unique<LogindInhibitor>(); }

}  // namespace solvane::power
