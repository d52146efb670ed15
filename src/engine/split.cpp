// One file over several connections. The bytes a file still needs are
// segments; the slot that opened the file (its owner) fetches the first, and
// slots that would otherwise sit idle take the others, or the back half of
// the largest segment still being fetched. Every segment is written into the
// one part at its own position; the record beside the part says which bytes
// are there, so a stop, a crash or a power cut loses at most the last second.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/url.h"
#include "engine/disk.h"
#include "engine/manager.h"
#include "gdrive/errors.h"

namespace solvane::engine {

using namespace std::chrono_literals;

std::atomic<int64_t> minSegment{int64_t{16} << 20};

namespace {

// How often the record is brought up to date while bytes arrive.
constexpr auto kRecordEvery = 1s;
// A range whose fetch on another slot failed this often is left to the owner.
constexpr int kHelperMisses = 2;

// What a failed segment means for its file.
enum class SegmentFault {
  kRetry,     // a passing failure: the range is fetched again
  kNoSplit,   // the server won't serve ranges on more connections: the range goes back to the owner
  kFailFile,  // as it would for one stream: the file's attempt ends with this error
};

SegmentFault classify(const Error& err) {
  if (err.Is(errChanged)) return SegmentFault::kFailFile;
  const auto kind = gdrive::KindOf(err);
  if (kind == gdrive::ErrQuotaExceeded) return SegmentFault::kFailFile;
  if (const auto* d = err.As<gdrive::DriveError>()) {
    if (kind == gdrive::ErrResumeRefused || d->Status == 403 || d->Status == 416 || d->Status == 429) {
      return SegmentFault::kNoSplit;
    }
  }
  return retryable(err) ? SegmentFault::kRetry : SegmentFault::kFailFile;
}

}  // namespace

struct Manager::Segment {
  int64_t start = 0;  // bytes [start, pos) are in the part
  int64_t pos = 0;
  int64_t end = 0;    // lowered when another slot takes the back half
  int64_t claim = 0;  // the read under way ends here; no one takes bytes before it
  int64_t reach = 0;  // the open stream's bytes end here (it may be extended up to it)
  bool taken = false;
  int misses = 0;
};

struct Manager::Split {
  file* f = nullptr;
  std::shared_ptr<const Folder> dir;
  std::string partName;
  std::string partPath;
  int fd = -1;  // the part, open until every segment has stopped
  int64_t size = 0;
  std::string url;  // where ranges are asked for
  std::string host;
  Version version;  // every range must be of this version of the file
  std::shared_ptr<const gdrive::Client> client;
  Context ctx = Context::Background();  // the attempt; its cancel ends every segment
  CancelFunc cancel;

  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Segment> segs;
  int helpers = 0;       // segments fetched by other slots right now
  uint64_t changes = 0;  // bumped whenever a segment stops; the owner waits on it
  bool closed = false;   // no more segments are handed out
  std::optional<Error> failed;
  Clock::time_point recordedAt;
  bool recordBusy = false;
  bool recordAgain = false;

  // The bytes in the part.
  RangeSet haveLocked() const {
    RangeSet have;
    for (const auto& s : segs) have.Add({s.start, s.pos});
    return have;
  }

  // The best range for a slot: an untaken one first, else the back half of
  // the largest taken one when both halves keep the minimum. Returns the
  // segment and, for a split, where the new one starts; nullopt when none.
  struct Pick {
    size_t seg = 0;
    int64_t at = -1;  // -1: take the segment as it is
    int64_t bytes = 0;
  };
  std::optional<Pick> pickLocked(bool owner, bool mayOpen) const {
    if (closed || failed || ctx.Done()) return std::nullopt;
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& s = segs[i];
      if (!s.taken && s.pos < s.end && (owner || s.misses < kHelperMisses)) return Pick{i, -1, s.end - s.pos};
    }
    if (!mayOpen) return std::nullopt;
    std::optional<Pick> best;
    const int64_t least = 2 * minSegment.load();
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& s = segs[i];
      if (!s.taken) continue;
      const int64_t base = std::max(s.pos, s.claim);
      const int64_t room = s.end - base;
      if (room >= least && (!best || room / 2 > best->bytes)) best = Pick{i, base + room / 2, room / 2};
    }
    return best;
  }

  // A range nothing was fetched of, right after a range whose open stream
  // goes on past it, is read from that stream instead: a refused range then
  // costs no extra request.
  void coalesceLocked() {
    for (bool merged = true; merged;) {
      merged = false;
      for (auto& t : segs) {
        if (!t.taken) continue;
        for (auto& o : segs) {
          if (o.taken || o.start != t.end || o.pos != o.start || o.end <= o.pos || o.end > t.reach) continue;
          t.end = o.end;
          o.end = o.pos;
          merged = true;
        }
      }
    }
  }

  size_t takeLocked(const Pick& p) {
    if (p.at < 0) {
      segs[p.seg].taken = true;
      return p.seg;
    }
    const int64_t end = segs[p.seg].end;
    segs[p.seg].end = p.at;
    segs.push_back(Segment{p.at, p.at, end, p.at, 0, true, 0});
    return segs.size() - 1;
  }
};

const std::string& Manager::splitHost(const Split& sp) { return sp.host; }

int64_t Manager::splitOffer(Split& sp) {
  std::lock_guard lock(sp.mu);
  auto pick = sp.pickLocked(false, true);
  return pick ? pick->bytes : 0;
}

std::optional<size_t> Manager::splitTake(Split& sp) {
  std::lock_guard lock(sp.mu);
  auto pick = sp.pickLocked(false, true);
  if (!pick) return std::nullopt;
  ++sp.helpers;
  return sp.takeLocked(*pick);
}

bool Manager::splitAllowed(const std::string& host) {
  std::lock_guard lock(mu_);
  return opts_.Split && !noSplitHosts_.contains(host);
}

solvane::Status Manager::writeRecord(Split& sp) {
  {
    std::lock_guard lock(sp.mu);
    if (sp.recordBusy) {
      sp.recordAgain = true;
      return Ok();
    }
    sp.recordBusy = true;
  }
  const std::string name = RecordName(sp.partName);
  for (;;) {
    std::string text;
    {
      std::lock_guard lock(sp.mu);
      sp.recordAgain = false;
      text = EncodeRecord(RangeRecord{sp.size, sp.haveLocked(), sp.version.validator, sp.version.modified});
    }
    // The bytes the record lists reach the disk before it does: after a
    // power cut it never claims ranges that are zeros on disk.
    solvane::Status st = Ok();
    if (::fdatasync(sp.fd) != 0) {
      st = Fail(MakeSysError("sync", sp.partPath, errno));
    } else {
      st = ReplaceSmallFile(*sp.dir, name, text);
    }
    std::lock_guard lock(sp.mu);
    sp.recordedAt = Clock::now();
    if (!st || !sp.recordAgain) {
      sp.recordBusy = false;
      return st;
    }
  }
}

solvane::Status Manager::pump(const Context& ctx, const CancelFunc& cancel, Split& sp, size_t seg,
                              gdrive::Stream& stream, Md5* md5, int64_t* hashedTo) {
  // Left uninitialised, as for single streams.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  StallWatch stall(cancel);
  std::optional<Error> err;
  bool complete = false;
  for (;;) {
    int64_t at = 0;
    size_t n = 0;
    {
      std::lock_guard lock(sp.mu);
      auto& s = sp.segs[seg];
      at = s.pos;
      const int64_t room = std::min(s.end, s.reach) - at;
      if (room <= 0) {
        complete = s.pos >= s.end;
        break;
      }
      n = static_cast<size_t>(std::min<int64_t>({limiter_.Chunk(), static_cast<int64_t>(kCopyBuffer), room}));
      s.claim = at + static_cast<int64_t>(n);
    }
    auto r = stream.Body.Read(std::span<char>(buf.get(), n));
    if (!r) {
      err = r.error();
      break;
    }
    const size_t k = *r;
    if (k == 0) break;
    stall.Touch();
    if (auto w = limiter_.Wait(ctx, static_cast<int64_t>(k)); !w) {
      err = w.error();
      break;
    }
    if (auto w = WriteAllAt(sp.fd, buf.get(), k, at, sp.partPath); !w) {
      err = localError(w.error());
      break;
    }
    if (md5 != nullptr && *hashedTo == at) {
      md5->Update(buf.get(), k);
      *hashedTo += static_cast<int64_t>(k);
    }
    bool recordDue = false;
    {
      std::lock_guard lock(sp.mu);
      auto& s = sp.segs[seg];
      s.pos = at + static_cast<int64_t>(k);
      s.claim = s.pos;
      recordDue = Clock::now() - sp.recordedAt >= kRecordEvery;
    }
    sp.f->done += static_cast<int64_t>(k);
    transferred_ += static_cast<int64_t>(k);
    // A failed update leaves the older record, which is still true.
    if (recordDue) (void)writeRecord(sp);
  }
  stream.Body.Close();
  if (err) {
    auto cause = ctx.Cause();
    if (cause && cause->Is(errStalled)) return Fail(Error(errStalled));
    return Fail(*err);
  }
  if (complete) return Ok();
  return Fail(Error(errEndedEarly).WrapAs("download ended early (a range came short)"));
}

void Manager::release(Split& sp, size_t seg, const solvane::Status& st) {
  bool refused = false;
  std::optional<Error> failNow;
  {
    std::lock_guard lock(sp.mu);
    auto& s = sp.segs[seg];
    s.taken = false;
    s.reach = 0;
    s.claim = s.pos;
    ++sp.changes;
    sp.cv.notify_all();
    if (st || s.pos >= s.end || sp.ctx.Done()) return;
    switch (classify(st.error())) {
      case SegmentFault::kFailFile:
        if (!sp.failed) {
          sp.failed = st.error();
          failNow = st.error();
        }
        break;
      case SegmentFault::kNoSplit:
        refused = true;
        sp.coalesceLocked();
        break;
      case SegmentFault::kRetry:
        ++s.misses;
        break;
    }
  }
  if (failNow) sp.cancel(*failNow);
  if (refused) {
    std::lock_guard lock(mu_);
    noSplitHosts_.insert(sp.host);
  }
}

solvane::Status Manager::fetchRange(Split& sp, size_t seg, Md5* md5, int64_t* hashedTo) {
  int64_t first = 0;
  int64_t last = 0;
  {
    std::lock_guard lock(sp.mu);
    first = sp.segs[seg].pos;
    last = sp.segs[seg].end - 1;
    sp.segs[seg].reach = last + 1;
  }
  auto [ctx, cancel] = WithCancel(sp.ctx);
  auto opened = sp.client->OpenRange(ctx, sp.url, first, last, sp.version.validator);
  if (opened && ((opened->Total >= 0 && opened->Total != sp.size) ||
                 (!sp.version.validator.empty() && !opened->Validator.empty() &&
                  opened->Validator != sp.version.validator))) {
    // Another size or version than the file began with: its bytes must
    // not be mixed with the part's.
    opened->Body.Close();
    opened = Fail(Error(errChanged));
  }
  auto st = opened ? pump(ctx, cancel, sp, seg, *opened, md5, hashedTo) : Fail(opened.error());
  cancel();
  release(sp, seg, st);
  return st;
}

void Manager::runSegment(const std::shared_ptr<Split>& sp, size_t seg) {
  (void)fetchRange(*sp, seg, nullptr, nullptr);
  {
    std::lock_guard lock(sp->mu);
    --sp->helpers;
    ++sp->changes;
    sp->cv.notify_all();
  }
  std::lock_guard lock(mu_);
  --active_;
}

solvane::Status Manager::fetchSplit(const Context& attemptCtx, const CancelFunc& cancelAttempt, file* f,
                                    const std::shared_ptr<const Folder>& dir, const std::string& partName,
                                    const std::string& name, PartFile part, gdrive::Stream stream,
                                    const RangeSet& have, const std::string& wantMd5, std::optional<Md5>& md5,
                                    bool durable, const Version& version) {
  auto sp = std::make_shared<Split>();
  sp->version = version;
  sp->f = f;
  sp->dir = dir;
  sp->partName = partName;
  sp->partPath = dir->PathOf(partName);
  sp->fd = part.fd.get();
  sp->size = f->size.load();
  sp->url = stream.URL;
  sp->host = HostOf(stream.URL);
  sp->ctx = attemptCtx;
  sp->cancel = cancelAttempt;
  {
    std::lock_guard lock(mu_);
    sp->client = client_;
  }
  if (!sp->client) return Fail("no Drive client");

  // The segments: what is in the part, the owner's range from where its
  // stream starts, and the other gaps for whoever comes first.
  std::optional<size_t> own;
  const auto missing = have.Missing(sp->size);
  for (const auto& r : have.ranges()) sp->segs.push_back(Segment{r.first, r.end, r.end, r.end, 0, false, 0});
  for (const auto& r : missing) {
    const bool mine = r.first == stream.Offset;
    if (mine) own = sp->segs.size();
    sp->segs.push_back(Segment{r.first, r.first, r.end, r.first, mine ? sp->size : 0, mine, 0});
  }
  if (!own) return Fail("the stream starts inside the bytes already there");
  f->done = have.Bytes();

  // Other slots write only once a record says what the part holds: without
  // one, a later run would take the part's length for its contiguous start.
  if (auto st = writeRecord(*sp); !st) return Fail(localError(st.error()));
  {
    std::lock_guard lock(mu_);
    splits_.push_back(sp);
  }
  signal();

  int64_t hashedTo = have.Prefix();
  Md5* md5p = md5 ? &*md5 : nullptr;
  solvane::Status result = pump(attemptCtx, cancelAttempt, *sp, *own, stream, md5p, &hashedTo);
  release(*sp, *own, result);

  // Then whatever is left: ranges nobody fetches, or the back half of one.
  while (result) {
    const bool mayOpen = splitAllowed(sp->host);
    std::optional<size_t> next;
    {
      std::unique_lock lock(sp->mu);
      for (;;) {
        if (sp->failed || attemptCtx.Done()) break;
        if (auto pick = sp->pickLocked(true, mayOpen)) {
          next = sp->takeLocked(*pick);
          break;
        }
        if (sp->helpers == 0) break;
        const uint64_t seen = sp->changes;
        (void)attemptCtx.Wait(lock, sp->cv, [&] { return sp->changes != seen; });
      }
    }
    if (!next) break;
    result = fetchRange(*sp, *next, md5p, &hashedTo);
    // A gap the server won't serve as a range: the attempt starts over from
    // the record, where the server's answer decides how the file goes on.
    if (!result && !attemptCtx.Done() && classify(result.error()) == SegmentFault::kNoSplit) {
      result = Fail(Error(errRangesRefused));
    }
  }

  // No segment is handed out any more; the others stop (at once when this
  // attempt failed) before the part is touched again.
  {
    std::lock_guard lock(mu_);
    std::erase(splits_, sp);
  }
  {
    std::unique_lock lock(sp->mu);
    sp->closed = true;
    if (!result || sp->failed) {
      const Error why = result ? *sp->failed : result.error();
      lock.unlock();
      cancelAttempt(why);
      lock.lock();
    }
    sp->cv.wait(lock, [&] { return sp->helpers == 0; });
  }
  std::optional<Error> err;
  if (sp->failed) {
    err = *sp->failed;
  } else if (!result) {
    err = result.error();
  }
  RangeSet got;
  {
    std::lock_guard lock(sp->mu);
    got = sp->haveLocked();
  }
  if (!err && got.Bytes() != sp->size) {
    err = attemptCtx.Err().value_or(
        Error(errEndedEarly)
            .WrapAs(fmt::format("download ended early ({} of {} bytes)", got.Bytes(), sp->size)));
  }
  if (err) {
    // What is in the part stays for the next attempt or run.
    (void)writeRecord(*sp);
    return Fail(*err);
  }
  if (md5) {
    // The start was hashed as it arrived; the rest is read back once.
    auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    auto read = hashRange(attemptCtx, sp->fd, hashedTo, sp->size, *md5, buf.get(), kCopyBuffer);
    if (!read) return Fail(read.error());
    if (!*read || md5->Hex() != wantMd5) return Fail(Error(errChecksum));
  }
  return finish(f, dir, part, partName, name, durable, true);
}

}  // namespace solvane::engine
