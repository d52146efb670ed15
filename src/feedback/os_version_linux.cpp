// Linux: the distribution from os-release and the kernel release from uname,
// standing in for the true Windows version numbers.
#include <sys/utsname.h>

#include "base/files.h"
#include "feedback/os_version.h"

namespace solvane::feedback {
namespace {

constexpr int64_t kMaxOsRelease = int64_t{64} * 1024;

std::string Compute() {
  std::string text;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto read = ReadFile(path, kMaxOsRelease);
    if (read && !osReleaseName(*read).empty()) {
      text = std::move(*read);
      break;
    }
  }
  struct utsname u {};
  if (::uname(&u) != 0) return linuxVersionText(text, "", "");
  return linuxVersionText(text, u.sysname, u.release);
}

}  // namespace

std::string OSVersion() {
  static const std::string version = Compute();
  return version;
}

}  // namespace solvane::feedback
