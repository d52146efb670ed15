// The window's own header bar (drawn by the program inside its X window)
// takes the theme's title-bar colour: first from the settings file, then
// whenever the page saves another theme.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/window/window_fixture.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Rgb kLightBar{247, 247, 251};
const Rgb kDarkBar{12, 12, 17};

class WindowThemeTest : public WindowTest {
 protected:
  // Points of the header bar away from the title and the window buttons.
  static std::vector<std::pair<int, int>> BarPoints() { return {{100, 12}, {100, 36}, {1000, 24}}; }

  // Captures the window until every bar point shows `want` (bounded: the
  // theme is applied on the window's own loop). The last colours seen.
  std::vector<Rgb> BarUntil(const Rgb& want, std::chrono::milliseconds limit = 5s) {
    const auto png = window().sandbox().root() / "window.png";
    const auto until = Clock::now() + limit;
    std::vector<Rgb> got;
    for (;;) {
      if (auto st = window().CaptureWindow(png); !st) {
        ADD_FAILURE() << st.error().message();
        return got;
      }
      auto px = WindowSession::PixelsAt(png, BarPoints());
      if (!px) {
        ADD_FAILURE() << px.error().message();
        return got;
      }
      got = *px;
      bool all = true;
      for (const auto& c : got) all = all && Near(c, want);
      if (all || Clock::now() >= until) return got;
      std::this_thread::sleep_for(100ms);
    }
  }

  void SaveTheme(const std::string& theme) {
    auto s = Api("GetSettings");
    ASSERT_TRUE(s) << s.error().message();
    (*s)["theme"] = theme;
    auto saved = Api("SaveSettings", Json::array({*s}));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ((*saved)["theme"], theme);
  }
};

MATCHER_P(NearColour, want, "") { return Near(arg, want); }

TEST_F(WindowThemeTest, HeaderBarFollowsTheSavedTheme) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .theme = "light"}));
  EXPECT_THAT(BarUntil(kLightBar), ::testing::Each(NearColour(kLightBar))) << "light from the settings file";

  SaveTheme("dark");
  EXPECT_THAT(BarUntil(kDarkBar), ::testing::Each(NearColour(kDarkBar))) << "dark after saving it";
  auto file = window().ReadSettings();
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ((*file)["theme"], "dark");

  SaveTheme("light");
  EXPECT_THAT(BarUntil(kLightBar), ::testing::Each(NearColour(kLightBar))) << "light again";
}

TEST_F(WindowThemeTest, AnyOtherThemeInTheFileGivesTheDarkBar) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .theme = "sepia"}));
  EXPECT_THAT(BarUntil(kDarkBar), ::testing::Each(NearColour(kDarkBar)));
}

}  // namespace
}  // namespace solvane::testing
