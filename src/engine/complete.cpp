// Finishing complete parts: their data synced to the disk, then each moved
// into place. A file is "done" only when its own bytes are known to be on
// the disk; a sync that fails for it deletes its part instead. Also the
// run's shared folder handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/files.h"
#include "engine/disk.h"
#include "engine/manager.h"
#include "engine/ranges.h"

namespace solvane::engine {

namespace {

// The write-back errors of this descriptor's file since it was opened, after
// its dirty pages were written and waited for. It issues no cache flush of
// its own: it is asked right after a file-system sync that made the bytes
// durable, which reports the errors of the file system as a whole, and only
// once to each descriptor, so it can't tell whose bytes were lost.
int ownWritebackError(int fd) {
  constexpr unsigned kAll = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  while (::sync_file_range(fd, 0, 0, kAll) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int dataSync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

void Manager::completeBatch(std::vector<Finishing>& batch) {
  // The file system of each part, looked at once (nullopt: unknown).
  std::vector<std::optional<dev_t>> devs;
  devs.reserve(batch.size());
  for (const auto& it : batch) {
    struct stat st {};
    devs.push_back(::fstat(it.part.fd.get(), &st) == 0 ? std::optional<dev_t>(st.st_dev) : std::nullopt);
  }
  // One file-system sync per file system with more than one part waiting;
  // a file system whose sync failed has each of its files synced alone.
  std::vector<dev_t> tried;
  std::vector<dev_t> synced;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!devs[i] || std::find(tried.begin(), tried.end(), *devs[i]) != tried.end()) continue;
    if (std::count(devs.begin(), devs.end(), devs[i]) < 2) continue;
    tried.push_back(*devs[i]);
    if (::syncfs(batch[i].part.fd.get()) == 0) synced.push_back(*devs[i]);
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& it = batch[i];
    std::optional<Error> err;
    bool lost = false;
    const bool covered = devs[i] && std::find(synced.begin(), synced.end(), *devs[i]) != synced.end();
    const int fd = it.part.fd.get();
    if (const int code = covered ? ownWritebackError(fd) : dataSync(fd); code != 0) {
      err = localError(MakeSysError("sync", it.dir->PathOf(it.partName), code));
      lost = true;
    }
    if (!err) {
      if (auto moved = MoveIntoPlace(*it.dir, it.part, it.partName, it.finalName); !moved) {
        err = localError(moved.error());
      }
    }
    it.part.fd.Close();
    if (lost) {
      // The disk lost some of these bytes: nothing of this part can be
      // trusted, so a later attempt starts it afresh instead of continuing.
      RemoveEntry(*it.dir, it.partName);
      RemoveRecord(*it.dir, it.partName);
    }
    if (!err && it.record) RemoveRecord(*it.dir, it.partName);
    if (!err) syncer_->Add(it.dir, it.f->idx);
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

void Manager::folderSyncFailed(const Error& err, const std::vector<int>& idx) {
  // The files' bytes are on the disk, but their names in the folder may not
  // be: they are no longer called done.
  std::vector<std::pair<std::string, Error>> reports;
  {
    std::lock_guard lock(mu_);
    for (int i : idx) {
      if (i < 0 || static_cast<size_t>(i) >= files_.size() || !files_[static_cast<size_t>(i)]) continue;
      file& f = *files_[static_cast<size_t>(i)];
      if (f.status != Status::Done) continue;
      const Error e = localError(err);
      f.status = Status::Failed;
      f.err = errorText(e);
      f.dirty = true;
      reports.emplace_back(f.node->RelPath, e);
    }
  }
  for (auto& [relPath, e] : reports) postFileError(std::move(relPath), e);
}

Result<std::shared_ptr<const Folder>> Manager::folderFor(const Folder& root, const std::string& rel) {
  {
    std::lock_guard lock(foldersMu_);
    if (auto it = folders_.find(rel); it != folders_.end()) {
      if (auto dir = it->second.lock()) return dir;
    }
  }
  auto opened = OpenFolder(root, rel, true);
  if (!opened) return Fail(opened.error());
  auto dir = std::make_shared<const Folder>(std::move(*opened));
  std::lock_guard lock(foldersMu_);
  auto& slot = folders_[rel];
  // Another slot opened it meanwhile: theirs is shared, this one closes.
  if (auto theirs = slot.lock()) return theirs;
  slot = dir;
  return dir;
}

}  // namespace solvane::engine
