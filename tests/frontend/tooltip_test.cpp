// The page's tooltips as the window shows them, with the real pointer of the
// X server: after a click, the control under the resting pointer (whose title
// changed, or that a dialog now covers) shows no tooltip until the pointer
// moves on; then tooltips show as before.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "frontend/page_test_support.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

class TooltipTest : public PageTest {
 protected:
  // The program's shown windows named like it: the window, and a tooltip
  // while one shows.
  int ShownWindows() {
    auto r = window().RunTool({"xdotool", "search", "--onlyvisible", "--name", "^Solvane Downloader$"}, 10s);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return -1;
    }
    std::istringstream lines(r->out);
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.empty() ? 0 : 1;
    return n;
  }

  ::testing::AssertionResult Pointer(int x, int y) {
    auto r = window().RunTool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    if (!r || r->code != 0) return ::testing::AssertionFailure() << "xdotool mousemove failed";
    return ::testing::AssertionSuccess();
  }

  // Where the page's (0, 0) is on the screen, from a real pointer move.
  bool FindViewOrigin() {
    Exec(
        "window.lastMove = null; document.addEventListener('mousemove', "
        "(e) => (window.lastMove = [e.clientX, e.clientY])); return 1;");
    if (!Pointer(300, 300) || !Pointer(310, 310)) return false;
    if (!Until("window.lastMove && window.lastMove[0] > 0")) return false;
    Json at = Eval("window.lastMove");
    originX_ = 310 - at[0].get<int>();
    originY_ = 310 - at[1].get<int>();
    return true;
  }

  // The screen point in the middle of an element.
  std::pair<int, int> Middle(const std::string& css) {
    Json r = Eval(
        "(() => { const b = document.querySelector(arguments[0]).getBoundingClientRect();"
        " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]; })()",
        Json::array({css}));
    return {originX_ + r[0].get<int>(), originY_ + r[1].get<int>()};
  }

  int originX_ = 0;
  int originY_ = 0;
};

TEST_F(TooltipTest, AClickHidesTheTooltipUntilThePointerMovesOn) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .theme = "dark"}));
  ASSERT_TRUE(FindViewOrigin());
  ASSERT_EQ(ShownWindows(), 1);

  // Resting on the theme button, a tooltip comes up.
  const auto [x, y] = Middle("#themeBtn");
  ASSERT_TRUE(Pointer(x, y));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ShownWindows(), 2) << "no tooltip over the theme button";

  // A click changes the button's title under the pointer: no tooltip.
  ASSERT_TRUE(window().RunTool({"xdotool", "click", "1"}));
  ASSERT_TRUE(Until("document.documentElement.dataset.theme === 'light'"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ShownWindows(), 1) << "a tooltip came back after the click";

  // Moving on shows the new title again.
  ASSERT_TRUE(Pointer(x + 6, y + 1));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ShownWindows(), 2) << "tooltips no longer show after moving on";
}

}  // namespace
}  // namespace solvane::testing
