// A scan started from the page of the real window: the program reaches the
// fake Google through the environment's loopback seam, progress events come
// to the page's handlers ahead of the answer, and a slow scan neither holds
// up the page nor blocks its cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/window/window_fixture.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WindowScanTest : public WindowTest {
 protected:
  // The shared folder with a chain of nested folders below it, so listing it
  // takes several rounds of requests.
  static fakegoogle::Scenario Deep(int latencyMs) {
    auto s = DefaultScenario();
    s.server.latencyMs = latencyMs;
    std::string parent = "fldWinSub000000000001";
    for (int i = 0; i < 4; ++i) {
      const std::string id = "fldWinDeep" + std::to_string(i) + "0000000001";
      s.AddFolder(parent, id, "Level " + std::to_string(i));
      s.AddFile(id, "filWinDeep" + std::to_string(i) + "000000001", "f" + std::to_string(i) + ".txt", 100);
      parent = id;
    }
    return s;
  }
};

TEST_F(WindowScanTest, GivesTheTreeWithProgressEventsAheadOfTheAnswer) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = Deep(150)}));

  ASSERT_TRUE(wd().Execute("window.seen = []; on('scan:progress', p => seen.push(p)); return 1;"));
  // The answer notes how many events had arrived when it came.
  auto r = wd().Await("api.Scan(arguments[0]).then(v => ({scan: v, before: seen.length}))",
                      Json::array({kDefaultFolderLink}));
  ASSERT_TRUE(r) << r.error().message();
  const Json& scan = (*r)["scan"];
  EXPECT_EQ(scan["title"], "Holiday");
  EXPECT_EQ(scan["tick"]["state"], "ready");
  // The nodes come as columns; a path not sent is the parent's, "/" and the name.
  const Json& c = scan["nodes"];
  std::vector<std::string> all;
  for (size_t i = 0, k = 0; i < c["count"].get<size_t>(); ++i) {
    const auto parent = c["parent"][i].get<int>();
    if (k < c["pathAt"].size() && c["pathAt"][k].get<size_t>() == i) {
      all.push_back(c["path"][k++].get<std::string>());
    } else {
      const auto name = c["name"][i].get<std::string>();
      all.push_back(parent < 0 ? name : all.at(static_cast<size_t>(parent)) + "/" + name);
    }
  }
  const std::set<std::string> paths(all.begin(), all.end());
  for (const char* want : {"Holiday/a.bin", "Holiday/Photos/c.jpg", "Holiday/Survey",
                           "Holiday/Photos/Level 0/Level 1/Level 2/Level 3/f3.txt"}) {
    EXPECT_EQ(paths.count(want), 1U) << want;
  }
  EXPECT_GT(window().google().Requests("all"), 0);

  // Nothing trails the answer, and the counts only grow.
  std::this_thread::sleep_for(300ms);
  auto seen = wd().Execute("return seen;");
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_GE(seen->size(), 2U) << WriteJSON(*seen);
  EXPECT_EQ(seen->size(), (*r)["before"].get<size_t>()) << WriteJSON(*seen);
  for (size_t i = 1; i < seen->size(); ++i) {
    EXPECT_GE((*seen)[i]["folders"], (*seen)[i - 1]["folders"]) << WriteJSON(*seen);
    EXPECT_GE((*seen)[i]["files"], (*seen)[i - 1]["files"]) << WriteJSON(*seen);
  }
}

TEST_F(WindowScanTest, ASlowScanLeavesThePageFreeAndCancelsPromptly) {
  constexpr int kLatencyMs = 4000;
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = Deep(kLatencyMs)}));

  ASSERT_TRUE(
      wd().Execute("window.outcome = null;"
                   "api.Scan(arguments[0]).then(v => outcome = {ok: v}, e => outcome = {err: String(e)});"
                   "return 1;",
                   Json::array({kDefaultFolderLink})));
  // Wait until the program's request is at the fake, held by its latency.
  const auto until = Clock::now() + 10s;
  while (window().google().Requests("all") == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_GT(window().google().Requests("all"), 0) << "the scan never reached the fake Google";

  // The page's own scripts and other commands go on meanwhile.
  auto t0 = Clock::now();
  auto sum = wd().Execute("return 20 + 22;");
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(*sum, 42);
  auto info = Api("AppInfo");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_LT(Clock::now() - t0, 1500ms);
  auto pending = wd().Execute("return outcome;");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->is_null()) << "the scan ended before it was cancelled: " << WriteJSON(*pending);

  t0 = Clock::now();
  auto cancel = Api("CancelScan");
  ASSERT_TRUE(cancel) << cancel.error().message();
  auto outcome = wd().WaitFor("return outcome;", 10s);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ((*outcome)["err"], "scan cancelled") << WriteJSON(*outcome);
  // Well before the fake would have answered.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kLatencyMs) - 1s);
}

}  // namespace
}  // namespace solvane::testing
