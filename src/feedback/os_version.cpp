/*
 * Builds the system version text from inputs handed in as arguments, without asking the system
 * itself. linuxVersionText gets the distribution through osReleaseName, which reads os-release
 * line by line and unquotes the values; WindowsVersionName works from the version numbers alone.
 */
#include "feedback/os_version.h"

#include <fmt/format.h>

namespace solvane::feedback {
namespace {

// A value of an os-release line: shell-style quotes removed, \" \\ \$ \` unescaped.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    // Inside single quotes a backslash is an ordinary character, so nothing is unescaped.
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash before another character, or at the very end, stays: a\$b gives a$b, but a\nb
      // is unchanged.
      if (v[i] == '\\' && i + 1 < v.size() &&
          std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) {
        ++i;
      }
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string WindowsVersionName(uint32_t major, uint32_t minor, uint32_t build) {
  std::string name;
  // Windows 11 still reports major 10, so the build decides: 22631 is Windows 11, 19045 is Windows
  // 10.
  if (major == 10 && build >= 22000) {
    name = "Windows 11";
  } else if (major >= 10) {
    name = "Windows 10";
  } else {
    name = fmt::format("Windows {}.{}", major, minor);
  }
  return fmt::format("{} (build {})", name, build);
}

std::string osReleaseName(std::string_view text) {
  std::string pretty, name, version;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed is read too: the rest then becomes empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string value = Unquote(line.substr(eq + 1));
    // A repeated key keeps its last value.
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  if (!pretty.empty()) return pretty;
  if (!name.empty() && !version.empty()) return name + " " + version;
  return name;
}

std::string linuxVersionText(std::string_view osRelease, std::string_view sysname, std::string_view release) {
  std::string name = osReleaseName(osRelease);
  if (name.empty()) name = sysname.empty() ? "Linux" : std::string(sysname);
  if (!release.empty()) name += fmt::format(" (kernel {})", release);
  return name;
}

}  // namespace solvane::feedback
