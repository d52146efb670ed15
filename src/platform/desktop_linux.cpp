// Linux: xdg-open for folders and addresses, the FileManager1 interface of the
// session bus for showing a file, /proc/self/exe for the program's own path.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/spawn_linux.h"

namespace solvane::platform {
namespace {

// How long an opener has to say it failed.
constexpr auto kOpenerVerdict = std::chrono::seconds(3);

// Starts program (looked up on PATH) with one argument in a session of its
// own, its output thrown away, no descriptor of ours but /dev/null on 0-2,
// without the variables the program set for itself; a thread reaps it so no
// zombie is left.
Status spawnDetached(const std::string& program, const std::string& argument) {
  std::string prog = program;
  std::string arg = argument;
  char* argv[] = {prog.data(), arg.data(), nullptr};

  posix_spawnattr_t attr;
  if (int rc = InitDetachedSpawn(&attr); rc != 0) return Fail(MakeSysError("start", program, rc));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (int rc = CloseFromInChild(&actions, STDERR_FILENO + 1); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return Fail(MakeSysError("start", program, rc));
  }

  OpenedEnvironment env;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv, env.get());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(MakeSysError("start", program, rc));
  // xdg-open hands over to the desktop's opener and ends at once, with a
  // status that says whether anything could open the argument. Without a
  // desktop it may run the browser itself and stay: after a short wait that
  // counts as opened, and a thread reaps it later.
  const auto until = std::chrono::steady_clock::now() + kOpenerVerdict;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
      if (WIFEXITED(status)) {
        return Fail(fmt::format("{} couldn't open it (exit status {}{})", program, WEXITSTATUS(status),
                                WEXITSTATUS(status) == 3 ? ": no program for it was found" : ""));
      }
      return Fail(fmt::format("{} ended without opening it", program));
    }
    if (done < 0 && errno != EINTR) return Ok();  // not ours to wait for any more
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

// GLib would start a bus of its own (dbus-launch) when none is announced;
// only an announced or standard session bus is used.
bool sessionBusAnnounced() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// Asks the file manager to show the file; false when nothing answered.
bool showItems(const std::filesystem::path& path) {
  if (!sessionBusAnnounced()) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  bool ok = false;
  if (uri != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    ok = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&err);
    g_free(uri);
  }
  g_object_unref(bus);
  return ok;
}

}  // namespace

Status CheckFolderToOpen(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s.empty() || s.front() != '/') return Fail("only an absolute folder path can be opened: " + s);
  if (s.find('\0') != std::string::npos) return Fail("a path with a NUL byte can't be opened");
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return Fail("not an existing folder: " + s);
  return Ok();
}

Status OpenPath(const std::filesystem::path& path) {
  SOLVANE_TRY(CheckFolderToOpen(path));
  return spawnDetached("xdg-open", path.string());
}

Status OpenURL(std::string_view url) { return spawnDetached("xdg-open", std::string(url)); }

void RevealPath(const std::filesystem::path& path) {
  std::thread([path] {
    if (!showItems(path)) (void)OpenPath(path.parent_path());
  }).detach();
}

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(MakeSysError("readlink", "/proc/self/exe", ec.value()));
  return p;
}

}  // namespace solvane::platform
