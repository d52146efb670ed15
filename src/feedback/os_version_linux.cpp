// Linux: the distribution from os-release and the kernel release from uname,
// standing in for the true Windows version numbers.
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "feedback/os_version.h"

namespace solvane::feedback {
namespace {

std::string Compute() {
  std::string name;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    name = osReleaseName(text.str());
    if (!name.empty()) break;
  }
  struct utsname u {};
  const bool haveKernel = ::uname(&u) == 0;
  if (name.empty()) name = haveKernel ? u.sysname : "Linux";
  if (haveKernel) name += std::string(" (kernel ") + u.release + ")";
  return name;
}

}  // namespace

std::string OSVersion() {
  static const std::string version = Compute();
  return version;
}

}  // namespace solvane::feedback
