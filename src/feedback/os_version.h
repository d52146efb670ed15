// The operating system's name and version as reports show it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace solvane::feedback {

// This system's version text, worked out once per process. Windows: "Windows
// 11 (build 22631)"; Linux: the distribution's name and the kernel release,
// such as "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)".
std::string OSVersion();

// The Windows naming rule from the true version numbers: "Windows 11" for
// major 10 from build 22000 on, "Windows 10" for any other major of 10 or
// more, else "Windows <major>.<minor>"; then " (build <build>)".
std::string WindowsVersionName(uint32_t major, uint32_t minor, uint32_t build);

// The PRETTY_NAME of an os-release file (else NAME and VERSION_ID), unquoted;
// empty when it has neither.
std::string osReleaseName(std::string_view text);

// The Linux text from its inputs: the os-release text (empty when no file
// could be read) and uname's system name and release (empty when uname
// failed). "<distribution> (kernel <release>)"; the system name (or "Linux")
// stands in for a distribution without a name.
std::string linuxVersionText(std::string_view osRelease, std::string_view sysname, std::string_view release);

}  // namespace solvane::feedback
