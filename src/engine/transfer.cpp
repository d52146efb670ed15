// One attempt at one file: open a stream, write it into "<final>.part" under
// the shared limiter, continue an earlier part where the server allows, watch
// for stalls, check the bytes against Drive's MD5 when it gave one, then move
// the file into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/disk.h"
#include "engine/manager.h"
#include "gdrive/sanitize.h"

namespace solvane::engine {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBuffer = 262144;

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

// Feeds the first n bytes of the open part into md5. False when they can't
// all be read; the cancel of ctx ends it early with its error.
Result<bool> hashPrefix(const Context& ctx, int fd, int64_t n, Md5& md5, char* buf, size_t bufSize) {
  int64_t at = 0;
  while (at < n) {
    if (ctx.Done()) return Fail(*ctx.Err());
    const ssize_t r =
        ::pread(fd, buf, static_cast<size_t>(std::min<int64_t>(n - at, static_cast<int64_t>(bufSize))),
                static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    md5.Update(buf, static_cast<size_t>(r));
    at += r;
  }
  return at == n;
}

// Splits a path relative to the root into its folder and its last name.
std::pair<std::string, std::string> splitRel(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {std::string(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

solvane::Status Manager::transfer(const Context& runCtx, file* f) {
  std::shared_ptr<const Folder> root;
  std::string relPath;
  std::shared_ptr<const gdrive::Client> client;
  bool overwrite = false;
  bool durable = true;
  gdrive::Node node;
  {
    std::lock_guard lock(mu_);
    root = root_;
    relPath = f->node->RelPath;
    client = client_;
    overwrite = opts_.Overwrite;
    durable = opts_.Durable;
    node = *f->node;
    if (!opts_.Verify) node.MD5.clear();  // nothing to check against
  }
  if (!root) return Fail("no download folder");
  auto [folderRel, name] = splitRel(relPath);
  // Every write of this file goes through this handle: no link below the
  // download folder is followed on the way to it.
  auto opened = OpenFolder(*root, folderRel, true);
  if (!opened) return Fail(localError(opened.error()));
  auto dir = std::make_shared<const Folder>(std::move(*opened));

  if (!overwrite && !node.NameFromResponse && alreadyThere(f, *dir, name)) return Ok();
  if (!client) return Fail("no Drive client");

  int64_t offset = -1;
  for (;;) {
    auto st = fetch(runCtx, f, *client, node, overwrite, durable, dir, name, offset);
    if (st || !st.error().Is(errChecksum)) return st;
    // The bytes are not the file Drive describes (a damaged transfer, or a
    // part left by another file of the same name): once more from the start.
    RemoveEntry(*dir, name + kPartSuffix);
    f->done = 0;
    if (++f->checksumMisses >= 2) return st;
    offset = 0;
  }
}

solvane::Status Manager::fetch(const Context& runCtx, file* f, const gdrive::Client& client,
                               gdrive::Node& node, bool overwrite, bool durable,
                               const std::shared_ptr<const Folder>& dir, std::string& name, int64_t offset) {
  // Exports have no checksum; the public pages give none.
  const std::string wantMd5 = node.Export ? std::string() : ToLowerASCII(node.MD5);
  std::optional<Md5> md5;
  if (!wantMd5.empty()) md5.emplace();
  // Left uninitialised: clearing 256 KiB per attempt showed up on folders of small files.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);

  std::string partName = name + kPartSuffix;
  std::optional<PartFile> part;
  if (offset < 0) {
    offset = 0;
    const int64_t expected = f->size.load();
    if (!node.Export && !node.NameFromResponse) {
      auto existing = OpenExistingPart(*dir, partName);
      if (!existing) return Fail(localError(existing.error()));
      part = std::move(*existing);
      const int64_t have = part ? part->length : 0;
      if (expected >= 0 && have > expected) {
        offset = 0;
      } else if (expected > 0 && have == expected) {
        f->done = have;
        if (md5) {
          auto read = hashPrefix(runCtx, part->fd.get(), have, *md5, buf.get(), kCopyBuffer);
          if (!read) return Fail(read.error());
          if (!*read || md5->Hex() != wantMd5) return Fail(Error(errChecksum));
        }
        return finish(f, dir, *part, partName, name, durable);
      } else {
        offset = have;
      }
    }
  }
  // A continued part's earlier bytes count towards the checksum: read once.
  if (md5 && offset > 0) {
    auto read = hashPrefix(runCtx, part->fd.get(), offset, *md5, buf.get(), kCopyBuffer);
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
    name = rename(f, stream.Filename);
    partName = name + kPartSuffix;
    {
      std::lock_guard lock(mu_);
      node = *f->node;
    }
    if (!overwrite && alreadyThere(f, *dir, name)) {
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

  if (off > 0 && part) {
    if (::lseek(part->fd.get(), static_cast<off_t>(off), SEEK_SET) < 0) {
      return Fail(localError(MakeSysError("seek", dir->PathOf(partName), errno)));
    }
  } else if (off > 0) {
    return Fail("the server continued a file that has no partial download");
  } else {
    // From byte 0 into a file this attempt creates: whatever stood at the
    // name (an older part, or something planted) is removed, not reused.
    auto created = CreatePart(*dir, partName);
    if (!created) return Fail(localError(created.error()));
    part = std::move(*created);
  }
  f->done = off;
  const std::string partPath = dir->PathOf(partName);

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
    if (auto w = WriteAll(part->fd.get(), buf.get(), k, partPath); !w) {
      loopErr = localError(w.error());
      break;
    }
    if (md5) md5->Update(buf.get(), k);
    off += static_cast<int64_t>(k);
    f->done = off;
    transferred_ += static_cast<int64_t>(k);
  }
  stream.Body.Close();

  if (loopErr) {
    part->fd.Close();
    auto cause = attemptCtx.Cause();
    if (cause && cause->Is(errStalled) && !runCtx.Done()) return Fail(Error(errStalled));
    return Fail(*loopErr);
  }

  const int64_t size = f->size.load();
  if (size < 0 || off == size) {
    f->size = off;
    if (md5 && md5->Hex() != wantMd5) return Fail(Error(errChecksum));
    return finish(f, dir, *part, partName, name, durable);
  }
  return Fail(Error(errEndedEarly).WrapAs(fmt::format("download ended early ({} of {} bytes)", off, size)));
}

bool Manager::alreadyThere(file* f, const Folder& dir, const std::string& name) {
  const auto length = RegularFileLength(dir, name);
  if (!length) return false;
  const int64_t size = f->size.load();
  if (size >= 0 && size != *length) return false;
  f->size = *length;
  f->done = *length;
  std::lock_guard lock(mu_);
  f->status = Status::Skipped;
  f->dirty = true;
  return true;
}

solvane::Status Manager::finish(file* f, const std::shared_ptr<const Folder>& dir, PartFile& part,
                                const std::string& partName, const std::string& finalName, bool durable) {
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
    (void)::futimens(part.fd.get(), times.data());
  }
  if (durable) {
    // The bytes must reach the disk before the name says the file is
    // complete, or a power cut could leave a finished-looking file of zeros
    // that every later run skips. Syncing is slow and batches well, so the
    // completer does it and the move; this slot takes the next file.
    handOver(Finishing{f, dir, std::move(part), partName, finalName});
    return Ok();
  }
  if (auto moved = MoveIntoPlace(*dir, part, partName, finalName); !moved) {
    return Fail(localError(moved.error()));
  }
  part.fd.Close();
  std::lock_guard lock(mu_);
  f->status = Status::Done;
  f->dirty = true;
  return Ok();
}

void Manager::completeBatch(std::vector<Finishing>& batch) {
  // One file-system sync covers the whole batch (per file system); one
  // file alone, or a failed sync, is synced by itself so that a failure is
  // told to the right file.
  // The file system of each part, looked at once (nullopt: unknown).
  std::vector<std::optional<dev_t>> devs;
  devs.reserve(batch.size());
  for (const auto& it : batch) {
    struct stat st {};
    devs.push_back(::fstat(it.part.fd.get(), &st) == 0 ? std::optional<dev_t>(st.st_dev) : std::nullopt);
  }
  std::vector<dev_t> synced;
  if (batch.size() > 1) {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!devs[i] || std::find(synced.begin(), synced.end(), *devs[i]) != synced.end()) continue;
      if (::syncfs(batch[i].part.fd.get()) == 0) synced.push_back(*devs[i]);
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& it = batch[i];
    std::optional<Error> err;
    const bool covered = devs[i] && std::find(synced.begin(), synced.end(), *devs[i]) != synced.end();
    if (!covered && ::fdatasync(it.part.fd.get()) != 0) {
      err = localError(MakeSysError("sync", it.dir->PathOf(it.partName), errno));
    }
    if (!err) {
      if (auto moved = MoveIntoPlace(*it.dir, it.part, it.partName, it.finalName); !moved) {
        err = localError(moved.error());
      }
    }
    it.part.fd.Close();
    if (!err) syncer_->Add(*it.dir);
    std::string relPath;
    {
      std::lock_guard lock(mu_);
      it.f->dirty = true;
      if (!err) {
        it.f->status = Status::Done;
        continue;
      }
      it.f->status = Status::Failed;
      it.f->err = errorText(*err);
      relPath = it.f->node->RelPath;
    }
    postFileError(std::move(relPath), *err);
  }
}

std::string Manager::rename(file* f, const std::string& serverName) {
  std::lock_guard lock(mu_);
  auto& node = *f->node;
  std::string name = gdrive::SanitizeName(serverName);
  if (node.Parent < 0) name = gdrive::TopLevelName(name);
  // The server's name may meet a sibling's name or its ".part": it is made
  // unique against them by the same rule as the scan's names.
  gdrive::NameDeduper siblings;
  for (const auto& other : res_->Nodes) {
    if (other.get() != &node && other->Parent == node.Parent)
      siblings.Reserve(other->Name, other->IsFolder());
  }
  name = siblings.Unique(name, false);
  node.Name = name;
  node.RelPath = (fs::path(node.RelPath).parent_path() / node.Name).string();
  node.NameFromResponse = false;
  f->dirty = true;
  f->renamed = true;
  return name;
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
