// The page's file list in the real window with a 100,000-node scan result:
// time from the answer to the first painted list, frame times while scrolling
// the whole list, the cost of applying one tick with 100 changed rows, and
// the memory of the program's processes with the list loaded.
//
//   build/<dir>/bench/page_list [--nodes N] [--step PX] [--frames N] [--css RULES]
//                               [--settle S] [--memory] [--program PATH] [--before JS]
//
// --step sets how far the list moves each frame (default 4200 px, a hundred
// rows: every pooled row changes each frame) and --frames stops the scroll
// early; --css adds style rules before scrolling, to find out what the
// painting spends its time on. Memory is read before loading, right after,
// and, with --settle S, S seconds later (before the first scroll); --memory
// stops there and settles 3 s unless told otherwise.
// --program runs another build of the desktop program, to compare two;
// --before runs a page script (a function body) just before the first
// scroll, to find out what would spare that scroll its late frames.
//
// Needs Xvfb, WebKitWebDriver and the desktop program (built with it). The
// result is handed to the page's loader as the bridge would hand it over
// (nodes in depth-first order, a snapshot tick with every file).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/window/process.h"
#include "support/window/window_fixture.h"

namespace {

using solvane::Json;
using solvane::testing::Terms;
using solvane::testing::WindowSession;

// Builds a tree of `total` nodes in the page: one root, 200 folders, ten
// subfolders in each, files spread over the subfolders. Returns the count.
constexpr const char* kBuild = R"JS(
  const total = arguments[0];
  const nodes = [];
  const ups = [];
  const add = (p, n, f, d, path, s) => {
    const i = nodes.length;
    nodes.push({i, p, n, f, s, m: f ? 'application/vnd.google-apps.folder' : '', d, path});
    if (!f) ups.push({i, st: 'queued', d: 0, s, sp: 0});
    return i;
  };
  const root = add(-1, 'Archive', true, 0, 'Archive', -1);
  const leaves = [];
  for (let a = 0; a < 200; a++) {
    const fa = add(root, 'Part ' + a, true, 1, 'Archive/Part ' + a, -1);
    for (let b = 0; b < 10; b++) leaves.push(add(fa, 'Box ' + b, true, 2, 'Archive/Part ' + a + '/Box ' + b, -1));
  }
  const files = total - nodes.length;
  const per = Math.ceil(files / leaves.length);
  // Files go right after their folder: rebuild in depth-first order.
  const out = [];
  const outUps = [];
  const kids = new Map();
  for (const r of nodes) if (r.p >= 0) (kids.get(r.p) || kids.set(r.p, []).get(r.p)).push(r);
  let left = files;
  const walk = (r, p) => {
    const i = out.length;
    out.push(Object.assign({}, r, {i, p}));
    for (const k of kids.get(r.i) || []) walk(k, i);
    if (r.d === 2) {
      for (let k = 0; k < per && left > 0; k++, left--) {
        const j = out.length;
        const name = 'IMG_' + String(k).padStart(4, '0') + (k % 3 ? '.jpg' : '.mp4');
        const s = 20000 + ((j * 7919) % 900000);
        out.push({i: j, p: i, n: name, f: false, s, m: '', d: 3, path: r.path + '/' + name});
        outUps.push({i: j, st: 'queued', d: 0, s, sp: 0});
      }
    }
  };
  walk(nodes[0], -1);
  let bytes = 0;
  for (const u of outUps) bytes += u.s;
  window.__bench = {
    title: 'Archive', usingAPI: false, warnings: null, nodes: out,
    tick: {state: 'ready', speed: 0, limit: 0, parallel: 3, doneBytes: 0, totalBytes: bytes, unknownSize: 0,
           percent: 0, eta: 0, etaApprox: false, elapsed: 0,
           files: {total: outUps.length, done: 0, skipped: 0, failed: 0, active: 0, queued: outUps.length,
                   excluded: 0, na: 0},
           updates: outUps, dir: '/tmp/bench'},
  };
  return out.length;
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
  const result = window.__bench;
  delete window.__bench;  // held by the page from here on, as a bridge answer would be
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
Memory ProgramMemory(WindowSession& w) {
  Memory m;
  auto pid = w.ProgramPid();
  if (!pid) return m;
  std::vector<pid_t> all{*pid};
  for (pid_t p : solvane::testing::proc::Descendants(*pid)) all.push_back(p);
  for (pid_t p : all) {
    const long kb = PssKb(p);
    m.kb += kb;
    m.split +=
        fmt::format("{}{} {:.0f}", m.split.empty() ? "" : ", ", ProcName(p), static_cast<double>(kb) / 1024);
  }
  return m;
}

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
  std::string css;
  std::string before;
#ifdef SOLVANE_BIN
  std::string program = SOLVANE_BIN;
#else
  std::string program;
#endif
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--memory") memoryOnly = true;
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
  WindowSession w;
  if (auto st = w.Open({.terms = Terms::kCurrent}); !st) return Fail(st.error().message());
  auto& wd = w.driver();
  (void)wd.SetScriptTimeout(std::chrono::milliseconds(600'000));

  const Memory atRest = ProgramMemory(w);
  auto built = wd.Execute(InPage(kBuild), Json::array({nodes}));
  if (!built) return Fail(built.error().message());
  auto load = wd.ExecuteAsync(InPage(kLoad));
  if (!load) return Fail(load.error().message());

  std::printf("page list, %d nodes (%d-row pool painted)\n", built->get<int>(), (*load)["rows"].get<int>());
  std::printf("  answer to first painted list: %8.1f ms\n", (*load)["ms"].get<double>());

  // Memory with the list loaded (and before it is opened completely): at
  // once, and after the window has been left alone a while, as a user
  // leaves it while reading the list.
  const Memory loaded = ProgramMemory(w);
  if (settle < 0) settle = memoryOnly ? 3 : 0;
  Memory settled;
  if (settle > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    settled = ProgramMemory(w);
  }
  auto printMemory = [&] {
    std::printf("  PSS of the program's processes, MB (target <= 250 MB with the list loaded):\n");
    std::printf("    before loading    %4ld   (%s)\n", atRest.kb / 1024, atRest.split.c_str());
    std::printf("    list loaded       %4ld   (%s)\n", loaded.kb / 1024, loaded.split.c_str());
    if (settle > 0) {
      std::printf("    %2d s later        %4ld   (%s)\n", settle, settled.kb / 1024, settled.split.c_str());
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
  };
  auto scrollOnce = [&](bool reference) -> solvane::Result<Run> {
    auto st = wd.Execute(
        InPage("$('benchFloor') && $('benchFloor').remove();"
               " if (arguments[0]) { const s = document.createElement('style'); s.id = 'benchFloor';"
               " s.textContent = '#listScroll .row > * { display: none !important; }';"
               " document.head.append(s); } return 0;"),
        Json::array({reference}));
    if (!st) return tl::unexpected(st.error());
    auto scroll = wd.ExecuteAsync(InPage(kScroll), Json::array({step, frames}));
    if (!scroll) return tl::unexpected(scroll.error());
    return Run{Numbers((*scroll)["gaps"]), Numbers((*scroll)["work"]), (*scroll)["rows"].get<int>()};
  };
  // Frames come at whole display intervals; a gap of more than one and a
  // half intervals is a frame that missed its turn.
  auto missed = [](const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    return 100.0 * static_cast<double>(std::count_if(v.begin(), v.end(), [](double g) { return g > 25.0; })) /
           static_cast<double>(v.size());
  };

  // The first scroll after loading also pays for compiling the page's list
  // code and collecting what loading left behind; it is shown on its own.
  if (!before.empty()) {
    auto st = wd.Execute(InPage(before));
    if (!st) return Fail(st.error().message());
    std::printf("  --before answered %s\n", st->dump().c_str());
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
  for (int round = 0; round < 2; ++round) {
    for (bool reference : {true, false}) {
      auto r = scrollOnce(reference);
      if (!r) return Fail(r.error().message());
      Run& into = reference ? ref : page;
      into.gaps.insert(into.gaps.end(), r->gaps.begin(), r->gaps.end());
      into.work.insert(into.work.end(), r->work.begin(), r->work.end());
      into.rows = r->rows;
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
