/*
 * Works out per-user folders from environment variables, with the home folder or a fixed path to
 * fall back on. The paths are only computed: nothing here creates them or checks that they exist.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace solvane::platform {

namespace {

// The variable's value when it is set to an absolute path. Relative values are
// ignored, as the XDG base-directory rules ask.
std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<std::filesystem::path> xdgDir(const char* variable, const std::filesystem::path& underHome) {
  // HomeDir is asked only when the variable gives no absolute path, so a missing home is no error
  // while the variable is set.
  if (auto p = absoluteEnv(variable)) return *p;
  auto home = HomeDir();
  if (!home)
    return Fail(home.error().Wrap(std::string("neither ") + variable + " nor the home folder is set"));
  return *home / underHome;
}

}  // namespace

Result<std::filesystem::path> HomeDir() {
  if (auto p = absoluteEnv("HOME")) return *p;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no figure to offer; 16384 is the starting size then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the entry didn't fit. The buffer doubles, 16384 to 32768 and so on, until it has
  // reached 1 MiB; a further ERANGE ends in the error below.
  while ((rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // A user without an entry gives rc 0 and a null found, so both are tested.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return Fail(
        "the home folder can't be determined: HOME is not set and the user has no home in the user database");
  }
  return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path> ConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> CacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }
Result<std::filesystem::path> DataDir() {
  return xdgDir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

Result<std::filesystem::path> TempDir() {
  if (auto p = absoluteEnv("TMPDIR")) return *p;
  return std::filesystem::path("/tmp");
}

}  // namespace solvane::platform
