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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd_linux.h"
#include "base/json.h"
#include "platform/dirs.h"
#include "shell/instance.h"

namespace solvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxMessage = size_t{64} * 1024;
constexpr auto kHandOverWait = std::chrono::seconds(10);

std::string errnoText(int err) { return std::generic_category().message(err); }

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

// The socket's address: the file beside the lock when its path fits, else
// (a long runtime or home folder) an abstract address named after the
// identifier and the user; both ends check the peer's user either way.
// `file` is set to the socket's file, empty for the abstract one.
sockaddr_un addressFor(const fs::path& path, const std::string& id, fs::path* file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    *file = path;
    return addr;
  }
  const std::string name = id + "-" + std::to_string(::geteuid());
  std::memcpy(addr.sun_path + 1, name.c_str(), std::min(name.size(), sizeof addr.sun_path - 2));
  file->clear();
  return addr;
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

// A launch being read: what it sent so far and when it must have finished.
struct Client {
  UniqueFd fd;
  std::string buf;
  std::chrono::steady_clock::time_point deadline;
};

constexpr auto kClientDeadline = std::chrono::seconds(1);
constexpr size_t kMaxClients = 32;

// The request of one launch, or nothing when the line isn't one.
std::optional<std::pair<std::vector<std::string>, std::string>> parseRequest(const std::string& line) {
  auto m = ParseJSON(line);
  if (!m || !m->is_object()) return std::nullopt;
  std::vector<std::string> args;
  std::string cwd;
  if (auto a = m->find("args"); a != m->end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) args.push_back(v.get<std::string>());
    }
  }
  if (auto c = m->find("cwd"); c != m->end() && c->is_string()) cwd = c->get<std::string>();
  return std::make_pair(std::move(args), std::move(cwd));
}

class LinuxInstance final : public Instance {
 public:
  LinuxInstance(UniqueFd lock, UniqueFd listener, fs::path socketFile)
      : lock_(std::move(lock)), listener_(std::move(listener)), socketFile_(std::move(socketFile)) {}
  ~LinuxInstance() override { StopAnswering(); }

  void Listen(Handler handler) override {
    if (!listener_.valid() || server_.joinable()) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeRead_ = UniqueFd(p[0]);
    wakeWrite_ = UniqueFd(p[1]);
    auto shared = std::make_shared<Handler>(std::move(handler));
    server_ = std::thread([this, shared] { serve(shared); });
  }

  void StopAnswering() override {
    if (server_.joinable()) {
      const char b = 1;
      (void)!::write(wakeWrite_.get(), &b, 1);
      server_.join();
    }
    if (listener_.valid()) {
      listener_.Close();
      // Later launches find nothing to talk to and wait for the lock.
      if (!socketFile_.empty()) ::unlink(socketFile_.c_str());
    }
  }

 private:
  using Request = std::pair<std::vector<std::string>, std::string>;

  static void post(const std::shared_ptr<Handler>& handler, Request req) {
    struct Job {
      std::shared_ptr<Handler> handler;
      Request req;
    };
    auto* job = new Job{handler, std::move(req)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          if (*j->handler) (*j->handler)(std::move(j->req.first), std::move(j->req.second));
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
  }

  void serve(const std::shared_ptr<Handler>& handler) {
    std::vector<Client> clients;
    char buf[4096];
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // A client that hasn't sent its line in time is dropped; so is one that
      // sends too much.
      std::erase_if(clients, [&](const Client& c) { return c.deadline <= now; });
      int timeout = -1;
      for (const auto& c : clients) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      std::vector<pollfd> fds;
      fds.push_back({wakeRead_.get(), POLLIN, 0});
      fds.push_back({listener_.get(), POLLIN, 0});
      for (const auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
      const int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      if (fds[0].revents != 0) return;
      // Answer what arrived before taking new clients (indices follow fds).
      for (size_t i = 0; i < clients.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        Client& c = clients[i];
        const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          c.deadline = now;  // gone: dropped on the next turn
          continue;
        }
        c.buf.append(buf, static_cast<size_t>(n));
        const size_t nl = c.buf.find('\n');
        if (nl == std::string::npos) {
          if (c.buf.size() > kMaxMessage) c.deadline = now;
          continue;
        }
        auto req = parseRequest(c.buf.substr(0, nl));
        if (req) {
          writeAll(c.fd.get(), "ok\n");
          post(handler, std::move(*req));
        }
        c.deadline = now;
      }
      if (fds[1].revents != 0) {
        for (;;) {
          UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
          if (!conn.valid()) break;
          // Only this user's launches may hand over.
          if (!peerIsUs(conn.get())) continue;
          // Too many at once: the oldest makes room; a flood can't lock out a real launch.
          if (clients.size() >= kMaxClients) clients.erase(clients.begin());
          clients.push_back({std::move(conn), {}, std::chrono::steady_clock::now() + kClientDeadline});
        }
      }
    }
  }

  UniqueFd lock_;
  UniqueFd listener_;
  fs::path socketFile_;  // empty for an abstract address
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::thread server_;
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

Result<UniqueFd> listenOn(const sockaddr_un& addr, const fs::path& socketFile) {
  // The lock is ours, so a socket file left here is a crashed holder's.
  if (!socketFile.empty()) ::unlink(socketFile.c_str());
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return Fail("can't make a socket: " + errnoText(errno));
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), 8) != 0) {
    return Fail("can't listen for later launches: " + errnoText(errno));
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

  fs::path socketFile;
  const sockaddr_un addr = addressFor(socketPath, id, &socketFile);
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
  auto listener = listenOn(addr, socketFile);
  return std::unique_ptr<Instance>(
      new LinuxInstance(std::move(lock), listener ? std::move(*listener) : UniqueFd(), socketFile));
}

}  // namespace solvane::shell
