// The page's file list in the real window with a 100,000-node scan result:
// time from the answer to the first painted list, frame times while scrolling
// the whole list and what each scroll cost the program's processes and
// threads (CPU time and page faults per frame), the cost of applying one
// tick with 100 changed rows, and the memory of the program's processes
// with the list loaded.
//
//   build/<dir>/bench/page_list [--nodes N] [--step PX] [--frames N] [--css RULES]
//                               [--settle S] [--memory] [--program PATH] [--objects]
//                               [--scan] [--literal] [--driver-copies] [--before JS]
//                               [--control]
//
// --step sets how far the list moves each frame (default 4200 px, a hundred
// rows: every pooled row changes each frame) and --frames stops the scroll
// early; --css adds style rules before scrolling, to find out what the
// painting spends its time on. Memory is read before loading, right after,
// and, with --settle S, S seconds later (before the first scroll); --memory
// stops there and reads it 3 and 20 s after loading unless told otherwise.
// --program runs another build of the desktop program, to compare two
// (--objects sends the scan as an object per node, the form the page took
// before it took columns, for a build from before that); --scan has the
// page scan the tree from the fake Google instead, so the answer comes
// through the bridge itself (a minute or two); --literal hands the answer
// over as a literal in a script the engine compiles, as the bridge did
// before its answers took the form the engine reads as JSON;
// --driver-copies has the page read the text in the WebDriver call that
// brings it, so WebDriver's own copies of it are still there when the list
// is loaded (how it was measured before);
// --before runs a page script (a function body) just before the first
// scroll, to find out what would spare that scroll its late frames;
// --control scrolls once more before it, so that what is shown as the
// first scroll has nothing left to pay for being first: how often it
// misses the later scrolls' p95 then is how often two scrolls alike do.
//
// Needs Xvfb, WebKitWebDriver and the desktop program (built with it). The
// result is made by the application's own code and handed to the page as
// the bridge hands it over: JSON text that the page's engine reads with its
// JSON reader, not compiled as script (nodes in depth-first order, a first
// tick with every file); the page's loader then gets the parsed answer.
// WebDriver can only bring the text as an argument, which leaves copies of
// it that a bridge answer doesn't: the page holds the text until they are
// collected, then reads it as part of the load.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/bridge.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/job.h"
#include "fake-google/scenario.h"
#include "gdrive/scan.h"
#include "support/window/process.h"
#include "support/window/window_fixture.h"

namespace {

using solvane::Json;
using solvane::testing::Terms;
using solvane::testing::WindowSession;

// A scan of `total` nodes: one root, `parts` folders, `boxes` subfolders in
// each, files spread over the subfolders in depth-first order; and the first
// tick, which lists every file.
struct Job {
  solvane::gdrive::ScanOutput scan;
  solvane::engine::Tick tick;
};

Job MakeJob(int total, int parts, int boxes) {
  Job job;
  auto& nodes = job.scan.Nodes;
  const std::string folderMime(solvane::gdrive::kFolderMime);
  auto add = [&](int parent, int depth, std::string name, std::string mime, int64_t size) {
    auto n = std::make_shared<solvane::gdrive::Node>();
    n->Parent = parent;
    n->Depth = depth;
    n->RelPath = parent < 0 ? name : nodes[static_cast<size_t>(parent)]->RelPath + "/" + name;
    n->Name = std::move(name);
    n->MimeType = std::move(mime);
    n->Size = size;
    nodes.push_back(std::move(n));
    return static_cast<int>(nodes.size()) - 1;
  };
  const int root = add(-1, 0, "Archive", folderMime, -1);
  const int leaves = parts * boxes;
  const int files = std::max(0, total - 1 - parts - leaves);
  const int per = (files + leaves - 1) / leaves;
  int left = files;
  int64_t bytes = 0;
  for (int a = 0; a < parts; ++a) {
    const int part = add(root, 1, fmt::format("Part {}", a), folderMime, -1);
    for (int b = 0; b < boxes; ++b) {
      const int box = add(part, 2, fmt::format("Box {}", b), folderMime, -1);
      for (int k = 0; k < per && left > 0; ++k, --left) {
        const auto j = static_cast<int64_t>(nodes.size());
        const int64_t size = 20000 + (j * 7919) % 900000;
        const bool jpg = k % 3 != 0;
        const int i = add(box, 3, fmt::format("IMG_{:04}{}", k, jpg ? ".jpg" : ".mp4"),
                          jpg ? "image/jpeg" : "video/mp4", size);
        solvane::engine::FileUpdate u;
        u.I = i;
        u.Size = size;
        job.tick.Updates.push_back(std::move(u));
        bytes += size;
      }
    }
  }
  job.scan.Title = "Archive";
  auto& t = job.tick;
  t.St = solvane::engine::State::Ready;
  t.Parallel = 3;
  t.TotalBytes = bytes;
  t.Files.Total = static_cast<int64_t>(t.Updates.size());
  t.Files.Queued = t.Files.Total;
  t.Dir = "/tmp/bench";
  return job;
}

// The same tree served by the fake Google, for a real scan (--scan).
constexpr const char* kScanKey = "AIzaBenchKeyForThePageList0000000000000";
constexpr const char* kScanRoot = "fldBenchArchive000001";

solvane::fakegoogle::Scenario MakeScenario(const Job& job) {
  solvane::fakegoogle::Scenario s;
  s.name = "page-list";
  s.apiKeys[kScanKey] = solvane::fakegoogle::KeyState::kValid;
  std::vector<std::string> ids;
  for (const auto& n : job.scan.Nodes) {
    const std::string parent = n->Parent < 0 ? "" : ids[static_cast<size_t>(n->Parent)];
    const std::string id = n->Parent < 0 ? kScanRoot : fmt::format("itmBench{:013d}", ids.size());
    if (n->IsFolder()) {
      s.AddFolder(parent, id, n->Name);
    } else {
      s.AddFile(parent, id, n->Name, n->Size);
    }
    ids.push_back(id);
  }
  return s;
}

// Starts a scan of the tree from the page, as the user does.
constexpr const char* kScan = R"JS(
  $('linkInput').value = arguments[0];
  scan();
  return 0;
)JS";

// Resolves once the list has been painted (the frame after the one that drew it).
constexpr const char* kPainted = R"JS(
  const done = arguments[arguments.length - 1];
  requestAnimationFrame(() => requestAnimationFrame(() => done({
    rows: document.querySelectorAll('#listScroll .row:not([hidden])').length,
  })));
)JS";

// Loads the result and resolves once the list has been painted (the frame
// after the one that drew it): milliseconds from handing it over.
// A script body that sees the page's names through its test hook.
std::string InPage(std::string_view body) {
  return "with (window.solvanePage) {\n" + std::string(body) + "\n}";
}

constexpr const char* kLoad = R"JS(
  const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  // Text the page holds is read here, as the engine reads a bridge answer;
  // either way only the page keeps the result from here on.
  const result = window.__benchText !== undefined ? JSON.parse(window.__benchText) : window.__bench;
  delete window.__benchText;
  delete window.__bench;
  loadJob(result);
  requestAnimationFrame(() => requestAnimationFrame(() => done({
    ms: performance.now() - t0,
    rows: document.querySelectorAll('#listScroll .row:not([hidden])').length,
  })));
)JS";

// Opens every folder, then scrolls from top to bottom by `step` pixels a
// frame; the gaps between animation frames, in milliseconds, and the time
// spent in renderList per frame.
constexpr const char* kScroll = R"JS(
  const step = arguments[0];
  const most = arguments[1];
  const done = arguments[arguments.length - 1];
  expandAll();
  const box = $('listScroll');
  box.scrollTop = 0;
  const gaps = [];
  const work = [];
  const inner = renderList;
  let last = 0;
  const frame = (ts) => {
    if (last) gaps.push(ts - last);
    last = ts;
    const t0 = performance.now();
    box.scrollTop += step;
    inner();
    work.push(performance.now() - t0);
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1 || work.length >= most) done({gaps, work, rows: S.rows.length});
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
)JS";

// Applies `rounds` ticks of 100 changed rows each while running; the time of
// each applyTick call in milliseconds. The page is laid out before each one,
// as it is in the frames between two ticks of a real job.
constexpr const char* kTicks = R"JS(
  const rounds = arguments[0];
  const files = Array.from(NODES.folder, (f, i) => (f ? -1 : i)).filter((i) => i >= 0);
  const box = $('listScroll');
  box.scrollTop = 0;
  renderList();
  const times = [];
  for (let k = 0; k < rounds; k++) {
    const ups = [];
    for (let j = 0; j < 100; j++) {
      const i = files[(k * 100 + j * 37) % files.length];
      const r = nodeAt(i);
      ups.push({i, st: 'active', d: Math.min(r.s, r.dn + 65536), s: r.s, sp: 500000 + j});
    }
    const tick = Object.assign({}, S.tick, {state: 'running', speed: 8e6, percent: k / rounds * 100, updates: ups});
    void document.body.offsetHeight;
    const t0 = performance.now();
    applyTick(tick);
    times.push(performance.now() - t0);
  }
  // Where the time goes: the aggregate pass and the graph alone.
  const part = (fn) => {
    const t0 = performance.now();
    for (let k = 0; k < 20; k++) fn();
    return (performance.now() - t0) / 20;
  };
  return {times, agg: part(recomputeAgg), graph: part(drawGraph), job: part(renderJob), tabs: part(renderTabs),
          list: part(renderList)};
)JS";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t k = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

std::vector<double> Numbers(const Json& j) {
  std::vector<double> out;
  for (const auto& v : j) out.push_back(v.get<double>());
  return out;
}

// Proportional set size of a process in kB (/proc/<pid>/smaps_rollup).
long PssKb(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}

std::string ProcName(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(f, name);
  return name.empty() ? "?" : name;
}

// The summed PSS of the program and every process below it, in kB, and the
// split per process as text ("solvane 60, WebKitWebProces 150, ...", MB).
struct Memory {
  long kb = 0;
  std::string split;
};
// The program and every process below it (WebKit's web and network
// processes); none while it isn't running.
std::vector<pid_t> ProgramProcesses(WindowSession& w) {
  std::vector<pid_t> all;
  auto pid = w.ProgramPid();
  if (!pid) return all;
  all.push_back(*pid);
  for (pid_t p : solvane::testing::proc::Descendants(*pid)) all.push_back(p);
  return all;
}

Memory ProgramMemory(WindowSession& w) {
  Memory m;
  for (pid_t p : ProgramProcesses(w)) {
    const long kb = PssKb(p);
    m.kb += kb;
    m.split +=
        fmt::format("{}{} {:.0f}", m.split.empty() ? "" : ", ", ProcName(p), static_cast<double>(kb) / 1024);
  }
  return m;
}

// CPU time (user and system, in clock ticks) and minor page faults of the
// program's processes, by process and thread name ("WebKitWebProces" for
// a main thread, "WebKitWebProces:JITWorker" for another), to tell what one
// scroll cost each of them (/proc/<pid>/task/<tid>/stat).
struct Usage {
  long ticks = 0;
  long faults = 0;
};
std::map<std::string, Usage> ProgramUsage(WindowSession& w) {
  std::map<std::string, Usage> out;
  for (pid_t p : ProgramProcesses(w)) {
    const std::string proc = ProcName(p);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", p), ec)) {
      std::ifstream f(task.path() / "stat");
      std::string text;
      std::getline(f, text);
      // The name is in parentheses and may hold spaces; after it, state is
      // field 3, minflt 10, utime 14, stime 15.
      const auto open = text.find('(');
      const auto close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      const std::string thread = text.substr(open + 1, close - open - 1);
      std::istringstream rest(text.substr(close + 2));
      std::vector<std::string> field(13);
      for (auto& v : field) rest >> v;
      Usage& u = out[thread == proc ? proc : proc + ":" + thread];
      u.faults += std::strtol(field[7].c_str(), nullptr, 10);
      u.ticks += std::strtol(field[11].c_str(), nullptr, 10) + std::strtol(field[12].c_str(), nullptr, 10);
    }
  }
  return out;
}

// Seconds the text waits in the page before it is read, for WebDriver's
// copies of it to be collected.
constexpr int kDriverSettle = 20;

int Fail(const std::string& what) {
  std::fprintf(stderr, "page_list: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 100000;
  int step = 4200;
  int frames = 1000000;
  int settle = -1;
  bool memoryOnly = false;
  bool objects = false;
  bool scanned = false;
  bool literal = false;
  bool driverCopies = false;
  bool control = false;
  std::string css;
  std::string before;
#ifdef SOLVANE_BIN
  std::string program = SOLVANE_BIN;
#else
  std::string program;
#endif
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--memory") memoryOnly = true;
    if (std::string_view(argv[i]) == "--objects") objects = true;
    if (std::string_view(argv[i]) == "--scan") scanned = true;
    if (std::string_view(argv[i]) == "--literal") literal = true;
    if (std::string_view(argv[i]) == "--driver-copies") driverCopies = true;
    if (std::string_view(argv[i]) == "--control") control = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--nodes") nodes = std::atoi(argv[i + 1]);
    if (a == "--step") step = std::atoi(argv[i + 1]);
    if (a == "--frames") frames = std::atoi(argv[i + 1]);
    if (a == "--css") css = argv[i + 1];
    if (a == "--settle") settle = std::atoi(argv[i + 1]);
    if (a == "--program") program = argv[i + 1];
    if (a == "--before") before = argv[i + 1];
  }
  if (!program.empty()) solvane::testing::SetDefaultProgram(program);
  // The fake Google lists a folder in time that grows with everything it
  // serves, so a scanned tree has fewer, larger folders: 20 × 5 instead of
  // 200 × 10.
  const Job job = scanned ? MakeJob(nodes, 20, 5) : MakeJob(nodes, 200, 10);
  solvane::testing::WindowOptions opts{.terms = Terms::kCurrent};
  if (scanned) {
    opts.scenario = MakeScenario(job);
    opts.settings = Json{{"apiKey", kScanKey}};
  }
  WindowSession w;
  if (auto st = w.Open(opts); !st) return Fail(st.error().message());
  auto& wd = w.driver();
  (void)wd.SetScriptTimeout(std::chrono::milliseconds(600'000));

  const Memory atRest = ProgramMemory(w);
  Json load;
  std::optional<Memory> textHeld;
  if (scanned) {
    // The page scans the tree: the answer comes through the bridge itself.
    // The scan of the fake takes a minute or two; only the end is timed.
    const auto started = std::chrono::steady_clock::now();
    auto st = wd.Execute(InPage(kScan),
                         Json::array({std::string("https://drive.google.com/drive/folders/") + kScanRoot}));
    if (!st) return Fail(st.error().message());
    auto shown = wd.WaitFor(InPage("return S.phase === 'job'"), std::chrono::milliseconds(900'000));
    if (!shown) return Fail(shown.error().message());
    auto r = wd.ExecuteAsync(InPage(kPainted));
    if (!r) return Fail(r.error().message());
    load = *r;
    load["ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("page list, %zu nodes scanned from the fake Google", job.scan.Nodes.size());
  } else {
    // The answer as the application makes it, handed to the page as the
    // bridge hands it over: text for the engine's JSON reader (WebDriver
    // compiles whatever script it runs, so the text comes as an argument),
    // or with --literal as a literal in a compiled script.
    const std::string answer = solvane::WriteJSON(objects ? solvane::app::ScanResult(job.scan, job.tick)
                                                          : solvane::app::PageJob(job.scan, job.tick));
    const auto sent = std::chrono::steady_clock::now();
    solvane::Result<Json> built = Json();
    if (literal) {
      built = wd.Execute("window.__bench = " + answer + "; return 0;");
    } else {
      const char* keep = driverCopies ? "window.__bench = JSON.parse(arguments[0]); return 0;"
                                      : "window.__benchText = arguments[0]; return 0;";
      built = wd.Execute(keep, Json::array({answer}));
    }
    if (!built) return Fail(built.error().message());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    if (!literal && !driverCopies) {
      // WebDriver's own copies of the text (its command, the message to the
      // web process, the argument it decodes there) are the test's, not the
      // window's: let the engine collect them before the page reads the text.
      std::this_thread::sleep_for(std::chrono::seconds(kDriverSettle));
      textHeld = ProgramMemory(w);
    }
    auto r = wd.ExecuteAsync(InPage(kLoad));
    if (!r) return Fail(r.error().message());
    load = *r;
    std::printf("page list, %zu nodes, answer of %.1f MB as %s, sent in %.0f ms", job.scan.Nodes.size(),
                static_cast<double>(answer.size()) / 1e6, objects ? "an object per node" : "columns", ms);
  }
  std::printf(" (%d-row pool painted)\n", load["rows"].get<int>());
  std::printf("  %s: %8.1f ms\n", scanned ? "scan to first painted list" : "answer to first painted list",
              load["ms"].get<double>());

  // Memory with the list loaded (and before it is opened completely): at
  // once, and after the window has been left alone a while, as a user
  // leaves it while reading the list.
  const Memory loaded = ProgramMemory(w);
  // Read again after each of these many seconds from loading.
  std::vector<int> marks;
  if (settle > 0) marks = {settle};
  if (settle < 0 && memoryOnly) marks = {3, 20};
  std::vector<Memory> settled;
  const auto loadedAt = std::chrono::steady_clock::now();
  for (int s : marks) {
    std::this_thread::sleep_until(loadedAt + std::chrono::seconds(s));
    settled.push_back(ProgramMemory(w));
  }
  auto printMemory = [&] {
    std::printf("  PSS of the program's processes, MB (target <= 250 MB with the list loaded):\n");
    std::printf("    before loading    %4ld   (%s)\n", atRest.kb / 1024, atRest.split.c_str());
    if (textHeld) {
      std::printf("    text in the page  %4ld   (%s; %d s after WebDriver sent it)\n", textHeld->kb / 1024,
                  textHeld->split.c_str(), kDriverSettle);
    }
    std::printf("    list loaded       %4ld   (%s)\n", loaded.kb / 1024, loaded.split.c_str());
    for (size_t k = 0; k < marks.size(); ++k) {
      std::printf("    %2d s later        %4ld   (%s)\n", marks[k], settled[k].kb / 1024,
                  settled[k].split.c_str());
    }
  };
  if (memoryOnly) {
    printMemory();
    w.Close();
    return 0;
  }

  if (!css.empty()) {
    auto st = wd.Execute(InPage("const s = document.createElement('style'); s.textContent = arguments[0];"
                                " document.head.append(s); return 0;"),
                         Json::array({css}));
    if (!st) return Fail(st.error().message());
    std::printf("  with extra style: %s\n", css.c_str());
  }
  // Stats of one scroll: frame gaps, the page's script time per frame.
  struct Run {
    std::vector<double> gaps, work;
    int rows = 0;
    std::map<std::string, Usage> used;  // by process and thread, over the scroll
  };
  auto scrollOnce = [&](bool reference) -> solvane::Result<Run> {
    auto st = wd.Execute(
        InPage("$('benchFloor') && $('benchFloor').remove();"
               " if (arguments[0]) { const s = document.createElement('style'); s.id = 'benchFloor';"
               " s.textContent = '#listScroll .row > * { display: none !important; }';"
               " document.head.append(s); } return 0;"),
        Json::array({reference}));
    if (!st) return tl::unexpected(st.error());
    const auto startUse = ProgramUsage(w);
    auto scroll = wd.ExecuteAsync(InPage(kScroll), Json::array({step, frames}));
    if (!scroll) return tl::unexpected(scroll.error());
    Run run{Numbers((*scroll)["gaps"]), Numbers((*scroll)["work"]), (*scroll)["rows"].get<int>(), {}};
    for (const auto& [name, u] : ProgramUsage(w)) {
      const auto was = startUse.find(name);
      const Usage from = was == startUse.end() ? Usage{} : was->second;
      run.used[name] = Usage{u.ticks - from.ticks, u.faults - from.faults};
    }
    return run;
  };
  // What a scroll cost the program's processes per frame: CPU time and
  // minor page faults.
  const double clockMs = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  auto perFrame = [&](const Run& r) {
    std::string out;
    const double n = static_cast<double>(r.gaps.size() + 1);  // frames: one more than the gaps
    for (const auto& [name, u] : r.used) {
      const double ms = static_cast<double>(u.ticks) * clockMs / n;
      if (ms < 0.05) continue;  // threads that hardly ran
      out += fmt::format("{}{} {:.1f} ms {:.0f} faults", out.empty() ? "" : ", ", name, ms,
                         static_cast<double>(u.faults) / n);
    }
    return out;
  };
  // Share of the frame gaps over `ms`, in percent.
  auto over = [](const std::vector<double>& v, double ms) {
    if (v.empty()) return 0.0;
    return 100.0 * static_cast<double>(std::count_if(v.begin(), v.end(), [ms](double g) { return g > ms; })) /
           static_cast<double>(v.size());
  };
  // Frames come at whole display intervals; a gap of more than one and a
  // half intervals is a frame that missed its turn.
  auto missed = [&](const std::vector<double>& v) { return over(v, 25.0); };

  // The first scroll after loading also pays for compiling the page's list
  // code and collecting what loading left behind; it is shown on its own.
  if (!before.empty()) {
    auto st = wd.Execute(InPage(before));
    if (!st) return Fail(st.error().message());
    std::printf("  --before answered %s\n", st->dump().c_str());
  }
  if (control) {
    auto warm = scrollOnce(false);
    if (!warm) return Fail(warm.error().message());
    std::printf("  --control: one scroll before the first one shown, p95 %.1f ms\n",
                Percentile(warm->gaps, 95));
  }
  auto first = scrollOnce(false);
  if (!first) return Fail(first.error().message());
  std::printf("  first scroll after loading, %d px a frame, %zu frames:\n", step, first->gaps.size() + 1);
  std::printf("    frame gap  p50 %6.1f ms  p95 %6.1f ms  worst %6.1f ms   missed frames %.1f %%\n",
              Percentile(first->gaps, 50), Percentile(first->gaps, 95), Percentile(first->gaps, 100),
              missed(first->gaps));
  // Where in the scroll the late frames fall: a cost the first scroll pays
  // once shows as a cluster.
  {
    std::printf("    late frames per tenth of the scroll:");
    const size_t n = first->gaps.size();
    for (size_t t = 0; t < 10; ++t) {
      int late = 0;
      for (size_t k = t * n / 10; k < (t + 1) * n / 10; ++k) late += first->gaps[k] > 25.0 ? 1 : 0;
      std::printf(" %d", late);
    }
    std::printf("\n");
  }
  std::printf("    list work  p50 %6.2f ms  p95 %6.2f ms  worst %6.2f ms\n", Percentile(first->work, 50),
              Percentile(first->work, 95), Percentile(first->work, 100));

  // Then twice more, each time beside a reference run: the same scroll with
  // the rows' cells left out, so the same area is repainted every frame but
  // nothing the rows show is drawn. That is the floor this machine's
  // renderer sets for a list of this size.
  Run page, ref;
  std::vector<double> eachP95;  // of the page's later scrolls, one by one
  for (int round = 0; round < 2; ++round) {
    for (bool reference : {true, false}) {
      auto r = scrollOnce(reference);
      if (!r) return Fail(r.error().message());
      if (!reference) eachP95.push_back(Percentile(r->gaps, 95));
      Run& into = reference ? ref : page;
      into.gaps.insert(into.gaps.end(), r->gaps.begin(), r->gaps.end());
      into.work.insert(into.work.end(), r->work.begin(), r->work.end());
      into.rows = r->rows;
      for (const auto& [name, u] : r->used) {
        into.used[name].ticks += u.ticks;
        into.used[name].faults += u.faults;
      }
    }
  }
  (void)wd.Execute(InPage("$('benchFloor') && $('benchFloor').remove(); return 0;"));
  std::printf("  scrolling %d rows top to bottom, %d px a frame, %zu frames:\n", page.rows, step,
              page.gaps.size() + 2);
  std::printf("    frame gap  p50 %6.1f ms  p95 %6.1f ms  worst %6.1f ms   (target p95 <= 16.7 ms)\n",
              Percentile(page.gaps, 50), Percentile(page.gaps, 95), Percentile(page.gaps, 100));
  std::printf("    reference  p50 %6.1f ms  p95 %6.1f ms  worst %6.1f ms   (the same rows, empty)\n",
              Percentile(ref.gaps, 50), Percentile(ref.gaps, 95), Percentile(ref.gaps, 100));
  std::printf("    missed frames  %.1f %%, reference %.1f %%\n", missed(page.gaps), missed(ref.gaps));
  // A p95 in whole milliseconds moves by one or two between two scrolls
  // alike; the later scrolls one by one, and the share of frames over one
  // interval, show how far the first scroll's differs beyond that.
  std::printf("    each later scroll p95:");
  for (double p95 : eachP95) std::printf(" %.1f ms", p95);
  std::printf("; frames over 17 ms: first scroll %.1f %%, later %.1f %%, reference %.1f %%\n",
              over(first->gaps, 17.0), over(page.gaps, 17.0), over(ref.gaps, 17.0));
  std::printf("    per frame, first scroll: %s\n", perFrame(*first).c_str());
  std::printf("    per frame, later:        %s\n", perFrame(page).c_str());
  std::printf("    per frame, reference:    %s\n", perFrame(ref).c_str());
  if (const double floor95 = Percentile(ref.gaps, 95); floor95 > 0) {
    std::printf("    p95 ratio to the reference: %.2f\n", Percentile(page.gaps, 95) / floor95);
  }
  std::printf("    list work  p50 %6.2f ms  p95 %6.2f ms  worst %6.2f ms   (the page's script per frame)\n",
              Percentile(page.work, 50), Percentile(page.work, 95), Percentile(page.work, 100));

  auto ticks = wd.Execute(InPage(kTicks), Json::array({60}));
  if (!ticks) return Fail(ticks.error().message());
  const auto tickMs = Numbers((*ticks)["times"]);
  std::printf("  one tick, 100 changed rows: p50 %6.2f ms  worst %6.2f ms   (target <= 4 ms)\n",
              Percentile(tickMs, 50), Percentile(tickMs, 100));
  std::printf(
      "    of which aggregates %.2f ms, visible rows %.2f ms, tabs %.2f ms, graph %.2f ms, progress card "
      "%.2f ms\n",
      (*ticks)["agg"].get<double>(), (*ticks)["list"].get<double>(), (*ticks)["tabs"].get<double>(),
      (*ticks)["graph"].get<double>(), (*ticks)["job"].get<double>());
  printMemory();
  w.Close();
  return 0;
}
