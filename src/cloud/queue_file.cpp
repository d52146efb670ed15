#include "cloud/queue_file.h"

#include "base/files.h"

namespace solvane::cloud {

bool QueueFile::Stage(std::optional<std::string> contents) {
  std::lock_guard lock(mu_);
  pending_ = std::move(contents);
  staged_ = true;
  if (writing_) return false;
  writing_ = true;
  return true;
}

void QueueFile::Drain() {
  std::unique_lock lock(mu_);
  while (staged_) {
    std::optional<std::string> contents = std::move(pending_);
    pending_.reset();
    staged_ = false;
    lock.unlock();
    if (contents) {
      if (MakeDirs(path_.parent_path(), 0755)) (void)WriteFileAtomic(path_, *contents, 0600);
    } else {
      (void)RemoveFile(path_);
    }
    lock.lock();
  }
  writing_ = false;
}

}  // namespace solvane::cloud
