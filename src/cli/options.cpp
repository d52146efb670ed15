/*
 * Turns the command line into an Args, or into a finished answer (text and exit code) when the
 * program should end at once, and decides which file paths a pattern matches. ParseArgs walks the
 * arguments once from left to right and returns at the first mistake, help or version request, so
 * whatever follows is not looked at. Saved settings are not consulted: a value the user didn't
 * give stays unset for the caller to fill in. PathMatches keeps no state and serves later, when a
 * scan has produced paths.
 */
#include "cli/options.h"

#include <fnmatch.h>

#include <fmt/format.h>

#include "base/strings.h"

namespace solvane::cli {

namespace {

// The ranges 1-8 and 0-10 and the exit codes are repeated here by hand: ParseArgs checks the
// ranges and options.h holds the codes, so change them together.
constexpr std::string_view kUsage = R"(Usage: solvane-get [OPTIONS] LINK...
Downloads publicly shared Google Drive folders and files.

  -o, --output DIR      download folder (default: the saved download folder)
  -k, --api-key KEY     Drive API key for this run (default: the saved key; env SOLVANE_API_KEY)
  -j, --parallel N      files at once, 1-8
      --retries N       extra attempts per file, 0-10
  -l, --limit RATE      overall limit in bytes/s, K/M/G suffixes (powers of 1024); 0 = none
      --docs office|pdf export format for Google documents
      --overwrite       replace files that already exist
      --no-verify       don't check downloaded files against Drive's MD5 checksums
      --no-split        fetch each file over one connection (no byte ranges in parallel)
      --no-sync         don't wait for finished files to reach the disk (faster on many small
                        files; after a power cut a file may be damaged yet look complete)
      --include GLOB    only files whose path matches (repeatable)
      --exclude GLOB    leave out files whose path matches (repeatable)
      --list            scan only and print the tree
      --json            machine-readable output
  -h, --help            this text
      --version         the program's version

LINK is a share link or a bare Drive ID; several may be given.
A GLOB matches a path below the download folder ("My Share/Photos/*.jpg"), any
folder along it ("My Share/Photos"), or, without a "/", any one name along it
("*.pdf", "Photos"). As in the shell, "*" and "?" never match a "/" and "[...]"
matches one character of a set; "**" as a whole part of a path matches any
number of folders ("My Share/**/*.jpg"). Quote a GLOB so the shell leaves it
alone. Flags are not saved; defaults come from the settings the desktop
application uses.

Exit codes: 0 every chosen file done or already there; 1 some failed; 2 usage error or
no usable link; 3 scan failed; 130 interrupted (run the same command again to continue).
)";

// The range is checked before the cast to int: 4294967297 is refused here, where a cast first
// would wrap it to 1.
std::optional<int> parseIntIn(std::string_view s, int lo, int hi) {
  auto v = ParseInt64(s);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return static_cast<int>(*v);
}

// Leaves args unset, which tells the caller to print err and exit instead of running.
Parsed usageError(const std::string& msg) {
  Parsed p;
  p.exitCode = kExitUsage;
  p.err = fmt::format("solvane-get: {}\nTry \"solvane-get --help\" for the options.\n", msg);
  return p;
}

// One part of a pattern against one name: neither holds a "/".
bool globName(const std::string& pattern, std::string_view name) {
  // fnmatch needs NUL-terminated text and name is a view into a longer path, hence the copy.
  // Without FNM_PERIOD "*" matches ".hidden" too; a backslash in the pattern escapes the character
  // after it.
  return ::fnmatch(pattern.c_str(), std::string(name).c_str(), FNM_PATHNAME) == 0;
}

// Splits at every "/" and keeps empty parts: "a//b" gives "a", "" and "b", and an empty string
// gives one empty part, so the result is never empty. The parts are views into s, which must
// outlive them.
std::vector<std::string_view> parts(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

// A suffix sets the multiplier and is cut off before the number is read: "2M" becomes 2 * 1048576
// = 2097152. "K" alone leaves nothing to read and is refused; "0" is valid.
std::optional<int64_t> ParseRate(std::string_view s) {
  int64_t mult = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'k':
      case 'K':
        mult = int64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        mult = int64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        mult = int64_t{1} << 30;
        break;
      default:
        break;
    }
    if (mult != 1) s.remove_suffix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  auto v = ParseInt64(s);
  // Dividing the maximum keeps the product below from overflowing: with G the largest number
  // accepted is 8589934591.
  if (!v || *v < 0 || *v > INT64_MAX / mult) return std::nullopt;
  return *v * mult;
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> names = parts(path);
  if (pattern.find('/') == std::string_view::npos) {
    // By name, at any depth ("**" alone matches everything).
    const std::string pat(pattern);
    for (auto name : names) {
      if (pattern == "**" || globName(pat, name)) return true;
    }
    return false;
  }
  // From the top: a leading "/" changes nothing, a trailing one names a folder.
  while (pattern.starts_with('/')) pattern.remove_prefix(1);
  while (pattern.ends_with('/')) pattern.remove_suffix(1);
  // The search for "/" ran before the trimming, so "/Photos" and "Photos/" get here and match only
  // at the top, while plain "Photos" matches at any depth.
  std::vector<std::string> pats;
  for (auto p : parts(pattern)) pats.emplace_back(p);

  // reach[j]: the pattern parts so far can match the first j names. A match
  // of any first names counts: the file lies in a folder that matched.
  std::vector<bool> reach(names.size() + 1, false);
  reach[0] = true;
  for (const auto& pat : pats) {
    std::vector<bool> next(names.size() + 1, false);
    for (size_t j = 0; j <= names.size(); ++j) {
      if (!reach[j]) continue;
      if (pat == "**") {
        // Starting at k = j lets "**" stand for no folder at all.
        for (size_t k = j; k <= names.size(); ++k) next[k] = true;  // any number of folders
      } else if (j < names.size() && globName(pat, names[j])) {
        next[j + 1] = true;
      }
    }
    reach.swap(next);
  }
  // Count 0 is left out because a match must cover at least one name.
  for (size_t j = 1; j <= names.size(); ++j) {
    if (reach[j]) return true;
  }
  return false;
}

Parsed ParseArgs(std::span<const std::string> argv) {
  Args a;
  bool onlyLinks = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    // A lone "-" counts as a link, not an option; blank arguments are dropped silently.
    if (onlyLinks || arg == "-" || arg.empty() || arg[0] != '-') {
      if (!TrimSpace(arg).empty()) a.links.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyLinks = true;
      continue;
    }
    std::optional<std::string> inlineValue;
    // Only long options are split, at the first "=": "--include=a=b" has the value "a=b", while
    // "-j=4" stays whole and ends as an unknown option.
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    // Advances i past the argument it takes, even one that starts with "-": "-o --list" names a
    // folder "--list".
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 >= argv.size()) return std::nullopt;
      return argv[++i];
    };
    auto flagOnly = [&]() { return !inlineValue; };

    if (arg == "-h" || arg == "--help") {
      Parsed p;
      p.out = std::string(kUsage);
      return p;
    }
    if (arg == "--version") {
      Parsed p;
      p.out = fmt::format("solvane-get {}\n", SOLVANE_VERSION);
      return p;
    }
    // Flags must be dealt with before value() is called below, or they would swallow the link
    // after them.
    if (arg == "--overwrite" || arg == "--no-verify" || arg == "--no-split" || arg == "--no-sync" ||
        arg == "--list" || arg == "--json") {
      if (!flagOnly()) return usageError(fmt::format("{} takes no value.", arg));
      if (arg == "--overwrite") a.overwrite = true;
      if (arg == "--no-verify") a.noVerify = true;
      if (arg == "--no-split") a.noSplit = true;
      if (arg == "--no-sync") a.noSync = true;
      if (arg == "--list") a.list = true;
      if (arg == "--json") a.json = true;
      continue;
    }

    auto v = value();
    // Given twice, an option keeps its last value; only the include and exclude patterns add up.
    if (arg == "-o" || arg == "--output") {
      if (!v || v->empty()) return usageError(fmt::format("{} needs a folder.", arg));
      a.output = *v;
    } else if (arg == "-k" || arg == "--api-key") {
      if (!v) return usageError(fmt::format("{} needs a key.", arg));
      a.apiKey = *v;
    } else if (arg == "-j" || arg == "--parallel") {
      a.parallel = v ? parseIntIn(*v, 1, 8) : std::nullopt;
      if (!a.parallel) return usageError("--parallel must be a whole number from 1 to 8.");
    } else if (arg == "--retries") {
      a.retries = v ? parseIntIn(*v, 0, 10) : std::nullopt;
      if (!a.retries) return usageError("--retries must be a whole number from 0 to 10.");
    } else if (arg == "-l" || arg == "--limit") {
      a.limit = v ? ParseRate(*v) : std::nullopt;
      if (!a.limit)
        return usageError("--limit must be bytes per second, optionally with K, M or G (for example 2M).");
    } else if (arg == "--docs") {
      if (!v || (*v != "office" && *v != "pdf")) return usageError("--docs must be office or pdf.");
      a.docs = *v;
    } else if (arg == "--include" || arg == "--exclude") {
      if (!v || v->empty()) return usageError(fmt::format("{} needs a pattern.", arg));
      (arg == "--include" ? a.include : a.exclude).push_back(*v);
    } else {
      return usageError(fmt::format("unknown option {}.", arg));
    }
  }
  if (a.links.empty()) return usageError("give at least one share link or Drive ID.");
  Parsed p;
  p.args = std::move(a);
  return p;
}

}  // namespace solvane::cli
