// Cost of progress reports on a big job: one tick over 100,000 file records,
// and a full Snapshot of them serialised to JSON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "engine/manager.h"

using solvane::Clock;
using namespace solvane::engine;

namespace {

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  constexpr int kFiles = 100000;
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
    res->Nodes.push_back(n);
  }
  Manager m(nullptr);
  if (!m.Load(res)) return 1;
  (void)m.Snapshot();  // a real job starts with one, which clears every dirty flag

  double bestTick = 1e9;
  for (int r = 0; r < 50; ++r) {
    const auto a = Clock::now();
    Tick t = m.tick();
    bestTick = std::min(bestTick, millis(Clock::now() - a));
    if (t.Files.Total != kFiles) return 1;
  }
  double bestSnap = 1e9;
  size_t bytes = 0;
  for (int r = 0; r < 5; ++r) {
    const auto a = Clock::now();
    nlohmann::ordered_json j = m.Snapshot();
    std::string text = j.dump();
    bestSnap = std::min(bestSnap, millis(Clock::now() - a));
    bytes = text.size();
  }
  std::printf("tick over %d files: %.3f ms (target < 2 ms, ratio %.2f) %s\n", kFiles, bestTick,
              bestTick / 2.0, bestTick < 2.0 ? "PASS" : "FAIL");
  std::printf("snapshot of %d files to JSON (%zu bytes): %.1f ms (target < 150 ms, ratio %.2f) %s\n", kFiles,
              bytes, bestSnap, bestSnap / 150.0, bestSnap < 150.0 ? "PASS" : "FAIL");
  return 0;
}
