// Linux: posix_spawn in a new session (setsid), standing in for a process
// created detached and in its own process group.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "cloud/detached.h"
#include "cloud/update.h"

extern char** environ;

namespace solvane::cloud {
namespace {

Error SpawnError(const std::filesystem::path& path, int code) {
  return MakeSysError("start", path, code).Attach(std::make_shared<PathError>("start", path.string(), code));
}

}  // namespace

Status startDetached(const std::filesystem::path& path, const std::vector<std::string>& arguments) {
  // A downloaded installer arrives without the execute bit (the partial file
  // is made like any other file); the owner gets it, nobody else.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SpawnError(path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(SpawnError(path, EACCES));
  if ((st.st_mode & S_IXUSR) == 0 && ::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) {
    return Fail(SpawnError(path, errno));
  }

  std::vector<std::string> argvStore;
  argvStore.push_back(path.string());
  argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return Fail(SpawnError(path, rc));
  // New session: the program outlives us and gets no signals meant for our group.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(SpawnError(path, rc));
  // Not waited for: the application quits right after starting the installer.
  return Ok();
}

}  // namespace solvane::cloud
