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

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "engine/copy.h"
#include "engine/disk.h"
#include "engine/manager.h"
#include "engine/ranges.h"
#include "gdrive/sanitize.h"

namespace solvane::engine {

namespace fs = std::filesystem;

namespace {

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
  auto opened = folderFor(*root, folderRel);
  if (!opened) return Fail(localError(opened.error()));
  auto dir = std::move(*opened);

  if (!overwrite && !node.NameFromResponse && alreadyThere(runCtx, f, client.get(), node, *dir, name, -1)) {
    return Ok();
  }
  if (!client) return Fail("no Drive client");

  // The part and its record go; the file starts again from byte 0.
  const std::string partName = name + kPartSuffix;
  auto dropPart = [&] {
    RemoveEntry(*dir, partName);
    RemoveRecord(*dir, partName);
    f->done = 0;
  };
  int64_t offset = -1;
  for (int refusals = 0;;) {
    auto st = fetch(runCtx, f, *client, node, overwrite, durable, dir, name, offset);
    if (!st && st.error().Is(errRangesRefused) && ++refusals < 3) {
      // Continued from what the part holds, as far as the server allows.
      offset = -1;
      continue;
    }
    if (!st && st.error().Is(errChanged)) {
      // The file on Google is another version than the part's bytes: they
      // would make a file that matches neither. Once per run it is fetched
      // afresh; a file that changes again meanwhile fails.
      dropPart();
      if (++f->versionChanges >= 2) return Fail(Error(errKeptChanging));
      offset = 0;
      continue;
    }
    if (st || !st.error().Is(errChecksum)) return st;
    // The bytes are not the file Drive describes (a damaged transfer, or a
    // part left by another file of the same name): once more from the start.
    dropPart();
    if (++f->checksumMisses >= 2) return st;
    offset = 0;
  }
}

namespace {

// The full size of the file as the server tells it now (one byte asked
// for, the total read from the answer); -1 when it can't be learnt.
int64_t probeSize(const Context& ctx, const gdrive::Client& client, const gdrive::Node& node) {
  gdrive::OpenOptions firstByte;
  firstByte.last = 0;
  auto probe = client.Open(ctx, node, 0, firstByte);
  if (!probe) return -1;
  probe->Body.Close();
  return probe->Total;
}

}  // namespace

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
  // The bytes already in the part, when a record beside it says which.
  std::optional<RangeSet> have;
  // The size and version the part's bytes are of, when a record says so.
  int64_t recordSize = -1;
  std::string validator;
  bool hadPart = false;
  // A part that already holds every byte: checked, then moved into place.
  auto finishComplete = [&](int64_t size, bool record) -> solvane::Status {
    f->size = size;
    f->done = size;
    if (md5) {
      md5->Reset();
      auto read = hashRange(runCtx, part->fd.get(), 0, size, *md5, buf.get(), kCopyBuffer);
      if (!read) return Fail(read.error());
      if (!*read || md5->Hex() != wantMd5) return Fail(Error(errChecksum));
    }
    return finish(f, dir, *part, partName, name, durable, record);
  };
  if (offset < 0) {
    offset = 0;
    const int64_t expected = f->size.load();
    if (!node.Export && !node.NameFromResponse) {
      auto existing = OpenExistingPart(*dir, partName);
      if (!existing) return Fail(localError(existing.error()));
      part = std::move(*existing);
      hadPart = part.has_value();
      const auto record = part ? readRecord(*dir, partName) : PartRecord{};
      // A listing that dates the file later than the part's record: the
      // part is of an older version (checked before any byte is asked for).
      const bool older = record.record && !record.record->modified.empty() && !node.Modified.empty() &&
                         record.record->modified != node.Modified;
      if (record.present && !older && record.record && record.record->stream) {
        // One connection's part: its contiguous start, of the recorded version.
        const int64_t size = record.record->size;
        if ((expected < 0 || size == expected) && part->length <= size) {
          recordSize = size;
          validator = record.record->validator;
          if (size > 0 && part->length == size) return finishComplete(size, true);
          offset = part->length;
        }
      } else if (record.present && !older) {
        // A part fetched in ranges: only its record says what is in it. One
        // that doesn't fit this file is not continued.
        const int64_t size = expected >= 0 ? expected : (record.record ? record.record->size : -1);
        if (record.record && record.record->size == size && part->length <= size) {
          have = record.record->have;
          have->ClipTo(part->length);
          recordSize = size;
          validator = record.record->validator;
          if (have->Bytes() == size) return finishComplete(size, true);
          offset = have->Prefix();
        }
      } else if (!record.present) {
        const int64_t length = part ? part->length : 0;
        if (expected >= 0 && length > expected) {
          offset = 0;
        } else if (expected > 0 && length == expected) {
          return finishComplete(length, false);
        } else {
          offset = length;
        }
      }
    }
  }
  // A continued part's earlier bytes count towards the checksum: read once.
  if (md5 && offset > 0) {
    auto read = hashRange(runCtx, part->fd.get(), 0, offset, *md5, buf.get(), kCopyBuffer);
    if (!read) return Fail(read.error());
    if (!*read) {
      md5->Reset();
      offset = 0;
      have.reset();
    }
  }

  auto [attemptCtx, cancelAttempt] = WithCancel(runCtx);
  struct CancelOnExit {
    CancelFunc c;
    ~CancelOnExit() { c(); }
  } cancelOnExit{cancelAttempt};

  // A continued part asks for the rest only of the version it holds.
  gdrive::OpenOptions sameVersion;
  if (offset > 0) sameVersion.ifRange = validator;
  auto opened = client.Open(attemptCtx, node, offset, sameVersion);
  if (!opened && offset > 0 && gdrive::KindOf(opened.error()) == gdrive::ErrResumeRefused) {
    // Nothing past the part's end (416): a part complete but not yet moved
    // into place when the last run ended, if the file's size says so.
    if (part && recordSize < 0 && f->size.load() < 0 && !node.Export &&
        probeSize(attemptCtx, client, node) == part->length) {
      return finishComplete(part->length, false);
    }
    opened = client.Open(attemptCtx, node, 0);
  }
  if (!opened) return Fail(opened.error());
  gdrive::Stream stream = std::move(*opened);
  const std::string host = HostOf(stream.URL);
  if (offset > 0 && stream.Offset != offset) {
    // The server sends the whole file for a range: nothing is continued.
    // When the version it names differs from the part's, the file changed
    // (If-Range did its work); otherwise the server ignores ranges, and no
    // range of this host is asked for on another connection.
    have.reset();
    recordSize = -1;
    const bool changed = !validator.empty() && stream.Validator != validator;
    if (!changed) {
      std::lock_guard lock(mu_);
      noSplitHosts_.insert(host);
    }
  }
  if (offset > 0 && stream.Offset == offset && stream.Total >= 0) {
    // The rest of a part: of the same file only if the totals agree.
    const int64_t expected = f->size.load();
    if ((recordSize >= 0 && stream.Total != recordSize) ||
        (recordSize < 0 && expected >= 0 && stream.Total != expected)) {
      stream.Body.Close();
      return Fail(Error(errChanged));
    }
  }
  if (offset > 0 && stream.Offset == offset && !validator.empty() && !stream.Validator.empty() &&
      stream.Validator != validator) {
    // A server that answers the range of another version despite If-Range.
    stream.Body.Close();
    return Fail(Error(errChanged));
  }
  // The version every later range of this attempt must be of.
  const Version version{stream.Validator.empty() ? validator : stream.Validator, node.Modified};

  if (node.NameFromResponse && !stream.Filename.empty()) {
    name = rename(f, stream.Filename);
    partName = name + kPartSuffix;
    {
      std::lock_guard lock(mu_);
      node = *f->node;
    }
    if (!overwrite && alreadyThere(attemptCtx, f, nullptr, node, *dir, name, stream.Total)) {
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

  // From here, have is the record's (and the stream starts at its first
  // gap) or the contiguous start being continued.
  if (!have && off > 0) {
    have.emplace();
    have->Add({0, off});
  }
  const int64_t total = f->size.load();
  // Other connections write only once a record says what the part holds; a
  // folder that can't take the record (a full or read-only disk, a file
  // system refusing the name) gets the file over this one connection.
  auto recordWritable = [&](const RangeSet& ranges) {
    return ReplaceSmallFile(*dir, RecordName(partName),
                            EncodeRecord(RangeRecord{total, ranges, version.validator, version.modified}))
        .has_value();
  };
  if (!node.Export && total > 0 && part && have && have->Bytes() != off && recordWritable(*have)) {
    // Ranges of the part are still missing: fetched range by range.
    return fetchSplit(attemptCtx, cancelAttempt, f, dir, partName, name, std::move(*part), std::move(stream),
                      *have, wantMd5, md5, durable, version);
  }
  if (!node.Export && total >= 2 * minSegment.load() + off && splitAllowed(host)) {
    if (off == 0) {
      // The old part's lock goes with it before a fresh one takes its name.
      part.reset();
      RemoveRecord(*dir, partName);
      auto created = CreatePart(*dir, partName);
      if (!created) return Fail(localError(created.error()));
      part = std::move(*created);
    }
    if (!part) return Fail("the server continued a file that has no partial download");
    if (recordWritable(have ? *have : RangeSet{})) {
      return fetchSplit(attemptCtx, cancelAttempt, f, dir, partName, name, std::move(*part),
                        std::move(stream), have ? *have : RangeSet{}, wantMd5, md5, durable, version);
    }
  }

  // One stream to the end: the part holds its contiguous start.
  if (off > 0 && part) {
    if (part->length > off && ::ftruncate(part->fd.get(), static_cast<off_t>(off)) != 0) {
      return Fail(localError(MakeSysError("truncate", dir->PathOf(partName), errno)));
    }
    if (::lseek(part->fd.get(), static_cast<off_t>(off), SEEK_SET) < 0) {
      return Fail(localError(MakeSysError("seek", dir->PathOf(partName), errno)));
    }
  } else if (off > 0) {
    return Fail("the server continued a file that has no partial download");
  } else {
    // From byte 0 into a file this attempt creates: whatever stood at the
    // name (an older part, or something planted) is removed, not reused.
    part.reset();
    auto created = CreatePart(*dir, partName);
    if (!created) return Fail(localError(created.error()));
    part = std::move(*created);
  }
  // The record of a one-connection part names the size and version its
  // bytes are of, so that a later run continues it only if the file is still
  // the same. Written once the download has gone on for a moment (small
  // files finish first and never need one), and when it stops; a record of
  // an earlier attempt is replaced at once or removed.
  const bool wantRecord = !node.Export && (total > 0 || !version.validator.empty());
  bool recorded = false;
  auto writeStreamRecord = [&] {
    recorded =
        ReplaceSmallFile(*dir, RecordName(partName),
                         EncodeRecord(RangeRecord{total, {}, version.validator, version.modified, true}))
            .has_value();
  };
  if (hadPart && off > 0 && wantRecord) {
    writeStreamRecord();
  } else if (hadPart || total >= 2 * minSegment.load()) {
    RemoveRecord(*dir, partName);
  }
  f->done = off;
  const std::string partPath = dir->PathOf(partName);
  const auto recordAt = Clock::now() + std::chrono::seconds(1);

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
    if (wantRecord && !recorded && Clock::now() >= recordAt) writeStreamRecord();
  }
  stream.Body.Close();

  if (loopErr) {
    if (wantRecord && off > 0 && !recorded) writeStreamRecord();
    part->fd.Close();
    auto cause = attemptCtx.Cause();
    if (cause && cause->Is(errStalled) && !runCtx.Done()) return Fail(Error(errStalled));
    return Fail(*loopErr);
  }

  const int64_t size = f->size.load();
  if (size < 0 || off == size) {
    f->size = off;
    if (md5 && md5->Hex() != wantMd5) return Fail(Error(errChecksum));
    return finish(f, dir, *part, partName, name, durable, recorded);
  }
  if (wantRecord && !recorded) writeStreamRecord();
  return Fail(Error(errEndedEarly).WrapAs(fmt::format("download ended early ({} of {} bytes)", off, size)));
}

bool Manager::alreadyThere(const Context& ctx, file* f, const gdrive::Client* client,
                           const gdrive::Node& node, const Folder& dir, const std::string& name,
                           int64_t knownSize) {
  const auto length = RegularFileLength(dir, name);
  if (!length) return false;
  int64_t size = knownSize >= 0 ? knownSize : f->size.load();
  // Through the public pages sizes are unknown until asked for: a file at
  // the name counts as the download only when its size is the file's (a
  // stub or an older version is fetched again, replacing it once the new
  // one is complete). Exports have no size to compare and count as there.
  if (size < 0 && client != nullptr && !node.Export) size = probeSize(ctx, *client, node);
  if (size < 0 && !node.Export) return false;
  if (size >= 0 && size != *length) return false;
  f->size = *length;
  f->done = *length;
  std::lock_guard lock(mu_);
  f->status = Status::Skipped;
  f->dirty = true;
  return true;
}

solvane::Status Manager::finish(file* f, const std::shared_ptr<const Folder>& dir, PartFile& part,
                                const std::string& partName, const std::string& finalName, bool durable,
                                bool record) {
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
    handOver(Finishing{f, dir, std::move(part), partName, finalName, record});
    return Ok();
  }
  if (auto moved = MoveIntoPlace(*dir, part, partName, finalName); !moved) {
    return Fail(localError(moved.error()));
  }
  if (record) RemoveRecord(*dir, partName);
  part.fd.Close();
  std::lock_guard lock(mu_);
  f->status = Status::Done;
  f->dirty = true;
  return Ok();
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
