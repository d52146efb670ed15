/*
 * Builds a temporary folder tree and points the process environment at it, then undoes both on
 * destruction. Each environment change made through the object first goes through remember, which
 * keeps the value found before the first change, so the destructor can restore the originals
 * however often a name was set. The environment belongs to the whole process, so sandboxes that
 * overlap in time must end in reverse order of creation.
 */
#include "support/sandbox.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace solvane::testing {

namespace {

std::filesystem::path makeTempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp, so root_ is absolute and survives a
  // change of working directory.
  std::string pattern =
      (tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp")) + "/solvane-sandbox-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so pattern is the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("sandbox: mkdtemp failed for " + pattern);
  return pattern;
}

}  // namespace

Sandbox::Sandbox() : root_(makeTempRoot()) {
  for (const auto& dir : {home(), config(), cache(), data()}) std::filesystem::create_directories(dir);
  SetEnv("HOME", home().string());
  SetEnv("XDG_CONFIG_HOME", config().string());
  SetEnv("XDG_CACHE_HOME", cache().string());
  SetEnv("XDG_DATA_HOME", data().string());
  // The registry folders are only named here; unlike the four above, they aren't created.
  SetEnv("SOLVANE_REGISTRY_USER_ROOT", userRegistry().string());
  SetEnv("SOLVANE_REGISTRY_MACHINE_ROOT", machineRegistry().string());
}

Sandbox::~Sandbox() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Tests may leave read-only folders behind; make them removable first.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because permissions follows them and would change a folder outside the
    // sandbox.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(root_, ec);
}

void Sandbox::remember(const std::string& name) {
  // After setting a name to "1" and then "2", the saved value is still the one from before "1".
  if (saved_.count(name) != 0) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
}

void Sandbox::SetEnv(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void Sandbox::UnsetEnv(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

std::string Sandbox::ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Sandbox::WriteFile(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace solvane::testing
