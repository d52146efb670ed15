// The command line of solvane-get: flags, their checks and the help text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace solvane::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitScan = 3;
inline constexpr int kExitInterrupted = 130;

// What the user asked for. Unset values come from the saved settings.
struct Args {
  std::vector<std::string> links;
  std::optional<std::string> output;
  std::optional<std::string> apiKey;
  std::optional<int> parallel;
  std::optional<int> retries;
  std::optional<int64_t> limit;
  std::optional<std::string> docs;
  bool overwrite = false;
  bool noVerify = false;
  bool noSplit = false;
  bool noSync = false;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool list = false;
  bool json = false;
};

// Either the arguments to run with, or the end of the program: its exit code
// and what to print first (help and version on stdout, mistakes on stderr).
struct Parsed {
  std::optional<Args> args;
  int exitCode = kExitOK;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name.
Parsed ParseArgs(std::span<const std::string> argv);

// "512K", "2M", "1G" (powers of 1024) or plain bytes per second.
std::optional<int64_t> ParseRate(std::string_view text);

// Whether a file's "/" path (below the download folder) matches a pattern:
// the whole path or one of its parent folders matches it, or, for a pattern
// without "/", one name along the path does. Shell rules: "*" and "?" never
// match "/", "[...]" is a set of characters, and "**" as a whole part of the
// pattern matches any number of folders (none included); elsewhere "**" is
// just "*".
bool PathMatches(std::string_view pattern, std::string_view path);

}  // namespace solvane::cli
