// Linux: posix_spawn in a new session (setsid), standing in for a process
// created detached and in its own process group. The program is started from
// a descriptor opened once, never by its path again, so what runs is the file
// that was checked, whatever happens to the path meanwhile.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd_linux.h"
#include "base/files.h"
#include "cloud/detached.h"
#include "cloud/update.h"
#include "platform/environment.h"
#include "platform/spawn_linux.h"

namespace solvane::cloud {
namespace {

Error SpawnError(const std::filesystem::path& path, int code) {
  return MakeSysError("start", path, code).Attach(std::make_shared<PathError>("start", path.string(), code));
}

// Opens the program: not through a link, without waiting on a FIFO, and only
// a regular file of ours that nobody else can write, since it could be
// changed between the checks and the start.
Result<UniqueFd> OpenProgram(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(SpawnError(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SpawnError(path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(SpawnError(path, EACCES));
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Fail(SpawnError(path, EPERM));
  // A downloaded installer arrives without the execute bit (the partial file
  // is made like any other file); the owner gets it, nobody else.
  if ((st.st_mode & S_IXUSR) == 0 && ::fchmod(fd.get(), (st.st_mode & 07755) | S_IXUSR) != 0) {
    return Fail(SpawnError(path, errno));
  }
  return fd;
}

Status Spawn(const std::filesystem::path& path, int fd, const std::vector<std::string>& arguments) {
  std::vector<std::string> argvStore;
  argvStore.push_back(path.string());
  argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argvStore.size() + 1);
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // New session: the program outlives us and gets no signals meant for our group.
  posix_spawnattr_t attr;
  if (int rc = platform::InitDetachedSpawn(&attr); rc != 0) return Fail(SpawnError(path, rc));

  // The child holds the program as descriptor 3 and nothing else of ours
  // beyond 0-2: an installer that inherited our lock or its own file would
  // keep them in every program it starts. The program's descriptor is put
  // in place first, so a stdin we lacked can't be mistaken for it. dup2 (or
  // a dup2 onto itself) leaves it open across the start in the child only:
  // a script's interpreter opens its program by that name once it runs.
  constexpr int kProgramFd = 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, kProgramFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (int rc = platform::CloseFromInChild(&actions, kProgramFd + 1); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return Fail(SpawnError(path, rc));
  }

  // The kernel resolves this name to the open file itself, not to a path.
  const std::string self = fmt::format("/proc/self/fd/{}", kProgramFd);
  // The installer starts with the user's environment, not with what this
  // program set for itself.
  platform::OpenedEnvironment env;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, &attr, argv.data(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(SpawnError(path, rc));
  // Not waited for: the application quits right after starting the installer.
  return Ok();
}

}  // namespace

Status startDetached(const std::filesystem::path& path, const std::vector<std::string>& arguments) {
  auto fd = OpenProgram(path);
  if (!fd) return Fail(fd.error());
  return Spawn(path, fd->get(), arguments);
}

Status startDetached(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                     const Update& verifiedOffer) {
  auto fd = OpenProgram(path);
  if (!fd) return Fail(fd.error());
  SOLVANE_TRY(verifyOpenedInstaller(fd->get(), verifiedOffer));
  return Spawn(path, fd->get(), arguments);
}

}  // namespace solvane::cloud
