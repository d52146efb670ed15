#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "base/fd_linux.h"
#include "cli/folder.h"

namespace solvane::cli {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class LinuxHeldFolder : public HeldFolder {
 public:
  LinuxHeldFolder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  [[nodiscard]] Where Now() const override {
    struct stat held {};
    if (::fstat(fd_.get(), &held) != 0) return {Where::kLost, {}};
    // A removed folder keeps no links; its handle still answers.
    if (held.st_nlink == 0) return {Where::kLost, {}};
    // The path the user gave may itself be a link to the folder: while it
    // still leads to the same folder, it is the answer.
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 && sameFile(named, held)) return {Where::kUnmoved, path_};
    // The kernel keeps the handle's current path (as seen from this process).
    const std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size() || buf[0] != '/') return {Where::kLost, {}};
    std::string now(buf.data(), static_cast<size_t>(n));
    // Believe the name only when it leads back to this very folder (the
    // folder may be out of this process's view, on a detached mount).
    struct stat there {};
    if (::stat(now.c_str(), &there) != 0 || !sameFile(there, held)) return {Where::kLost, {}};
    return {Where::kMoved, std::move(now)};
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

std::unique_ptr<HeldFolder> HeldFolder::Of(int dirFd, const std::string& path) {
  UniqueFd fd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return nullptr;
  return std::make_unique<LinuxHeldFolder>(std::move(fd), path);
}

}  // namespace solvane::cli
