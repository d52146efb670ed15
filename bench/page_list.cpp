// The page's file list in the real window with a 100,000-node scan result:
// time from the answer to the first painted list, frame times while scrolling
// the whole list, the cost of applying one tick with 100 changed rows, and
// the memory of the program's processes with the list loaded.
//
//   build/<dir>/bench/page_list [--nodes N]
//
// Needs Xvfb, WebKitWebDriver and the desktop program (built with it). The
// result is handed to the page's loader as the bridge would hand it over
// (nodes in depth-first order, a snapshot tick with every file).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
constexpr const char* kLoad = R"JS(
  const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  loadJob(window.__bench);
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
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) done({gaps, work, rows: S.rows.length});
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
)JS";

// Applies `rounds` ticks of 100 changed rows each while running; the time of
// each applyTick call in milliseconds.
constexpr const char* kTicks = R"JS(
  const rounds = arguments[0];
  const files = S.nodes.map((r, i) => (r.f ? -1 : i)).filter((i) => i >= 0);
  const box = $('listScroll');
  box.scrollTop = 0;
  renderList();
  const times = [];
  for (let k = 0; k < rounds; k++) {
    const ups = [];
    for (let j = 0; j < 100; j++) {
      const i = files[(k * 100 + j * 37) % files.length];
      const r = S.nodes[i];
      ups.push({i, st: 'active', d: Math.min(r.s, r.dn + 65536), s: r.s, sp: 500000 + j});
    }
    const tick = Object.assign({}, S.tick, {state: 'running', speed: 8e6, percent: k / rounds * 100, updates: ups});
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
  return {times, agg: part(recomputeAgg), graph: part(drawGraph), job: part(renderJob)};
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

int Fail(const std::string& what) {
  std::fprintf(stderr, "page_list: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 100000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--nodes") nodes = std::atoi(argv[i + 1]);
  }
#ifdef SOLVANE_BIN
  solvane::testing::SetDefaultProgram(SOLVANE_BIN);
#endif
  WindowSession w;
  if (auto st = w.Open({.terms = Terms::kCurrent}); !st) return Fail(st.error().message());
  auto& wd = w.driver();
  (void)wd.SetScriptTimeout(std::chrono::milliseconds(600'000));

  auto built = wd.Execute(kBuild, Json::array({nodes}));
  if (!built) return Fail(built.error().message());
  auto load = wd.ExecuteAsync(kLoad);
  if (!load) return Fail(load.error().message());

  std::printf("page list, %d nodes (%d-row pool painted)\n", built->get<int>(), (*load)["rows"].get<int>());
  std::printf("  answer to first painted list: %8.1f ms\n", (*load)["ms"].get<double>());

  // Memory with the list loaded (and before it is opened completely).
  long pss = 0;
  if (auto pid = w.ProgramPid()) {
    pss = PssKb(*pid);
    for (pid_t p : solvane::testing::proc::Descendants(*pid)) pss += PssKb(p);
  }

  auto scroll = wd.ExecuteAsync(kScroll, Json::array({4200}));
  if (!scroll) return Fail(scroll.error().message());
  const auto gaps = Numbers((*scroll)["gaps"]);
  const auto work = Numbers((*scroll)["work"]);
  std::printf("  scrolling %d rows top to bottom, %zu frames:\n", (*scroll)["rows"].get<int>(),
              gaps.size() + 1);
  std::printf("    frame gap  p50 %6.1f ms  p95 %6.1f ms  worst %6.1f ms   (target p95 <= 16.7 ms)\n",
              Percentile(gaps, 50), Percentile(gaps, 95), Percentile(gaps, 100));
  std::printf("    list work  p50 %6.2f ms  p95 %6.2f ms  worst %6.2f ms\n", Percentile(work, 50),
              Percentile(work, 95), Percentile(work, 100));

  auto ticks = wd.Execute(kTicks, Json::array({60}));
  if (!ticks) return Fail(ticks.error().message());
  const auto tickMs = Numbers((*ticks)["times"]);
  std::printf("  one tick, 100 changed rows: p50 %6.2f ms  worst %6.2f ms   (target <= 4 ms)\n",
              Percentile(tickMs, 50), Percentile(tickMs, 100));
  std::printf("    of which aggregates %.2f ms, graph %.2f ms, progress card %.2f ms\n",
              (*ticks)["agg"].get<double>(), (*ticks)["graph"].get<double>(), (*ticks)["job"].get<double>());
  std::printf("  PSS of the program's processes: %ld MB   (target <= 300 MB)\n", pss / 1024);
  w.Close();
  return 0;
}
