// Folder handles on Linux: openat2 with RESOLVE_NO_SYMLINKS|RESOLVE_BENEATH
// where the kernel has it, else one openat(O_NOFOLLOW) per component.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/files.h"
#include "engine/disk.h"
#include "engine/errors.h"

namespace solvane::engine {

std::atomic<bool> useOpenat2{true};

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// Never follows a link and never blocks on a FIFO; an existing entry is
// examined with fstat before anything is written.
constexpr int kPartFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// False once the kernel said it has no openat2.
std::atomic<bool> kernelHasOpenat2{true};

Error inTheWay(std::string path) {
  Error e(errInTheWay);
  return e.Attach(std::make_shared<InTheWay>(std::move(path)));
}

std::string join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out = a;
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

// A part we may write: a regular file that no other name shares.
bool ours(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

Error partBusy(std::string path) {
  Error e(errPartBusy);
  return e.Attach(std::make_shared<PartBusy>(std::move(path)));
}

// Takes the part's lock without waiting. A file system that has no locks
// (ENOLCK, EOPNOTSUPP on some network shares) is written without one.
Status lockPart(int fd, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(partBusy(path));
    return Ok();
  }
}

// Fails when another program holds the lock of the regular file at name
// (a part another run is writing); anything else is left to the caller.
Status notBusy(const Folder& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return Ok();
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Ok();
  UniqueFd held(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return Fail(partBusy(dir.PathOf(name)));
  return Ok();
}

int openat2Folder(int root, const std::string& rel) {
  open_how how{};
  how.flags = static_cast<uint64_t>(kFolderFlags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
}

// Removes the entry at name so that a fresh file can take its place: a file
// or link by unlinking the name, an empty folder by removing it. A folder
// with content is in the way.
Status clearEntry(const Folder& dir, const std::string& name) {
  if (::unlinkat(dir.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  const int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) == 0) return Ok();
    if (errno == ENOTEMPTY || errno == EEXIST) return Fail(inTheWay(dir.PathOf(name)));
    return Fail(MakeSysError("remove", dir.PathOf(name), errno));
  }
  return Fail(MakeSysError("remove", dir.PathOf(name), e));
}

}  // namespace

std::string Folder::PathOf(std::string_view name) const { return join(path_, name); }

Result<std::shared_ptr<const Folder>> OpenRoot(const std::string& dir) {
  SOLVANE_TRY(MakeDirs(dir, 0755));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(MakeSysError("open", dir, errno));
  return std::make_shared<const Folder>(UniqueFd(fd), dir);
}

Result<Folder> OpenFolder(const Folder& root, std::string_view rel, bool create) {
  const auto parts = components(rel);
  if (parts.empty()) {
    const int fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(MakeSysError("open", root.path(), errno));
    return Folder(UniqueFd(fd), root.path());
  }
  std::string relText;
  for (auto p : parts) {
    if (p == "..") return Fail(inTheWay(root.PathOf(rel)));
    relText = join(relText, p);
  }

  // The whole path in one call when every folder already exists.
  if (useOpenat2.load() && kernelHasOpenat2.load()) {
    const int fd = openat2Folder(root.fd(), relText);
    if (fd >= 0) return Folder(UniqueFd(fd), root.PathOf(relText));
    if (errno == ENOSYS) kernelHasOpenat2 = false;
    // Anything else (a missing folder, a link): the walk below makes what is
    // missing and names what is in the way.
  }

  UniqueFd held;
  int cur = root.fd();
  std::string path = root.path();
  for (auto p : parts) {
    const std::string name(p);
    path = join(path, p);
    int fd = ::openat(cur, name.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(MakeSysError("mkdir", path, errno));
      }
      fd = ::openat(cur, name.c_str(), kFolderFlags);
    }
    if (fd < 0) {
      const int e = errno;
      if (e == ELOOP || e == ENOTDIR || e == EMLINK) return Fail(inTheWay(path));
      return Fail(MakeSysError("open", path, e));
    }
    held = UniqueFd(fd);
    cur = fd;
  }
  return Folder(std::move(held), path);
}

Result<std::optional<PartFile>> OpenExistingPart(const Folder& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<PartFile>();
    return Fail(MakeSysError("stat", dir.PathOf(name), errno));
  }
  if (!ours(st)) {
    SOLVANE_TRY(clearEntry(dir, name));
    return std::optional<PartFile>();
  }
  const int fd = ::openat(dir.fd(), name.c_str(), kPartFlags);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return std::optional<PartFile>();
    // Swapped for a link or a FIFO since the look above.
    if (e == ELOOP || e == ENXIO || e == EISDIR) {
      SOLVANE_TRY(clearEntry(dir, name));
      return std::optional<PartFile>();
    }
    return Fail(MakeSysError("open", dir.PathOf(name), e));
  }
  PartFile part{UniqueFd(fd), 0};
  if (::fstat(fd, &st) != 0) return Fail(MakeSysError("stat", dir.PathOf(name), errno));
  if (!ours(st)) {
    part.fd.Close();
    SOLVANE_TRY(clearEntry(dir, name));
    return std::optional<PartFile>();
  }
  SOLVANE_TRY(lockPart(fd, dir.PathOf(name)));
  part.length = static_cast<int64_t>(st.st_size);
  return std::optional<PartFile>(std::move(part));
}

Result<PartFile> CreatePart(const Folder& dir, const std::string& name) {
  // Whatever is at the name goes (our own earlier part included): O_EXCL then
  // guarantees the file written is one this attempt made.
  // A part another run is writing is never removed from under it.
  for (int attempt = 0;; ++attempt) {
    SOLVANE_TRY(notBusy(dir, name));
    SOLVANE_TRY(clearEntry(dir, name));
    const int fd = ::openat(dir.fd(), name.c_str(), kPartFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      PartFile part{UniqueFd(fd), 0};
      SOLVANE_TRY(lockPart(fd, dir.PathOf(name)));
      return part;
    }
    const int e = errno;
    if (e != EEXIST || attempt >= 3) return Fail(MakeSysError("open", dir.PathOf(name), e));
  }
}

std::optional<int64_t> RegularFileLength(const Folder& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(st.st_size);
}

Status WriteAll(int fd, const char* p, size_t n, const std::string& pathForErrors) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSysError("write", pathForErrors, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Status WriteAllAt(int fd, const char* p, size_t n, int64_t at, const std::string& pathForErrors) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(MakeSysError("write", pathForErrors, errno));
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return Ok();
}

Status MoveIntoPlace(const Folder& dir, const PartFile& part, const std::string& partName,
                     const std::string& finalName) {
  struct stat mine {};
  struct stat named {};
  if (::fstat(part.fd.get(), &mine) != 0) return Fail(MakeSysError("stat", dir.PathOf(partName), errno));
  if (::fstatat(dir.fd(), partName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    // Someone put another entry at the part's name meanwhile: moving that
    // into place would install their file (or link) under our name.
    return Fail(MakeSysError("rename", dir.PathOf(partName), ESTALE));
  }
  if (::renameat(dir.fd(), partName.c_str(), dir.fd(), finalName.c_str()) != 0) {
    const int e = errno;
    if (e == EISDIR || e == ENOTEMPTY || e == EEXIST) return Fail(inTheWay(dir.PathOf(finalName)));
    return Fail(MakeSysError("rename", dir.PathOf(partName), e));
  }
  return Ok();
}

Status ReplaceSmallFile(const Folder& dir, const std::string& name, std::string_view bytes) {
  const std::string temp = name + "~";
  auto made = CreatePart(dir, temp);
  if (!made) return Fail(made.error());
  if (auto w = WriteAll(made->fd.get(), bytes.data(), bytes.size(), dir.PathOf(temp)); !w) {
    RemoveEntry(dir, temp);
    return w;
  }
  if (::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
    const int e = errno;
    RemoveEntry(dir, temp);
    return Fail(MakeSysError("rename", dir.PathOf(temp), e));
  }
  return Ok();
}

Result<std::optional<std::string>> ReadSmallFile(const Folder& dir, const std::string& name, size_t limit) {
  auto part = OpenExistingPart(dir, name);
  if (!part) return Fail(part.error());
  if (!*part) return std::optional<std::string>();
  std::string out(static_cast<size_t>(std::min<int64_t>((*part)->length, static_cast<int64_t>(limit))), '\0');
  size_t at = 0;
  while (at < out.size()) {
    const ssize_t r = ::pread((*part)->fd.get(), out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(MakeSysError("read", dir.PathOf(name), errno));
    if (r == 0) break;
    at += static_cast<size_t>(r);
  }
  out.resize(at);
  return std::optional<std::string>(std::move(out));
}

void RemoveEntry(const Folder& dir, const std::string& name) { (void)::unlinkat(dir.fd(), name.c_str(), 0); }

void AdoptEntry(const Folder& dir, const std::string& from, const std::string& to) {
  (void)::renameat2(dir.fd(), from.c_str(), dir.fd(), to.c_str(), RENAME_NOREPLACE);
}

// ---- folder syncs ----

FolderSyncer::FolderSyncer(FailFunc onFailed, std::chrono::milliseconds interval)
    : onFailed_(std::move(onFailed)), interval_(interval) {
  thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
}

FolderSyncer::~FolderSyncer() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  syncPending();
}

void FolderSyncer::Add(const std::shared_ptr<const Folder>& dir, int tag) {
  std::lock_guard lock(mu_);
  auto& p = pending_[dir->path()];
  if (!p.dir) p.dir = dir;
  p.tags.push_back(tag);
  cv_.notify_all();
}

void FolderSyncer::Flush() { syncPending(); }

void FolderSyncer::loop(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    cv_.wait(lock, stop, [this] { return !pending_.empty(); });
    if (stop.stop_requested()) return;
    // Gather the renames of the next moment into one sync per folder.
    (void)cv_.wait_for(lock, stop, interval_, [] { return false; });
    lock.unlock();
    syncPending();
    lock.lock();
  }
}

void FolderSyncer::syncPending() {
  std::map<std::string, Pending> batch;
  {
    // One pass at a time: a Flush waits for a pass under way, whose folders
    // it would otherwise report synced before they are.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !syncing_; });
    syncing_ = true;
    batch.swap(pending_);
  }
  for (auto& [path, p] : batch) {
    if (::fsync(p.dir->fd()) == 0) continue;
    const Error err = MakeSysError("sync", path, errno);
    if (onFailed_) onFailed_(err, p.tags);
  }
  std::lock_guard lock(mu_);
  syncing_ = false;
  cv_.notify_all();
}

}  // namespace solvane::engine
