/*
 * Carries one command from parsed arguments to exit code: it scans the links, then either prints
 * the tree or downloads the chosen files and sums up the result. Progress goes through the
 * Console, while errors and the final text are written directly, after the Console is closed if it
 * holds a live view. The engine's events and the interrupt handler meet the main thread in two
 * flags under one mutex, and the main thread sleeps until either is set. Scope guards take the
 * signal handlers away before the objects they use are destroyed.
 */
#include "cli/run.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/bridge.h"
#include "base/strings.h"
#include "cli/console.h"
#include "cli/folder.h"
#include "cli/text.h"
#include "engine/errors.h"
#include "engine/manager.h"
#include "gdrive/client.h"
#include "gdrive/errors.h"
#include "gdrive/links.h"
#include "settings/settings.h"

namespace solvane::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kPlainEvery = 5s;
// How long Ctrl+Z waits for the live block to be left before stopping anyway
// (a terminal that takes no output must not keep the process running).
constexpr auto kSuspendBound = 250ms;
constexpr std::string_view kNoConnection =
    "Couldn't reach Google Drive. Check your internet connection and try again.";

// Bypasses the Console, so close a live view first or the two outputs mix. The explicit length is
// needed because a string_view need not end in NUL.
void printErr(std::string_view text) {
  std::fprintf(stderr, "solvane-get: %.*s\n", int(text.size()), text.data());
}

// Runs fn when the scope ends, whichever way it ends.
template <class F>
struct Finally {
  // A copy of a Finally would run fn a second time, so create it in place and don't pass it
  // around.
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

std::unique_ptr<View> chooseView(const Args& a, bool live) {
  if (a.json) return NewJsonView();
  if (live) {
    LiveStyle style;
    style.unicode = TerminalUnicode();
    const char* noColor = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset and leaves colour on.
    style.color = noColor == nullptr || *noColor == '\0';
    return NewLiveView(StdoutTerminalSize(), style);
  }
  // A listing must stay clean for scripts: no progress lines among the tree.
  if (a.list) return NewJsonView();
  return NewPlainView(kPlainEvery);
}

// PathMatches splits at "/" only, so paths must go through here before they are matched.
std::string slashPath(const gdrive::Node& n) { return ReplaceAll(n.RelPath, "\\", "/"); }

// Nesting shows only as two spaces per level, so the tree reads correctly only if Nodes lists a
// folder right before its contents. The reason a file can't be downloaded takes the place of its
// size; a negative size is left out, while 0 is shown.
void printTree(const gdrive::ScanOutput& r) {
  std::string out;
  for (const auto& n : r.Nodes) {
    std::string line(static_cast<size_t>(n->Depth) * 2, ' ');
    line += Printable(n->Name);
    if (n->IsFolder()) {
      line += "/";
    } else if (!n->NoDownload.empty()) {
      line += "  (" + Printable(n->NoDownload) + ")";
    } else if (n->Size >= 0) {
      line += "  " + HumanBytes(static_cast<double>(n->Size));
    }
    out += line + "\n";
  }
  WriteStdout(out);
}

// The message for a failed scan: a Drive error's own sentence, else the
// connection sentence with what went wrong underneath.
std::string scanFailure(const Error& err) {
  if (gdrive::KindOf(err) != gdrive::ErrNetwork) return Sentence(err.message());
  return fmt::format("{}\n  ({})", kNoConnection, Printable(err.message()));
}

// Exclusion wins: with --include "*.jpg" and --exclude "Trash", "My Share/Trash/a.jpg" passes the
// first test and fails the second. Without an include pattern every path starts out chosen. Holds
// a reference, so the Args must outlive it.
struct Filter {
  const Args& a;
  [[nodiscard]] bool active() const { return !a.include.empty() || !a.exclude.empty(); }
  [[nodiscard]] bool chosen(const std::string& path) const {
    auto any = [&](const std::vector<std::string>& globs) {
      for (const auto& g : globs) {
        if (PathMatches(g, path)) return true;
      }
      return false;
    };
    if (!a.include.empty() && !any(a.include)) return false;
    return !any(a.exclude);
  }
};

// Where the files are: the folder the job started in, followed if it was
// renamed or moved while the job ran.
std::string whereFilesAre(const std::string& dir, const HeldFolder* held) {
  // Without a handle the default Where says kUnmoved with an empty path, which is why that case
  // prints dir and not now.path.
  const HeldFolder::Where now = held != nullptr ? held->Now() : HeldFolder::Where{};
  switch (now.kind) {
    case HeldFolder::Where::kMoved:
      return fmt::format("The download folder was moved while downloading (it was {}).\nFiles are in {}\n",
                         Printable(dir), Printable(now.path));
    case HeldFolder::Where::kLost:
      return fmt::format(
          "The download folder {} was moved or deleted while downloading, and it can't be found.\n",
          Printable(dir));
    case HeldFolder::Where::kUnmoved:
      break;
  }
  return fmt::format("Files are in {}\n", Printable(dir));
}

// Builds the closing text from one snapshot. Failed files are listed whatever the filter says, but
// files that can't be downloaded only if the user's patterns would have chosen them; otherwise an
// --include of one folder would bring up complaints about others.
std::string summary(const engine::Tick& t, const gdrive::ScanOutput& r, const Filter& filter,
                    const std::string& dir, const HeldFolder* held, bool interrupted) {
  const auto& c = t.Files;
  std::string out;
  std::vector<std::string> parts;
  if (interrupted) {
    // Files already there count as done here: 40 downloaded and 2 skipped out of 100 read "42 of
    // 100".
    out += fmt::format(
        "Stopped: {} of {} files done ({}). Partial files were kept; run the same command again "
        "to continue.\n",
        c.Done + c.Skipped, c.Total, HumanBytes(static_cast<double>(t.DoneBytes)));
  } else {
    parts.push_back(fmt::format("{} downloaded", c.Done));
    if (c.Skipped > 0) parts.push_back(fmt::format("{} already there", c.Skipped));
    if (c.Failed > 0) parts.push_back(fmt::format("{} failed", c.Failed));
    out += fmt::format("Finished: {} ({} in {}).\n", Join(parts, ", "),
                       HumanBytes(static_cast<double>(t.DoneBytes)), HumanDuration(t.Elapsed));
  }
  out += whereFilesAre(dir, held);

  std::vector<std::string> failed;
  std::vector<std::string> na;
  for (const auto& u : t.Updates) {
    // u.I indexes the scan's nodes, so r must be the very scan the job was loaded with; an index
    // outside it is passed over.
    if (u.I < 0 || static_cast<size_t>(u.I) >= r.Nodes.size()) continue;
    const std::string path = u.Path ? *u.Path : slashPath(*r.Nodes[static_cast<size_t>(u.I)]);
    if (u.St == engine::Status::Failed) {
      failed.push_back(fmt::format("  {}: {}", Printable(path), Printable(u.Err)));
    } else if (u.St == engine::Status::NA && (!filter.active() || filter.chosen(path))) {
      na.push_back(fmt::format("  {}: {}", Printable(path), Printable(u.Err)));
    }
  }
  if (!failed.empty()) out += fmt::format("Failed ({}):\n{}\n", failed.size(), Join(failed, "\n"));
  if (!na.empty()) out += fmt::format("Not downloadable ({}):\n{}\n", na.size(), Join(na, "\n"));
  return out;
}

}  // namespace

// Locals are destroyed in reverse order, and the declarations below rely on it: a guard comes
// after what its handler uses, and the manager after the flags its callback sets. Keep that order
// when adding any.
int Run(const Args& a, Signals& signals) {
  const settings::Settings saved = settings::Load();

  auto parsed = gdrive::ParseLinks(Join(a.links, "\n"));
  if (parsed.Links.empty()) {
    printErr(Sentence(parsed.Err ? parsed.Err->message() : "paste a Google Drive folder or file link"));
    return kExitUsage;
  }
  if (parsed.Err && !a.json)
    printErr("warning: " + Sentence(parsed.Err->message()) + " Going on with the others.");

  // Later sources win: the saved key, then a non-empty environment variable, then --api-key, which
  // replaces the others even when its value is empty.
  std::string key = saved.APIKey;
  if (const char* e = std::getenv("SOLVANE_API_KEY"); e != nullptr && *e != '\0') key = e;
  if (a.apiKey) key = *a.apiKey;
  auto client = gdrive::NewClient(key);

  // An unset TERM still counts as a capable terminal; only "dumb" rules the live view out.
  const bool live = !a.json && StdoutIsTerminal() && [] {
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string_view(term) != "dumb";
  }();
  Console console(chooseView(a, live));
  if (live) HideCursor();
  // Covers every return below. Close comes first so that the view's last text is out before the
  // cursor returns; paths that have already closed the console lose nothing, as a second Close
  // does nothing.
  Finally restoreCursor{[&console] {
    console.Close();
    ShowCursor();
  }};
  signals.OnResize([&console] { console.Resized(StdoutTerminalSize()); });
  Finally forgetResize{[&signals] { signals.OnResize(nullptr); }};
  if (live) {
    signals.OnSuspend([&console] { console.Suspend(kSuspendBound); });
    signals.OnResume([&console] { console.Resume(); });
  }
  Finally forgetSuspend{[&signals] {
    signals.OnSuspend(nullptr);
    signals.OnResume(nullptr);
  }};

  // ---- scan ----
  std::shared_ptr<gdrive::ScanOutput> result;
  {
    auto [scanCtx, cancelScan] = WithCancel(Context::Background());
    signals.OnInterrupt([c = cancelScan] { c(); });
    Finally forget{[&signals] { signals.OnInterrupt(nullptr); }};
    auto progress = [&console](const gdrive::ScanProgress& p) { console.Scanning(p); };
    auto scanned = client->Scan(scanCtx, parsed.Links, a.docs.value_or(saved.DocsFormat), progress);
    // Tested before the scan's own result: a cancelled scan may come back as an error, and it must
    // end as 130 and not as a scan failure.
    if (signals.Interrupted()) {
      console.Close();
      printErr("Stopped while scanning.");
      return kExitInterrupted;
    }
    if (!scanned) {
      console.Close();
      printErr(scanFailure(scanned.error()));
      return kExitScan;
    }
    result = std::make_shared<gdrive::ScanOutput>(std::move(*scanned));
  }

  // From the end of the scan on, Ctrl+C stops the job wherever it comes:
  // before the download starts it keeps it from starting.
  std::mutex mu;
  // Paired with mu, it wakes the main thread when finished or interrupted turns true. Neither flag
  // is ever set back, so a stop request seen once holds for the rest of the run.
  std::condition_variable cv;
  bool finished = false;
  bool interrupted = false;
  signals.OnInterrupt([&] {
    {
      std::lock_guard lock(mu);
      interrupted = true;
    }
    cv.notify_all();
  });
  Finally forgetInterrupt{[&signals] { signals.OnInterrupt(nullptr); }};
  // One that came while no handler was set (the scan's was already gone).
  if (signals.Interrupted()) {
    std::lock_guard lock(mu);
    interrupted = true;
  }
  auto stopRequested = [&] {
    std::lock_guard lock(mu);
    return interrupted;
  };

  // Off a terminal, warnings go with the errors so that scripts see them.
  for (const auto& w : result->Warnings) {
    if (!live) {
      printErr("warning: " + Printable(w));
    } else {
      console.Message("warning: " + Printable(w));
    }
  }

  // ---- job ----
  engine::Manager manager([&](const engine::Event& e) {
    if (e.Name == engine::kEventFinished) {
      // Queued before finished is set: once the main thread wakes it closes the console, and the
      // closing line must already be in the queue by then.
      console.Finished(std::get<engine::Counts>(e.Payload));
      {
        std::lock_guard lock(mu);
        finished = true;
      }
      cv.notify_all();
    } else {
      // Any event other than the finishing one is taken to carry a Tick; std::get throws if a new
      // kind of event carries something else.
      console.Tick(std::get<engine::Tick>(e.Payload));
    }
  });
  manager.SetClient(client);
  if (auto st = manager.Load(result); !st) {
    console.Close();
    printErr(Sentence(st.error().message()));
    return kExitScan;
  }

  // The listing shows the whole scan: --include and --exclude are not applied to it.
  if (a.list) {
    console.Close();
    ShowCursor();
    if (stopRequested()) {
      printErr("Stopped before listing.");
      return kExitInterrupted;
    }
    if (a.json) {
      // Written as it is made: a tree of a large job would cost several times its text.
      app::WriteScanResult(*result, manager.Snapshot(), WriteStdout);
      WriteStdout("\n");
    } else {
      printTree(*result);
    }
    return kExitOK;
  }

  const Filter filter{a};
  // Unset means no filter was given; set, it holds the indexes into Nodes of the files the filter
  // chose.
  std::optional<std::vector<int>> selection;
  std::vector<std::string> paths;
  paths.reserve(result->Nodes.size());
  int64_t chosenBytes = 0;
  int chosenFiles = 0;
  for (size_t i = 0; i < result->Nodes.size(); ++i) {
    const auto& n = *result->Nodes[i];
    // Added before either continue, so that paths[i] stays in step with Nodes[i], folders
    // included. The filter below gets the raw path, not this printable form.
    paths.push_back(Printable(slashPath(n)));
    if (n.IsFolder() || !n.NoDownload.empty()) continue;
    if (filter.active() && !filter.chosen(slashPath(n))) continue;
    if (filter.active()) {
      if (!selection) selection.emplace();
      selection->push_back(static_cast<int>(i));
    }
    ++chosenFiles;
    // Files of unknown size add nothing, so the total shown can be too low; at 0 the message
    // leaves it out.
    if (n.Size > 0) chosenBytes += n.Size;
  }
  if (filter.active() && !selection) selection.emplace();
  console.Loaded(std::move(paths));

  engine::Options opts;
  std::error_code ec;
  const std::filesystem::path dir = a.output.value_or(saved.DownloadDir);
  // Normalised as text, without following links: "../dl" given in /home/u becomes /home/dl. If the
  // current folder can't be read, the path is used as given.
  opts.Dir = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) opts.Dir = dir.string();
  opts.Parallel = a.parallel.value_or(saved.Parallel);
  opts.Retries = a.retries.value_or(saved.Retries);
  // The option is in bytes and the setting in units of 1024: a saved 500 gives 512000. A given 0
  // is a set value, so it lifts the saved limit.
  opts.LimitBps = a.limit.value_or(saved.SpeedLimitKB * 1024);
  opts.Overwrite = a.overwrite || saved.Overwrite;
  opts.Verify = !a.noVerify;
  opts.Split = !a.noSplit;
  opts.Durable = !a.noSync;

  // After a stop request this return and the steps below are skipped, so the run reaches the end
  // and reports itself as stopped, not as having nothing to do.
  if (chosenFiles == 0 && !stopRequested()) {
    console.Close();
    if (!a.json) {
      WriteStdout(filter.active()
                      ? "Nothing to download: no file matches the --include and --exclude patterns.\n"
                      : "Nothing to download: the link holds no file that can be downloaded.\n");
    }
    return kExitOK;
  }

  // On success this also clears an error left in ec by absolute() above.
  if (!stopRequested()) std::filesystem::create_directories(opts.Dir, ec);
  if (!stopRequested() && (ec || !std::filesystem::is_directory(opts.Dir))) {
    console.Close();
    printErr(fmt::format("Can't save files in {}. Choose a different download folder with --output.",
                         Printable(opts.Dir)));
    return kExitFailed;
  }

  if (!a.json && !stopRequested()) {
    console.Message(fmt::format(
        "Downloading {} file{}{} from \"{}\" into {}", chosenFiles, chosenFiles == 1 ? "" : "s",
        chosenBytes > 0 ? fmt::format(" ({})", HumanBytes(static_cast<double>(chosenBytes))) : std::string(),
        Printable(result->Title), Printable(opts.Dir)));
  }

  // A stop request puts Ok() in place of Start; the wait below then returns at once because
  // interrupted is already set.
  if (auto st = stopRequested() ? Ok() : manager.Start(opts, selection); !st) {
    console.Close();
    if (st.error().As<engine::FolderError>() != nullptr) {
      printErr(fmt::format("Can't create folders in {}. Choose a different download folder with --output.",
                           Printable(opts.Dir)));
    } else {
      printErr(Sentence(st.error().message()));
    }
    return kExitFailed;
  }
  // The folder the job writes into, to follow it if it is moved meanwhile.
  std::unique_ptr<HeldFolder> held;
  // Taken after Start, when the manager has its root folder open. If there is none or the copy
  // fails, held stays null and the summary names the original path.
  if (const auto root = manager.Root()) held = HeldFolder::Of(root->fd(), opts.Dir);
  {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so a job that ended before this point isn't missed.
    cv.wait(lock, [&] { return finished || interrupted; });
  }
  if (!finished) manager.Stop();  // returns once every transfer has

  // Taken after Stop has returned, so no transfer changes the counts between here and the summary.
  const engine::Tick t = manager.Snapshot();
  // Judged by finished, not by interrupted: if the job ended and Ctrl+C came too, it counts as
  // finished.
  const bool stopped = !finished;
  // Scripts reading --json see how the job ended on its last line.
  if (stopped) console.Interrupted(t.Files);
  // The summary goes straight to standard output, so everything queued must be written first.
  console.Close();
  ShowCursor();
  if (!a.json) WriteStdout(summary(t, *result, filter, opts.Dir, held.get(), stopped));
  if (stopped) return kExitInterrupted;
  return t.Files.Failed > 0 ? kExitFailed : kExitOK;
}

}  // namespace solvane::cli
