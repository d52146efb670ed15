// The speed card: the parallel-files stepper and its bounds, the speed-limit
// slider, the exact-limit dialog with its edge cases, and the limit reaching
// the settings file and the running engine.
#include <chrono>
#include <string>
#include <thread>

#include "fake-google/scenario.h"
#include "frontend/job_flow.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

class TransferSpeedTest : public JobFlowTest {
 protected:
  // Waits until the application's settings and its file hold the value.
  ::testing::AssertionResult Stored(const std::string& field, int64_t want) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    Json live;
    Json file;
    do {
      auto s = Api("GetSettings");
      live = s ? (*s)[field] : Json(nullptr);
      file = SettingsFile();
      file = file.is_object() && file.contains(field) ? file[field] : Json(nullptr);
      if (live == want && file == want) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return ::testing::AssertionFailure()
           << field << ": application " << live << ", file " << file << ", want " << want;
  }

  ::testing::AssertionResult TypeExact(const std::string& value, const std::string& unit) {
    if (auto r = Click("#limitLabel"); !r) return r;
    if (auto r = Until("!$('limitDialog').hidden && document.activeElement === $('limitValue')"); !r)
      return r;
    auto sel = Exec("$('limitUnit').value = arguments[0]; return 1;", Json::array({unit}));
    if (!sel) return ::testing::AssertionFailure() << sel.error().message();
    auto field = wd().Find("#limitValue");
    if (auto st = wd().Clear(*field); !st) return ::testing::AssertionFailure() << st.error().message();
    if (auto st = wd().SendKeys(*field, value + keys::kEnter); !st)
      return ::testing::AssertionFailure() << st.error().message();
    return Until("$('limitDialog').hidden");
  }
};

constexpr const char* kMB = "1048576";
constexpr const char* kKB = "1024";

TEST_F(TransferSpeedTest, ParallelStepperStaysWithinOneToEight) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .settings = {{"parallel", 3}}}));
  ASSERT_TRUE(ScanToJob(kDefaultFolderLink));
  EXPECT_EQ(Str("$('parValue').textContent"), "3");

  // A click right as the job appears was meant for the scan's Cancel, which
  // sat there: nothing changes. Later clicks count.
  ASSERT_TRUE(Exec("JOB.shownAt = performance.now(); return 1;"));
  ASSERT_TRUE(Click("#parMinus"));
  EXPECT_EQ(Str("$('parValue').textContent"), "3");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  ASSERT_TRUE(Click("#parMinus"));
  ASSERT_TRUE(Click("#parMinus"));
  EXPECT_EQ(Str("$('parValue').textContent"), "1");
  EXPECT_TRUE(Eval("$('parMinus').disabled"));
  EXPECT_TRUE(Stored("parallel", 1));
  // Asked for less than one (or more than eight), the stepper stays at its bound.
  ASSERT_TRUE(Exec("setParallel(0); return 1;"));
  EXPECT_EQ(Str("$('parValue').textContent"), "1");
  EXPECT_TRUE(Stored("parallel", 1));

  for (int k = 0; k < 7; ++k) ASSERT_TRUE(Click("#parPlus"));
  EXPECT_EQ(Str("$('parValue').textContent"), "8");
  EXPECT_TRUE(Eval("$('parPlus').disabled"));
  EXPECT_TRUE(Stored("parallel", 8));
  ASSERT_TRUE(Exec("setParallel(20); return 1;"));
  EXPECT_EQ(Str("$('parValue').textContent"), "8");
  EXPECT_TRUE(Stored("parallel", 8));
  EXPECT_EQ(Str("$('parMinus').title"), "Fewer files at once");
  EXPECT_EQ(Str("$('parPlus').title"), "More files at once");
}

TEST_F(TransferSpeedTest, SliderAndExactDialogReachTheSettings) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .settings = {{"speedLimitKB", 0}}}));
  ASSERT_TRUE(ScanToJob(kDefaultFolderLink));
  EXPECT_EQ(Str("$('limitLabel').textContent"), "Unlimited");
  EXPECT_EQ(Str("$('limitSlider').value"), "14");

  // The slider by keyboard: one stop down from unlimited is 100 MiB/s; Home is the lowest stop.
  auto slider = wd().Find("#limitSlider");
  ASSERT_TRUE(slider);
  ASSERT_TRUE(wd().SendKeys(*slider, keys::kLeft));
  EXPECT_EQ(Str("$('limitLabel').textContent"), "100 MiB/s");
  EXPECT_TRUE(Stored("speedLimitKB", 102400));
  ASSERT_TRUE(wd().SendKeys(*slider, keys::kHome));
  EXPECT_EQ(Str("$('limitLabel').textContent"), "128 KiB/s");
  EXPECT_TRUE(Stored("speedLimitKB", 128));

  // The dialog opens in KiB/s below 1 MiB/s, else (and for unlimited) in MiB/s.
  ASSERT_TRUE(Click("#limitLabel"));
  ASSERT_TRUE(Until("!$('limitDialog').hidden"));
  EXPECT_EQ(Str("$('limitUnit').value"), kKB);
  EXPECT_EQ(Str("$('limitValue').value"), "128");
  Shot("limit-dialog");
  // Cancel and Escape change nothing.
  ASSERT_TRUE(Click("#limitCancel"));
  EXPECT_TRUE(Eval("$('limitDialog').hidden"));
  ASSERT_TRUE(Click("#limitLabel"));
  ASSERT_TRUE(Until("!$('limitDialog').hidden"));
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_TRUE(Eval("$('limitDialog').hidden"));
  EXPECT_TRUE(Stored("speedLimitKB", 128));

  struct Case {
    const char* typed;
    const char* unit;
    int64_t kb;
    const char* label;
    const char* reopensUnit;
    const char* reopensValue;
  };
  for (const Case& c : {
           Case{"1.5", kMB, 1536, "1.50 MiB/s", kMB, "1.5"},
           Case{"10", kKB, 32, "32.0 KiB/s", kKB, "32"},  // raised to the least limit
           Case{"700", kKB, 700, "700 KiB/s", kKB, "700"},
           Case{"0", kMB, 0, "Unlimited", kMB, "0"},
           Case{"2.345", kMB, 2401, "2.34 MiB/s", kMB, "2.34"},
           Case{"-4", kKB, 0, "Unlimited", kMB, "0"},
           Case{"", kKB, 0, "Unlimited", kMB, "0"},
       }) {
    SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
    ASSERT_TRUE(TypeExact(c.typed, c.unit));
    EXPECT_EQ(Str("$('limitLabel').textContent"), c.label);
    EXPECT_TRUE(Stored("speedLimitKB", c.kb));
    ASSERT_TRUE(Click("#limitLabel"));
    ASSERT_TRUE(Until("!$('limitDialog').hidden"));
    EXPECT_EQ(Str("$('limitUnit').value"), c.reopensUnit);
    EXPECT_EQ(Str("$('limitValue').value"), c.reopensValue);
    ASSERT_TRUE(Click("#limitCancel"));
  }
  // 700 KiB/s sits at the 512 stop, 800 at the 1024 one.
  ASSERT_TRUE(TypeExact("700", kKB));
  EXPECT_EQ(Str("LIMIT_STEPS[$('limitSlider').value]"), "512");
  ASSERT_TRUE(TypeExact("800", kKB));
  EXPECT_EQ(Str("LIMIT_STEPS[$('limitSlider').value]"), "1024");
}

TEST_F(TransferSpeedTest, TheRunningEngineFollowsTheLimit) {
  fakegoogle::Scenario s;
  s.name = "slow-file";
  s.AddFolder("", "fldSpdRoot00000000001", "Speed");
  s.AddFile("fldSpdRoot00000000001", "filSpdBig000000000001", "big.bin", 3 << 20);
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .settings = {{"speedLimitKB", 0}}, .scenario = s}));
  ASSERT_TRUE(ScanToJob("https://drive.google.com/drive/folders/fldSpdRoot00000000001"));

  ASSERT_TRUE(TypeExact("128", kKB));
  ASSERT_TRUE(Act("start"));
  // The engine reports the limit in its ticks; the graph draws the dashed line.
  ASSERT_TRUE(Until("S.state === 'running' && S.tick.limit === 131072 && S.speed.length >= 3", 15s));
  EXPECT_TRUE(Eval("JOB.graph.limitY !== null"));
  EXPECT_TRUE(Until("S.tick.speed > 0 && S.tick.speed < 131072 * 1.5", 10s)) << Str("S.tick.speed");
  Shot("speed-limited");

  // Unlimited: the engine drops the limit at once, the dashed line goes.
  ASSERT_TRUE(TypeExact("0", kMB));
  ASSERT_TRUE(Until("S.tick.limit === 0", 5s));
  EXPECT_TRUE(Eval("JOB.graph.limitY === null"));
  EXPECT_FALSE(ToastText("Download complete").empty());
  EXPECT_TRUE(SameAsFake(DownloadRoot() / "Speed" / "big.bin", "filSpdBig000000000001"));
}

}  // namespace
}  // namespace solvane::testing
