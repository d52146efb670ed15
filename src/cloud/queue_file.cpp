#include "cloud/queue_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace solvane::cloud {
namespace {

// Like WriteFileAtomic without the flush to disk: the queues are rewritten on
// every change, and a queue lost to a power cut costs only usage statistics
// or messages that the next start reports again.
Status WriteQueue(const std::filesystem::path& path, const std::string& contents) {
  SOLVANE_TRY(MakeDirs(path.parent_path(), 0755));
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // Whatever is at the temporary name (a left-over, or something planted: a
  // link, a FIFO, a hard link to another file) is removed, never written
  // through; the new file is ours alone from the start.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(MakeSysError("unlink", tmp, errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(MakeSysError("open", tmp, errno));
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(MakeSysError("write", tmp, code));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(MakeSysError("close", tmp, errno));
  return RenameFile(tmp, path);
}

}  // namespace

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
      (void)WriteQueue(path_, *contents);
    } else {
      (void)RemoveFile(path_);
    }
    lock.lock();
  }
  writing_ = false;
}

}  // namespace solvane::cloud
