// solvane-get: the command-line front end. Scans share links, then downloads
// the chosen files with the same engine and settings as the desktop window.
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/bridge.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine/manager.h"
#include "gdrive/client.h"
#include "gdrive/links.h"
#include "settings/settings.h"

namespace {

using namespace solvane;
using namespace std::chrono_literals;

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitScan = 3;
constexpr int kExitInterrupted = 130;

constexpr const char* kUsage = R"(Usage: solvane-get [OPTIONS] LINK...
Downloads publicly shared Google Drive folders and files.

  -o, --output DIR      download folder (default: the saved download folder)
  -k, --api-key KEY     Drive API key for this run (default: the saved key; env SOLVANE_API_KEY)
  -j, --parallel N      files at once, 1-8
      --retries N       extra attempts per file, 0-10
  -l, --limit RATE      overall limit in bytes/s, K/M/G suffixes (powers of 1024); 0 = none
      --docs office|pdf export format for Google documents
      --overwrite       replace files that already exist
      --include GLOB    only files whose path matches (repeatable)
      --exclude GLOB    leave out files whose path matches (repeatable)
      --list            scan only and print the tree
      --json            machine-readable output
  -h, --help            this text
      --version         the program's version

Exit codes: 0 every chosen file done or already there; 1 some failed; 2 usage error or
no usable link; 3 scan failed; 130 interrupted.
)";

struct Args {
  std::vector<std::string> links;
  std::optional<std::string> output;
  std::optional<std::string> apiKey;
  std::optional<int> parallel;
  std::optional<int> retries;
  std::optional<int64_t> limit;
  std::optional<std::string> docs;
  bool overwrite = false;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool list = false;
  bool json = false;
};

// "512K", "2M", "1G" (powers of 1024) or plain bytes.
std::optional<int64_t> parseRate(std::string_view s) {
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
  auto v = ParseInt64(s);
  if (!v || *v < 0 || *v > INT64_MAX / mult) return std::nullopt;
  return *v * mult;
}

std::optional<int> parseIntIn(std::string_view s, int lo, int hi) {
  auto v = ParseInt64(s);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return static_cast<int>(*v);
}

void usageError(const std::string& msg) {
  std::fprintf(stderr, "solvane-get: %s\nTry \"solvane-get --help\" for the options.\n", msg.c_str());
}

// Parses the command line; an exit code when the run ends here.
std::optional<int> parseArgs(int argc, char** argv, Args& a) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto need = [&](const char* what) -> std::optional<std::string> {
      auto v = value();
      if (!v) usageError(fmt::format("{} needs {}.", arg, what));
      return v;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOK;
    }
    if (arg == "--version") {
      std::printf("solvane-get %s\n", SOLVANE_VERSION);
      return kExitOK;
    }
    if (arg == "-o" || arg == "--output") {
      auto v = need("a folder");
      if (!v) return kExitUsage;
      a.output = *v;
    } else if (arg == "-k" || arg == "--api-key") {
      auto v = need("a key");
      if (!v) return kExitUsage;
      a.apiKey = *v;
    } else if (arg == "-j" || arg == "--parallel") {
      auto v = need("a number");
      if (!v) return kExitUsage;
      a.parallel = parseIntIn(*v, 1, 8);
      if (!a.parallel) {
        usageError("--parallel must be a whole number from 1 to 8.");
        return kExitUsage;
      }
    } else if (arg == "--retries") {
      auto v = need("a number");
      if (!v) return kExitUsage;
      a.retries = parseIntIn(*v, 0, 10);
      if (!a.retries) {
        usageError("--retries must be a whole number from 0 to 10.");
        return kExitUsage;
      }
    } else if (arg == "-l" || arg == "--limit") {
      auto v = need("a rate");
      if (!v) return kExitUsage;
      a.limit = parseRate(*v);
      if (!a.limit) {
        usageError("--limit must be bytes per second, optionally with K, M or G (for example 2M).");
        return kExitUsage;
      }
    } else if (arg == "--docs") {
      auto v = need("office or pdf");
      if (!v) return kExitUsage;
      if (*v != "office" && *v != "pdf") {
        usageError("--docs must be office or pdf.");
        return kExitUsage;
      }
      a.docs = *v;
    } else if (arg == "--overwrite") {
      a.overwrite = true;
    } else if (arg == "--include" || arg == "--exclude") {
      auto v = need("a pattern");
      if (!v) return kExitUsage;
      (arg == "--include" ? a.include : a.exclude).push_back(*v);
    } else if (arg == "--list") {
      a.list = true;
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      usageError(fmt::format("unknown option {}.", arg));
      return kExitUsage;
    } else {
      a.links.push_back(arg);
    }
  }
  if (a.links.empty()) {
    usageError("give at least one share link or Drive ID.");
    return kExitUsage;
  }
  return std::nullopt;
}

std::string humanBytes(double b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (b >= 1024 && u < 4) {
    b /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", b, units[u]) : fmt::format("{:.1f} {}", b, units[u]);
}

std::string humanDuration(double secs) {
  const auto s = static_cast<int64_t>(secs + 0.5);
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s / 60 % 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

// Handles SIGINT and SIGTERM on a thread of its own: the first asks for a
// clean stop, a second ends the process at once.
class Interrupts {
 public:
  Interrupts() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      int sig = 0;
      while (sigwait(&set_, &sig) == 0) {
        if (count_.fetch_add(1) > 0) _exit(kExitInterrupted);
        std::function<void()> fn;
        {
          std::lock_guard lock(mu_);
          fn = onInterrupt_;
        }
        if (fn) fn();
      }
    });
    thread_.detach();
  }
  void OnInterrupt(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onInterrupt_ = std::move(fn);
  }
  [[nodiscard]] bool Interrupted() const { return count_.load() > 0; }

 private:
  sigset_t set_{};
  std::thread thread_;
  std::mutex mu_;
  std::function<void()> onInterrupt_;
  std::atomic<int> count_{0};
};

bool matchesAny(const std::vector<std::string>& globs, const std::string& path) {
  for (const auto& g : globs) {
    if (::fnmatch(g.c_str(), path.c_str(), 0) == 0) return true;
  }
  return false;
}

void printTree(const gdrive::ScanOutput& r) {
  for (const auto& n : r.Nodes) {
    std::string line(static_cast<size_t>(n->Depth) * 2, ' ');
    line += n->Name;
    if (n->IsFolder()) {
      line += "/";
    } else if (!n->NoDownload.empty()) {
      line += "  (" + n->NoDownload + ")";
    } else if (n->Size >= 0) {
      line += "  " + humanBytes(static_cast<double>(n->Size));
    }
    std::printf("%s\n", line.c_str());
  }
}

int run(const Args& a, Interrupts& interrupts) {
  const bool tty = ::isatty(STDERR_FILENO) == 1 && !a.json;
  settings::Settings saved = settings::Load();

  auto parsed = gdrive::ParseLinks(Join(a.links, "\n"));
  if (parsed.Links.empty()) {
    std::fprintf(stderr, "solvane-get: %s\n",
                 parsed.Err ? parsed.Err->message().c_str() : "No Google Drive link was found.");
    return kExitUsage;
  }

  std::string key = saved.APIKey;
  if (const char* e = std::getenv("SOLVANE_API_KEY"); e != nullptr && *e != '\0') key = e;
  if (a.apiKey) key = *a.apiKey;
  auto client = gdrive::NewClient(key);

  auto [scanCtx, cancelScan] = WithCancel(Context::Background());
  interrupts.OnInterrupt([c = cancelScan] { c(); });
  std::mutex progressMu;
  auto progress = [&](const gdrive::ScanProgress& p) {
    if (!tty) return;
    std::lock_guard lock(progressMu);
    std::fprintf(stderr, "\r\x1b[KScanning: %" PRId64 " folders, %" PRId64 " files", p.Folders, p.Files);
  };
  auto scanned = client->Scan(scanCtx, parsed.Links, a.docs.value_or(saved.DocsFormat), progress);
  if (tty) std::fprintf(stderr, "\r\x1b[K");
  if (interrupts.Interrupted()) return kExitInterrupted;
  if (!scanned) {
    std::fprintf(stderr, "solvane-get: %s\n", scanned.error().message().c_str());
    return kExitScan;
  }
  auto result = std::make_shared<gdrive::ScanOutput>(std::move(*scanned));
  if (!a.json) {
    for (const auto& w : result->Warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  }

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  engine::Tick last;
  engine::Counts finalCounts;
  auto lastPrint = Clock::now();
  auto emit = [&](const engine::Event& e) {
    std::lock_guard lock(mu);
    if (e.Name == engine::kEventFinished) {
      finalCounts = std::get<engine::Counts>(e.Payload);
      finished = true;
      if (a.json) {
        Json j = Json::object();
        j["event"] = "finished";
        j["files"] = finalCounts;
        std::printf("%s\n", j.dump().c_str());
        std::fflush(stdout);
      }
      cv.notify_all();
      return;
    }
    last = std::get<engine::Tick>(e.Payload);
    if (a.json) {
      Json j = Json::object();
      j["event"] = "tick";
      for (auto& [k, v] : Json(last).items()) j[k] = v;
      std::printf("%s\n", j.dump().c_str());
      std::fflush(stdout);
      return;
    }
    const auto now = Clock::now();
    if (!tty && now - lastPrint < 5s) return;
    lastPrint = now;
    std::string line =
        fmt::format("{:5.1f}%  {} of {}  {}/s", last.Percent, humanBytes(static_cast<double>(last.DoneBytes)),
                    humanBytes(static_cast<double>(last.TotalBytes)), humanBytes(last.Speed));
    if (last.ETA > 0)
      line += fmt::format("  {}{} left", last.ETAApprox ? "about " : "", humanDuration(last.ETA));
    line += fmt::format("  files {}/{}", last.Files.Done + last.Files.Skipped, last.Files.Total);
    if (last.Files.Failed > 0) line += fmt::format(", {} failed", last.Files.Failed);
    if (tty) {
      std::fprintf(stderr, "\r\x1b[K%s", line.c_str());
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };

  engine::Manager manager(emit);
  struct ForgetInterrupt {
    Interrupts& i;
    ~ForgetInterrupt() { i.OnInterrupt(nullptr); }
  } forget{interrupts};
  manager.SetClient(client);
  if (auto st = manager.Load(result); !st) {
    std::fprintf(stderr, "solvane-get: %s\n", st.error().message().c_str());
    return kExitScan;
  }

  if (a.list) {
    if (a.json) {
      std::printf("%s\n", app::ScanResult(*result, manager.Snapshot()).dump().c_str());
    } else {
      printTree(*result);
    }
    return kExitOK;
  }

  std::optional<std::vector<int>> selection;
  if (!a.include.empty() || !a.exclude.empty()) {
    selection.emplace();
    for (size_t i = 0; i < result->Nodes.size(); ++i) {
      const auto& n = *result->Nodes[i];
      if (n.IsFolder()) continue;
      const std::string path = ReplaceAll(n.RelPath, "\\", "/");
      if (!a.include.empty() && !matchesAny(a.include, path)) continue;
      if (matchesAny(a.exclude, path)) continue;
      selection->push_back(static_cast<int>(i));
    }
  }

  engine::Options opts;
  opts.Dir = a.output.value_or(saved.DownloadDir);
  opts.Parallel = a.parallel.value_or(saved.Parallel);
  opts.Retries = a.retries.value_or(saved.Retries);
  opts.LimitBps = a.limit.value_or(saved.SpeedLimitKB * 1024);
  opts.Overwrite = a.overwrite || saved.Overwrite;

  interrupts.OnInterrupt([&manager, &mu, &cv] {
    manager.Stop();
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  if (auto st = manager.Start(opts, selection); !st) {
    std::fprintf(stderr, "solvane-get: %s\n", st.error().message().c_str());
    return kExitFailed;
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished || interrupts.Interrupted(); });
  }
  if (interrupts.Interrupted()) {
    manager.Stop();
    if (tty) std::fprintf(stderr, "\n");
    if (!a.json)
      std::fprintf(stderr, "Stopped. Partial files were kept; run the same command again to continue.\n");
    return kExitInterrupted;
  }
  if (tty) std::fprintf(stderr, "\n");

  const engine::Tick t = manager.Snapshot();
  if (!a.json) {
    std::fprintf(stderr,
                 "%" PRId64 " downloaded, %" PRId64 " already there, %" PRId64 " failed, %" PRId64
                 " not downloadable; %s in %s. Files are in %s\n",
                 t.Files.Done, t.Files.Skipped, t.Files.Failed, t.Files.NA,
                 humanBytes(static_cast<double>(t.DoneBytes)).c_str(), humanDuration(t.Elapsed).c_str(),
                 opts.Dir.c_str());
    for (const auto& u : t.Updates) {
      if (u.St != engine::Status::Failed) continue;
      const auto& n = *result->Nodes[static_cast<size_t>(u.I)];
      std::fprintf(stderr, "failed: %s: %s\n", ReplaceAll(n.RelPath, "\\", "/").c_str(), u.Err.c_str());
    }
  }
  return t.Files.Failed > 0 ? kExitFailed : kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (auto code = parseArgs(argc, argv, a)) return *code;
  Interrupts interrupts;
  return run(a, interrupts);
}
