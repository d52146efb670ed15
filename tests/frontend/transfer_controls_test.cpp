// Steering a download from the progress card: pause, resume, stop and
// continue in the middle of a file (which then goes on from where it was),
// and a failing file that ends the job with errors and is retried.
#include <filesystem>
#include <string>
#include <vector>

#include "fake-google/scenario.h"
#include "frontend/job_flow.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFolder = "fldCtlRoot00000000001";
constexpr const char* kFolderLink = "https://drive.google.com/drive/folders/fldCtlRoot00000000001";
constexpr const char* kBig = "filCtlBig000000000001";
constexpr const char* kBad = "filCtlBad000000000001";
constexpr int64_t kBigSize = 4 << 20;
constexpr int64_t kHalf = 2 << 20;

fakegoogle::Scenario Steering() {
  fakegoogle::Scenario s;
  s.name = "steering";
  s.AddFolder("", kFolder, "Steering");
  // Held at the half for the first two responses: the first run and the resumed one.
  auto& big = s.AddFile(kFolder, kBig, "big.bin", kBigSize);
  big.faults.stallAt = kHalf;
  big.faults.stallTimes = 2;
  big.faults.stallMs = 60000;
  s.AddFile(kFolder, "filCtlSmall0000000001", "small.txt", 5000);
  return s;
}

using TransferControlsTest = JobFlowTest;

// The ranges the program asked for when downloading the item.
std::vector<std::string> DownloadRanges(fakegoogle::FakeGoogle& google, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& r : google.Log()) {
    if (r.kind != "uc.download" && r.kind != "api.media") continue;
    if (r.target.find(id) == std::string::npos || (r.status != 200 && r.status != 206)) continue;
    auto h = r.headers.find("range");
    out.push_back(h == r.headers.end() ? "" : h->second);
  }
  return out;
}

TEST_F(TransferControlsTest, PauseResumeStopAndContinueMidFile) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = Steering()}));
  ASSERT_TRUE(ScanToJob(kFolderLink));
  const int big = Node("Steering/big.bin");
  ASSERT_GE(big, 0);
  const std::string bigRow = "nodeAt(" + std::to_string(big) + ")";
  const auto part = DownloadRoot() / "Steering" / "big.bin.part";

  ASSERT_TRUE(Act("start"));
  ASSERT_TRUE(Until(bigRow + ".st === 'active' && " + bigRow + ".dn === " + std::to_string(kHalf), 20s));
  EXPECT_EQ(RowText(big, ".pct"), "50%");

  // Pause: the row keeps its half, the buttons offer Resume and Stop.
  ASSERT_TRUE(Act("pause"));
  ASSERT_TRUE(Until("S.state === 'paused'", 15s));
  EXPECT_TRUE(Until(bigRow + ".st === 'paused'"));
  EXPECT_EQ(Str("$('jobBadge').textContent"), "Paused");
  EXPECT_EQ(RowText(big, ".c-status"), "50%Paused");
  EXPECT_TRUE(Eval("$('speedValue').textContent === '0 B/s'"));
  EXPECT_TRUE(
      Eval("document.querySelector(\"#jobActions [data-act='resume']\") !== null && "
           "document.querySelector(\"#jobActions [data-act='stop']\") !== null"));
  EXPECT_TRUE(TitleMatches("Paused \\d{1,3}% · Solvane Downloader"));
  EXPECT_EQ(std::filesystem::file_size(part), static_cast<uintmax_t>(kHalf));
  Shot("transfer-paused");
  // The drawer's folder can't change while the job holds it, and says why.
  EXPECT_TRUE(
      Eval("$('drawerDirChange').disabled && !$('dirBusyHint').hidden && "
           "$('drawerDirChange').getAttribute('aria-describedby') === 'dirBusyHint'"));

  // Resume goes on from the half (and meets the second hold there).
  ASSERT_TRUE(Act("resume"));
  ASSERT_TRUE(Until("S.state === 'running' && " + bigRow + ".st === 'active'", 15s));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (DownloadRanges(window().google(), kBig).size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);

  // Stop: "Continue" is offered and the part file stays.
  ASSERT_TRUE(Act("stop"));
  ASSERT_TRUE(Until("S.state === 'stopped'", 15s));
  EXPECT_EQ(Str("$('jobBadge').textContent"), "Stopped");
  EXPECT_TRUE(Eval("document.querySelector(\"#jobActions [data-act='start']\").textContent === 'Continue'"));
  EXPECT_TRUE(TitleMatches("Solvane Downloader"));
  EXPECT_TRUE(std::filesystem::exists(part));
  EXPECT_TRUE(
      Eval("!$('drawerDirChange').disabled && $('dirBusyHint').hidden && "
           "!$('drawerDirChange').hasAttribute('aria-describedby')"));
  // The selection may change again once stopped.
  EXPECT_EQ(Str("$('selLine').textContent"), "All 2 files selected · 4.00 MiB");

  ASSERT_TRUE(Act("start"));
  const std::string done = ToastText("Download complete");
  EXPECT_NE(done.find("2 files saved."), std::string::npos) << done;
  EXPECT_TRUE(SameAsFake(DownloadRoot() / "Steering" / "big.bin", kBig));
  EXPECT_FALSE(std::filesystem::exists(part));

  // Three requests for the file; each later one starts where the part file ended.
  const auto ranges = DownloadRanges(window().google(), kBig);
  ASSERT_EQ(ranges.size(), 3U) << ::testing::PrintToString(ranges);
  EXPECT_TRUE(ranges[0].empty() || ranges[0] == "bytes=0-") << ranges[0];
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(kHalf) + "-");
  EXPECT_EQ(ranges[2], "bytes=" + std::to_string(kHalf) + "-");
}

TEST_F(TransferControlsTest, ARunningJobIsShownAgainAfterThePageLoadsAgain) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = Steering()}));
  ASSERT_TRUE(ScanToJob(kFolderLink));
  const int big = Node("Steering/big.bin");
  ASSERT_GE(big, 0);
  const std::string bigRow = "nodeAt(" + std::to_string(big) + ")";
  ASSERT_TRUE(Act("start"));
  ASSERT_TRUE(Until(bigRow + ".st === 'active' && " + bigRow + ".dn === " + std::to_string(kHalf), 20s));

  // A new page (as after its process ended) knows nothing but what it asks.
  Eval("(window.beforeReload = true, 0)");
  ASSERT_TRUE(wd().Command("POST", "/refresh", Json::object()));
  ASSERT_TRUE(Until("!window.beforeReload && S.phase === 'job' && S.state === 'running'", 20s));
  EXPECT_EQ(Eval("NODES.count"), 3);
  EXPECT_EQ(Node("Steering/big.bin"), big);
  EXPECT_TRUE(Until(bigRow + ".st === 'active' && " + bigRow + ".dn === " + std::to_string(kHalf)));
  EXPECT_EQ(Str("$('jobTitle').textContent"), "Steering");
  EXPECT_EQ(Str("$('jobBadge').textContent"), "Downloading");
  EXPECT_TRUE(Shown("#jobActions [data-act='pause']"));

  // And it steers the job as before.
  ASSERT_TRUE(Act("stop"));
  EXPECT_TRUE(Until("S.state === 'stopped'", 15s));
}

fakegoogle::Scenario OneBadFile() {
  fakegoogle::Scenario s;
  s.name = "one-bad";
  s.AddFolder("", kFolder, "Steering");
  s.AddFile(kFolder, "filCtlGood00000000001", "good.txt", 7000);
  s.AddFile(kFolder, "filCtlGood00000000002", "good2.txt", 9000);
  // Refused until the test lifts it.
  s.AddFile(kFolder, kBad, "bad.bin", 30000).faults.notDownloadable = true;
  return s;
}

TEST_F(TransferControlsTest, AFailingFileFinishesWithErrorsAndIsRetried) {
  // In the light theme, for the screenshots.
  ASSERT_TRUE(Open(
      {.terms = Terms::kCurrent, .theme = "light", .settings = {{"retries", 0}}, .scenario = OneBadFile()}));
  ASSERT_TRUE(ScanToJob(kFolderLink));
  const int bad = Node("Steering/bad.bin");
  ASSERT_GE(bad, 0);

  ASSERT_TRUE(Act("start"));
  const std::string warn = ToastText("Finished with errors");
  EXPECT_NE(warn.find("2 saved, 1 failed. Hover a failed file to see why."), std::string::npos) << warn;
  EXPECT_EQ(Str("$('jobBadge').textContent"), "Finished with errors");
  EXPECT_EQ(Str("document.querySelector(\"#jobActions [data-act='retry']\").textContent"), "Retry 1 failed");
  EXPECT_TRUE(
      Eval("document.querySelector(\"#jobActions [data-act='retry']\").classList.contains('primary')"));
  EXPECT_EQ(Str("$('figFiles').textContent"), "2 / 3 · 1 failed");
  EXPECT_TRUE(Eval("document.querySelector(\"#tabs [data-tab='failed'] .count\").classList.contains('bad')"));

  // The Failed tab lists it, its error text with the same text as tooltip.
  ASSERT_TRUE(Click("#tabs [data-tab='failed']"));
  EXPECT_EQ(Eval("S.rows"), Json::array({bad}));
  const std::string err = Str("nodeAt(" + std::to_string(bad) + ").e");
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(RowText(bad, ".c-status"), err);
  EXPECT_EQ(Str(RowExpr(bad) + ".querySelector('.st').title"), err);
  Shot("transfer-failed");

  // Google hands it out again; the toast's "Retry failed" fetches it.
  window().google().Update([](fakegoogle::Scenario& sc) { sc.Find(kBad)->faults.notDownloadable = false; });
  ASSERT_TRUE(Click(".toast-warn .toast-action"));
  const std::string done = ToastText("Download complete");
  EXPECT_NE(done.find("3 files saved."), std::string::npos) << done;
  EXPECT_TRUE(SameAsFake(DownloadRoot() / "Steering" / "bad.bin", kBad));
  EXPECT_TRUE(Until("S.rows.length === 0 && $('listEmpty').textContent === 'No failed files'"));
  EXPECT_EQ(Str("$('jobBadge').textContent"), "Completed");
}

}  // namespace
}  // namespace solvane::testing
