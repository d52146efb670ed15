// One attempt at one file: open a stream, write it into "<final>.part" under
// the shared limiter, continue an earlier part where the server allows, watch
// for stalls, check the bytes against Drive's MD5 when it gave one, then move
// the file into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/manager.h"
#include "gdrive/sanitize.h"

namespace solvane::engine {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBuffer = 262144;

std::string joinPath(const std::string& dir, const std::string& rel) {
  return (fs::path(dir) / rel).lexically_normal().string();
}

// Cancels the attempt with errStalled once no data arrived for the stall
// time-out. Activity only touches an atomic; the timer re-arms itself.
class StallWatch {
 public:
  explicit StallWatch(CancelFunc cancel) : state_(std::make_shared<Shared>()) {
    state_->cancel = std::move(cancel);
    state_->timeout = stallTimeout.load();
    Touch();
    arm(state_, Clock::now() + state_->timeout);
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch() {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->timer.Stop();
  }

  void Touch() { state_->last = Clock::now().time_since_epoch().count(); }

 private:
  struct Shared {
    std::mutex mu;
    bool stopped = false;
    Timer timer;
    CancelFunc cancel;
    std::chrono::milliseconds timeout{};
    std::atomic<Clock::rep> last{0};
  };

  static void arm(const std::shared_ptr<Shared>& s, Clock::time_point at) {
    std::weak_ptr<Shared> weak = s;
    Timer t = AtTime(at, [weak] { fire(weak); });
    std::lock_guard lock(s->mu);
    if (!s->stopped) s->timer = std::move(t);
  }

  static void fire(const std::weak_ptr<Shared>& weak) {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->stopped) return;
    }
    const auto last = Clock::time_point(Clock::duration(s->last.load()));
    const auto due = last + s->timeout;
    if (Clock::now() >= due) {
      s->cancel(Error(errStalled));
      return;
    }
    arm(s, due);
  }

  std::shared_ptr<Shared> state_;
};

// A ".part" file open for writing; closed on every path.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  solvane::Status Open(const std::string& path, int64_t off) {
    path_ = path;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (off == 0 ? O_TRUNC : 0);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) return Fail(localError(MakeSysError("open", path, errno)));
    if (::lseek(fd_, static_cast<off_t>(off), SEEK_SET) < 0) {
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      return Fail(localError(MakeSysError("seek", path, e)));
    }
    return Ok();
  }

  solvane::Status Write(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(localError(MakeSysError("write", path_, errno)));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return Ok();
  }

  solvane::Status Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(localError(MakeSysError("close", path_, errno)));
    return Ok();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// MD5 of the bytes written so far, fed chunk by chunk as they are written.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { Reset(); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  ~Md5() { EVP_MD_CTX_free(ctx_); }

  void Reset() { ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; }
  void Update(const char* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_, p, n) == 1; }
  // Lower-case hex; empty when the digest could not be computed.
  std::string Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size_t{2} * len);
    for (unsigned i = 0; i < len; ++i) {
      hex += kDigits[out[i] >> 4];
      hex += kDigits[out[i] & 15];
    }
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// Feeds the first n bytes of the file at path into md5. False when they
// can't all be read; the cancel of ctx ends it early with its error.
Result<bool> hashPrefix(const Context& ctx, const std::string& path, int64_t n, Md5& md5, char* buf,
                        size_t bufSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int64_t left = n;
  while (left > 0) {
    if (ctx.Done()) {
      ::close(fd);
      return Fail(*ctx.Err());
    }
    const ssize_t r =
        ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(bufSize))));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    md5.Update(buf, static_cast<size_t>(r));
    left -= r;
  }
  ::close(fd);
  return left == 0;
}

int64_t partLength(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

solvane::Status Manager::transfer(const Context& runCtx, file* f) {
  std::string dir;
  std::string relPath;
  std::shared_ptr<const gdrive::Client> client;
  bool overwrite = false;
  gdrive::Node node;
  {
    std::lock_guard lock(mu_);
    dir = opts_.Dir;
    relPath = f->node->RelPath;
    client = client_;
    overwrite = opts_.Overwrite;
    node = *f->node;
    if (!opts_.Verify) node.MD5.clear();  // nothing to check against
  }
  std::string final = joinPath(dir, relPath);
  std::string part = final + ".part";

  if (!overwrite && !node.NameFromResponse && alreadyThere(f, final)) return Ok();

  std::error_code ec;
  fs::create_directories(fs::path(final).parent_path(), ec);
  if (ec) return Fail(localError(MakeSysError("mkdir", fs::path(final).parent_path(), ec.value())));
  if (!client) return Fail("no Drive client");

  int64_t offset = -1;
  for (;;) {
    auto st = fetch(runCtx, f, *client, node, overwrite, final, part, offset);
    if (st || !st.error().Is(errChecksum)) return st;
    // The bytes are not the file Drive describes (a damaged transfer, or a
    // part left by another file of the same name): once more from the start.
    fs::remove(part, ec);
    f->done = 0;
    if (++f->checksumMisses >= 2) return st;
    offset = 0;
  }
}

solvane::Status Manager::fetch(const Context& runCtx, file* f, const gdrive::Client& client,
                               gdrive::Node& node, bool overwrite, std::string& final, std::string& part,
                               int64_t offset) {
  // Exports have no checksum; the public pages give none.
  const std::string wantMd5 = node.Export ? std::string() : ToLowerASCII(node.MD5);
  std::optional<Md5> md5;
  if (!wantMd5.empty()) md5.emplace();
  // Left uninitialised: clearing 256 KiB per attempt showed up on folders of small files.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);

  if (offset < 0) {
    offset = 0;
    const int64_t expected = f->size.load();
    if (!node.Export && !node.NameFromResponse) {
      const int64_t have = partLength(part);
      if (expected >= 0 && have > expected) {
        offset = 0;
      } else if (expected > 0 && have == expected) {
        f->done = have;
        if (md5) {
          auto read = hashPrefix(runCtx, part, have, *md5, buf.get(), kCopyBuffer);
          if (!read) return Fail(read.error());
          if (!*read || md5->Hex() != wantMd5) return Fail(Error(errChecksum));
        }
        return finish(f, part, final);
      } else {
        offset = have;
      }
    }
  }
  // A continued part's earlier bytes count towards the checksum: read once.
  if (md5 && offset > 0) {
    auto read = hashPrefix(runCtx, part, offset, *md5, buf.get(), kCopyBuffer);
    if (!read) return Fail(read.error());
    if (!*read) {
      md5->Reset();
      offset = 0;
    }
  }

  auto [attemptCtx, cancelAttempt] = WithCancel(runCtx);
  struct CancelOnExit {
    CancelFunc c;
    ~CancelOnExit() { c(); }
  } cancelOnExit{cancelAttempt};

  auto opened = client.Open(attemptCtx, node, offset);
  if (!opened && offset > 0 && gdrive::KindOf(opened.error()) == gdrive::ErrResumeRefused) {
    opened = client.Open(attemptCtx, node, 0);
  }
  if (!opened) return Fail(opened.error());
  gdrive::Stream stream = std::move(*opened);

  if (node.NameFromResponse && !stream.Filename.empty()) {
    std::tie(final, part) = rename(f, stream.Filename);
    {
      std::lock_guard lock(mu_);
      node = *f->node;
    }
    if (!overwrite && alreadyThere(f, final)) {
      stream.Body.Close();
      return Ok();
    }
  }

  int64_t off = stream.Offset;
  if (md5 && off == 0) md5->Reset();  // the whole file is coming
  if (stream.Total >= 0) {
    f->size = stream.Total;
    std::lock_guard lock(mu_);
    f->node->Size = stream.Total;
    f->dirty = true;
  }

  PartFile out;
  SOLVANE_TRY(out.Open(part, off));
  f->done = off;

  StallWatch stall(cancelAttempt);
  std::optional<Error> loopErr;
  for (;;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(limiter_.Chunk(), kCopyBuffer));
    auto r = stream.Body.Read(std::span<char>(buf.get(), n));
    if (!r) {
      loopErr = r.error();
      break;
    }
    const size_t k = *r;
    if (k == 0) break;
    stall.Touch();
    if (auto w = limiter_.Wait(attemptCtx, static_cast<int64_t>(k)); !w) {
      loopErr = w.error();
      break;
    }
    if (auto w = out.Write(buf.get(), k); !w) {
      loopErr = w.error();
      break;
    }
    if (md5) md5->Update(buf.get(), k);
    off += static_cast<int64_t>(k);
    f->done = off;
    transferred_ += static_cast<int64_t>(k);
  }
  stream.Body.Close();

  auto closed = out.Close();
  if (!loopErr && !closed) loopErr = closed.error();
  if (loopErr) {
    auto cause = attemptCtx.Cause();
    if (cause && cause->Is(errStalled) && !runCtx.Done()) return Fail(Error(errStalled));
    return Fail(*loopErr);
  }

  const int64_t size = f->size.load();
  if (size < 0 || off == size) {
    f->size = off;
    if (md5 && md5->Hex() != wantMd5) return Fail(Error(errChecksum));
    return finish(f, part, final);
  }
  return Fail(Error(errEndedEarly).WrapAs(fmt::format("download ended early ({} of {} bytes)", off, size)));
}

bool Manager::alreadyThere(file* f, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto length = static_cast<int64_t>(st.st_size);
  const int64_t size = f->size.load();
  if (size >= 0 && size != length) return false;
  f->size = length;
  f->done = length;
  std::lock_guard lock(mu_);
  f->status = Status::Skipped;
  f->dirty = true;
  return true;
}

solvane::Status Manager::finish(file* f, const std::string& part, const std::string& final) {
  if (::rename(part.c_str(), final.c_str()) != 0) {
    return Fail(localError(MakeSysError("rename", part, errno)));
  }
  std::string modified;
  {
    std::lock_guard lock(mu_);
    modified = f->node->Modified;
  }
  if (auto t = ParseRFC3339(modified)) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
    std::array<timespec, 2> times{};
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1'000'000'000;
      times[1].tv_sec -= 1;
    }
    (void)::utimensat(AT_FDCWD, final.c_str(), times.data(), 0);
  }
  std::lock_guard lock(mu_);
  f->status = Status::Done;
  f->dirty = true;
  return Ok();
}

std::pair<std::string, std::string> Manager::rename(file* f, const std::string& name) {
  std::lock_guard lock(mu_);
  auto& node = *f->node;
  node.Name = gdrive::SanitizeName(name);
  node.RelPath = (fs::path(node.RelPath).parent_path() / node.Name).string();
  node.NameFromResponse = false;
  f->dirty = true;
  f->renamed = true;
  std::string final = joinPath(opts_.Dir, node.RelPath);
  return {final, final + ".part"};
}

std::vector<std::string> Manager::foldersToMakeLocked() const {
  const auto& nodes = res_->Nodes;
  std::vector<bool> needed(nodes.size());
  std::vector<bool> hasFiles(nodes.size());
  for (const auto& f : files_) {
    if (!f) continue;
    const bool wanted = f->status != Status::Excluded && f->status != Status::NA;
    for (int p = f->node->Parent; p >= 0; p = nodes[static_cast<size_t>(p)]->Parent) {
      hasFiles[static_cast<size_t>(p)] = true;
      if (wanted) needed[static_cast<size_t>(p)] = true;
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]->IsFolder()) continue;
    if (!needed[i] && hasFiles[i]) continue;
    out.push_back(nodes[i]->RelPath);
  }
  return out;
}

}  // namespace solvane::engine
