// Cost of progress reports on a big job: one tick over 100,000 file records,
// and a full Snapshot of them as JSON text, the form that goes to the page.
// The text is written directly (PayloadText); the tree form it replaces
// (WriteJSON of PayloadJSON) is timed beside it for comparison. Medians of
// the rounds decide, so a busy machine does not make a lucky best count.
// Usage: tick_bench [files]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/json.h"
#include "engine/manager.h"

using solvane::Clock;
using namespace solvane::engine;

namespace {

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int kFiles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  auto res = std::make_shared<solvane::gdrive::ScanOutput>();
  auto root = std::make_shared<solvane::gdrive::Node>();
  root->ID = "root";
  root->Name = "Root";
  root->RelPath = "Root";
  root->MimeType = "application/vnd.google-apps.folder";
  res->Nodes.push_back(root);
  for (int i = 0; i < kFiles; ++i) {
    auto n = std::make_shared<solvane::gdrive::Node>();
    n->ID = "file" + std::to_string(i);
    n->Name = "file number " + std::to_string(i) + ".bin";
    n->RelPath = "Root/" + n->Name;
    n->MimeType = "application/octet-stream";
    n->Parent = 0;
    n->Depth = 1;
    n->Size = 1000 + i;
    // Some rows carry a text, as forms and other unavailable items do.
    if (i % 20 == 0)
      n->NoDownload = "Google Forms can't be downloaded: \"Survey\" <" + std::to_string(i) + ">";
    res->Nodes.push_back(n);
  }
  Manager m(nullptr);
  if (!m.Load(res)) return 1;
  (void)m.Snapshot();  // a real job starts with one, which clears every dirty flag

  std::vector<double> ticks;
  for (int r = 0; r < 51; ++r) {
    const auto a = Clock::now();
    Tick t = m.tick();
    ticks.push_back(millis(Clock::now() - a));
    if (t.Files.Total + t.Files.NA != kFiles) return 1;
  }
  std::vector<double> snaps, trees;
  size_t bytes = 0;
  for (int r = 0; r < 7; ++r) {
    auto a = Clock::now();
    std::string text = PayloadText({kEventTick, m.Snapshot()});
    snaps.push_back(millis(Clock::now() - a));
    bytes = text.size();

    a = Clock::now();
    std::string tree = solvane::WriteJSON(PayloadJSON({kEventTick, m.Snapshot()}));
    trees.push_back(millis(Clock::now() - a));
    if (tree != text) {
      std::printf("FAIL the text and tree forms differ\n");
      return 1;
    }
  }
  const double tick = median(ticks), snap = median(snaps), tree = median(trees);
  std::printf("tick over %d files: median %.3f ms, best %.3f ms (target < 2 ms, ratio %.2f) %s\n", kFiles,
              tick, *std::min_element(ticks.begin(), ticks.end()), tick / 2.0, tick < 2.0 ? "PASS" : "FAIL");
  std::printf("snapshot of %d files to JSON (%zu bytes): median %.1f ms, best %.1f ms; tree form %.1f ms\n",
              kFiles, bytes, snap, *std::min_element(snaps.begin(), snaps.end()), tree);
  std::printf("%s snapshot to JSON %.1f ms (target < 150 ms, ratio %.2f)\n", snap < 150.0 ? "PASS" : "FAIL",
              snap, snap / 150.0);
  return 0;
}
