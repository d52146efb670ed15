// Finishing complete parts: their data synced to the disk, then each moved
// into place.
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
    if (!err && it.record) RemoveEntry(*it.dir, RecordName(it.partName));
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

}  // namespace solvane::engine
