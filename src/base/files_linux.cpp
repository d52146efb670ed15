#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fd_linux.h"
#include "base/files.h"
#include "base/strings.h"

namespace solvane {
namespace {

// strerror_r comes in two flavours (GNU returns the text, XSI fills buf).
[[maybe_unused]] const char* PickMessage(int /*xsiResult*/, const char* buf) { return buf; }
[[maybe_unused]] const char* PickMessage(const char* gnuResult, const char* /*buf*/) { return gnuResult; }

std::string ErrnoText(int code) {
  char buf[256] = {};
  std::string text = PickMessage(strerror_r(code, buf, sizeof buf), buf);
  // Messages read as one sentence: "open /x: permission denied".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

using Fd = UniqueFd;

void SyncDir(const std::filesystem::path& dir) {
  const std::string d = dir.empty() ? std::string(".") : dir.string();
  Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());  // best effort: the rename is already done
}

}  // namespace

Error MakeSysError(std::string_view op, const std::filesystem::path& path, int code) {
  std::string msg(op);
  msg.append(" ").append(path.string()).append(": ").append(ErrnoText(code));
  return Error::WithDetail(std::make_shared<SysError>(code, std::string(op), path.string()), std::move(msg));
}

bool IsNotExist(const Error& err) {
  const auto* se = err.As<SysError>();
  return se != nullptr && se->code == ENOENT;
}

bool IsDiskFull(const Error& err) {
  const auto* se = err.As<SysError>();
  return se != nullptr && (se->code == ENOSPC || se->code == EDQUOT);
}

bool IsAccessDenied(const Error& err) {
  const auto* se = err.As<SysError>();
  return se != nullptr && (se->code == EACCES || se->code == EPERM);
}

namespace {

Status writeAtomic(const std::filesystem::path& path, unsigned perm,
                   const std::function<std::string_view(std::string& scratch)>& content) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const std::string tmpName = tmp.string();
  // Writers of the same file (threads or processes) take turns on the locked
  // temporary file; one that waited and finds the name now belongs to a newer
  // file (the previous holder renamed its file away) starts over on that one.
  Fd fd;
  for (;;) {
    fd = Fd(::open(tmpName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(perm)));
    if (!fd.valid()) return Fail(MakeSysError("open", tmp, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(MakeSysError("lock", tmp, errno));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return Fail(MakeSysError("stat", tmp, errno));
    if (::lstat(tmpName.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      // A file left behind by a crash may be more open than asked for.
      const auto mode = static_cast<mode_t>(held.st_mode & 07777);
      if ((mode & ~static_cast<mode_t>(perm)) != 0 &&
          ::fchmod(fd.get(), mode & static_cast<mode_t>(perm)) != 0) {
        return Fail(MakeSysError("chmod", tmp, errno));
      }
      if (::ftruncate(fd.get(), 0) != 0) return Fail(MakeSysError("truncate", tmp, errno));
      break;
    }
  }

  // Everything up to the rename happens under the lock: the temporary file is
  // removed before the lock goes, so a waiting writer never takes over a file
  // that is half written or about to vanish.
  auto failAndRemove = [&](std::string_view op, int code) {
    Error e = MakeSysError(op, tmp, code);
    ::unlink(tmpName.c_str());
    (void)fd.Close();
    return Fail(std::move(e));
  };
  std::string scratch;
  const std::string_view bytes = content(scratch);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failAndRemove("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failAndRemove("sync", errno);
  if (::rename(tmpName.c_str(), path.c_str()) != 0) {
    const int code = errno;
    std::string msg = "rename " + tmpName + " " + path.string() + ": " + ErrnoText(code);
    return Fail(Error::WithDetail(std::make_shared<SysError>(code, "rename", tmpName), std::move(msg)));
  }
  (void)fd.Close();  // the data is already on disk (fsync above)
  SyncDir(path.parent_path());
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned perm) {
  return writeAtomic(path, perm, [bytes](std::string&) { return bytes; });
}

Status WriteFileAtomic(const std::filesystem::path& path, const std::function<std::string()>& make,
                       unsigned perm) {
  return writeAtomic(path, perm, [&make](std::string& scratch) {
    scratch = make();
    return std::string_view(scratch);
  });
}

Status MakeDirs(const std::filesystem::path& path, unsigned perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(MakeSysError("mkdir", path, ENOTDIR));
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) SOLVANE_TRY(MakeDirs(parent, perm));
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    const int code = errno;
    // Made meanwhile by someone else, or "a/b/" after "a/b": fine if it is a folder.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(MakeSysError("mkdir", path, code));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path, std::int64_t maxBytes) {
  if (maxBytes < 0) maxBytes = 0;
  // Non-blocking open: a FIFO in the file's place must not hang the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(MakeSysError("open", path, errno));
  auto tooLarge = [&] {
    return Fail(
        Error(kFileTooLarge)
            .WrapAs("read " + path.string() + ": file is larger than " + FormatInt(maxBytes) + " bytes"));
  };
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(MakeSysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(MakeSysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return Fail(Error(kNotRegularFile).WrapAs("read " + path.string() + ": not a regular file"));
  if (st.st_size > maxBytes) return tooLarge();
  out.reserve(static_cast<std::size_t>(st.st_size));
  // Read one byte past the limit to notice files that grew or report no size.
  const auto limit = static_cast<std::uint64_t>(maxBytes);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return tooLarge();
  }
  return out;
}

Status RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int code = errno;
  if (code == EISDIR || code == EPERM) {
    // unlink refuses folders; try rmdir and keep its error only if it explains more.
    if (::rmdir(path.c_str()) == 0) return Ok();
    if (errno != ENOTDIR) code = errno;
  }
  return Fail(MakeSysError("remove", path, code));
}

Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
  const int code = errno;
  std::string msg = "rename " + from.string() + " " + to.string() + ": " + ErrnoText(code);
  return Fail(Error::WithDetail(std::make_shared<SysError>(code, "rename", from.string()), std::move(msg)));
}

}  // namespace solvane
