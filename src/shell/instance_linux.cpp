// The lock is a flock on a file in a private per-user folder (the runtime
// folder, else the cache folder); its holder listens on a Unix socket beside
// it. No session bus is needed.
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fd_linux.h"
#include "base/json.h"
#include "platform/dirs.h"
#include "shell/instance.h"

namespace solvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr auto kHandOverWait = std::chrono::seconds(10);

std::string errnoText(int err) { return std::strerror(err); }

Result<fs::path> baseDir() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') return fs::path(v);
  return platform::CacheDir();
}

// The folder is ours alone: made 0700 when missing, and refused when it is a
// link, someone else's, or open to others.
Result<fs::path> privateDir(const std::string& id) {
  auto base = baseDir();
  if (!base) return Fail(base.error());
  std::error_code ec;
  fs::create_directories(*base, ec);
  const fs::path dir = *base / id;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("can't make " + dir.string() + ": " + errnoText(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail("can't read " + dir.string() + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return Fail(dir.string() + " is not a private folder of this user");
  }
  return dir;
}

bool fillAddress(const fs::path& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool peerIsUs(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to the first newline, waiting at most `ms` in all.
bool readLine(int fd, std::string* out, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (out->find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxMessage) return false;
  }
  out->resize(out->find('\n'));
  return true;
}

class LinuxInstance final : public Instance {
 public:
  LinuxInstance(UniqueFd lock, UniqueFd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {}
  ~LinuxInstance() override {
    if (source_ != 0) g_source_remove(source_);
  }

  void Listen(Handler handler) override {
    handler_ = std::move(handler);
    if (!listener_.valid() || source_ != 0) return;
    source_ = g_unix_fd_add(listener_.get(), G_IO_IN, &LinuxInstance::onReadable, this);
  }

 private:
  static gboolean onReadable(int fd, GIOCondition, gpointer self) {
    UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return G_SOURCE_CONTINUE;
    // Only this user's launches may hand over; the message is small and sent
    // at once, so a short wait is enough.
    if (!peerIsUs(conn.get())) return G_SOURCE_CONTINUE;
    std::string line;
    if (!readLine(conn.get(), &line, 500)) return G_SOURCE_CONTINUE;
    std::vector<std::string> args;
    std::string cwd;
    if (auto m = ParseJSON(line); m && m->is_object()) {
      if (auto a = m->find("args"); a != m->end() && a->is_array()) {
        for (const auto& v : *a) {
          if (v.is_string()) args.push_back(v.get<std::string>());
        }
      }
      if (auto c = m->find("cwd"); c != m->end() && c->is_string()) cwd = c->get<std::string>();
    }
    writeAll(conn.get(), "ok\n");
    conn.Close();
    auto* me = static_cast<LinuxInstance*>(self);
    if (me->handler_) me->handler_(std::move(args), std::move(cwd));
    return G_SOURCE_CONTINUE;
  }

  UniqueFd lock_;
  UniqueFd listener_;
  Handler handler_;
  guint source_ = 0;
};

// One try at handing the arguments to the holder of the lock: Ok when it
// answered; `retry` set when it can't be reached or didn't answer yet (it may
// be starting, or ending and about to free the lock).
Status handOver(const sockaddr_un& addr, const std::string& line, bool* retry) {
  *retry = false;
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return Fail("can't make a socket: " + errnoText(errno));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN) {
      return Fail("can't reach the running instance: " + errnoText(errno));
    }
    *retry = true;
    return Fail("the running instance didn't answer");
  }
  if (!peerIsUs(s.get())) return Fail("the running instance belongs to another user");
  std::string answer;
  if (writeAll(s.get(), line) && readLine(s.get(), &answer, 2000) && answer == "ok") return Ok();
  *retry = true;
  return Fail("the running instance didn't answer");
}

Result<UniqueFd> listenOn(const fs::path& socketPath) {
  sockaddr_un addr{};
  if (!fillAddress(socketPath, &addr)) return Fail("the hand-over socket's path is too long");
  // The lock is ours, so a socket file left here is a crashed holder's.
  ::unlink(socketPath.c_str());
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return Fail("can't make a socket: " + errnoText(errno));
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), 8) != 0) {
    return Fail("can't listen on " + socketPath.string() + ": " + errnoText(errno));
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<Instance>> Instance::Acquire(const std::string& id,
                                                    const std::vector<std::string>& args, Role* role) {
  auto dir = privateDir(id);
  if (!dir) return Fail(dir.error().Wrap("single instance"));
  const fs::path lockPath = *dir / "lock";
  const fs::path socketPath = *dir / "socket";

  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid())
    return Fail("single instance: can't open " + lockPath.string() + ": " + errnoText(errno));

  sockaddr_un addr{};
  if (!fillAddress(socketPath, &addr))
    return Fail("single instance: the hand-over socket's path is too long");
  Json msg = Json::object();
  msg["args"] = Json::array();
  for (const auto& a : args) msg["args"].push_back(a);
  std::error_code ec;
  msg["cwd"] = fs::current_path(ec).string();
  const std::string line = WriteJSON(msg) + "\n";

  // Either the lock is free (we run the window) or its holder takes our
  // arguments. A holder that is starting can't answer yet, and one that is
  // ending stops answering and then frees the lock: both are tried again.
  const auto until = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK) return Fail("single instance: can't lock: " + errnoText(errno));
    *role = Role::Handed;
    bool retry = false;
    auto st = handOver(addr, line, &retry);
    if (st) return std::unique_ptr<Instance>();
    if (!retry || std::chrono::steady_clock::now() >= until) return Fail(st.error().Wrap("single instance"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *role = Role::Primary;
  // Without a socket the window still runs; later launches then can't hand over.
  auto listener = listenOn(socketPath);
  return std::unique_ptr<Instance>(
      new LinuxInstance(std::move(lock), listener ? std::move(*listener) : UniqueFd()));
}

}  // namespace solvane::shell
