// The theme: the app-bar button flips the page and the window's header bar,
// and the choice lands in the settings file.
#include <string>
#include <thread>

#include "frontend/page_test_support.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCantSave = "Couldn't save your settings. Please try again.";

class ThemeTest : public PageTest {
 protected:
  struct Look {
    std::string theme;       // the document's attribute
    std::string buttonIcon;  // the theme button's icon
    std::string tooltip;
    std::string background;  // the page's computed background
  };

  Look PageLook() {
    Json v = Eval(
        "[document.documentElement.dataset.theme, $('themeBtn').dataset.icon, $('themeBtn').title,"
        " getComputedStyle(document.body).backgroundColor]");
    return {v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>(),
            v[3].get<std::string>()};
  }

  Json ThemeOnFile() {
    Json s = SettingsFile();
    return s.is_object() ? s.value("theme", Json(nullptr)) : Json(nullptr);
  }

  // The header bar's colour in a capture of the whole window.
  Rgb HeaderColour(const std::string& name) {
    const auto png = window().sandbox().root() / (name + ".png");
    auto st = window().CaptureWindow(png);
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return {};
    }
    // Left of the centred title, below the frame's top edge.
    auto px = WindowSession::PixelsAt(png, {{120, 14}});
    if (!px || px->empty()) {
      ADD_FAILURE() << (px ? "no pixel" : px.error().message());
      return {};
    }
    return px->front();
  }

  static int Brightness(const Rgb& c) { return c.r + c.g + c.b; }
};

TEST_F(ThemeTest, ButtonFlipsThePageTheWindowAndTheSetting) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .theme = "dark"}));
  ASSERT_TRUE(Until("S.settings"));
  Look dark = PageLook();
  EXPECT_EQ(dark.theme, "dark");
  EXPECT_EQ(dark.buttonIcon, "sun");
  EXPECT_EQ(dark.tooltip, "Switch to light theme");
  EXPECT_EQ(dark.background, "rgb(8, 8, 9)");
  const Rgb darkBar = HeaderColour("dark");

  ASSERT_TRUE(Click("#themeBtn"));
  Look light = PageLook();
  EXPECT_EQ(light.theme, "light");
  EXPECT_EQ(light.buttonIcon, "moon");
  EXPECT_EQ(light.tooltip, "Switch to dark theme");
  EXPECT_TRUE(Until("getComputedStyle(document.body).backgroundColor === 'rgb(244, 244, 245)'"));
  EXPECT_TRUE(Until("S.settings.theme === 'light'"));
  EXPECT_EQ(ThemeOnFile(), "light");
  EXPECT_TRUE(Eval("$('savedNote').classList.contains('show')"));
  Shot("empty-light");
  // The window follows the saved theme.
  Rgb lightBar;
  for (int i = 0; i < 20; ++i) {
    lightBar = HeaderColour("light");
    if (Brightness(lightBar) > Brightness(darkBar) + 150) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(Brightness(lightBar), Brightness(darkBar) + 150) << "dark " << darkBar << ", light " << lightBar;

  ASSERT_TRUE(Click("#themeBtn"));
  EXPECT_EQ(PageLook().theme, "dark");
  EXPECT_TRUE(Until("S.settings.theme === 'dark'"));
  EXPECT_EQ(ThemeOnFile(), "dark");
}

TEST_F(ThemeTest, SavedLightThemeIsThereFromTheStart) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .theme = "light"}));
  ASSERT_TRUE(Until("S.settings"));
  Look look = PageLook();
  EXPECT_EQ(look.theme, "light");
  EXPECT_EQ(look.buttonIcon, "moon");
  EXPECT_EQ(look.tooltip, "Switch to dark theme");
}

// The desktop's preference reaches the page's colour scheme through the
// window (here: the GTK theme named in the environment).
class SystemThemeTest : public ThemeTest,
                        public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(SystemThemeTest, FollowsTheDesktopPreference) {
  const auto [gtkTheme, want] = GetParam();
  ASSERT_TRUE(
      Open({.terms = Terms::kCurrent, .theme = "system", .env = {{"GTK_THEME", std::string(gtkTheme)}}}));
  ASSERT_TRUE(Until("S.settings"));
  EXPECT_EQ(PageLook().theme, want);
  // The button then picks the other fixed theme.
  ASSERT_TRUE(Click("#themeBtn"));
  EXPECT_TRUE(Until("S.settings.theme !== 'system'", 5s));
  EXPECT_EQ(Eval("S.settings.theme"), std::string(want) == "dark" ? "light" : "dark");
}

INSTANTIATE_TEST_SUITE_P(Desktop, SystemThemeTest,
                         ::testing::Values(std::pair{"Adwaita:dark", "dark"}, std::pair{"Adwaita", "light"}));

// Choosing "System" in the drawer changes the window's colour scheme as the
// save goes through, which can reach the page before the save's answer: the
// page follows the desktop all the same, and back to a fixed theme after.
TEST_F(ThemeTest, SystemChosenInTheDrawerFollowsTheDesktopAtOnce) {
  ASSERT_TRUE(
      Open({.terms = Terms::kCurrent, .theme = "dark", .env = {{"GTK_THEME", std::string("Adwaita")}}}));
  ASSERT_TRUE(Until("S.settings"));
  EXPECT_EQ(PageLook().theme, "dark");
  ASSERT_TRUE(OpenDrawer());
  ASSERT_TRUE(Click("#drawer .seg[data-setting='theme'] [data-value='system']"));
  EXPECT_TRUE(Until("S.settings.theme === 'system'"));
  EXPECT_TRUE(Until("document.documentElement.dataset.theme === 'light'"));
  EXPECT_TRUE(Until("matchMedia('(prefers-color-scheme: dark)').matches === false"));
  ASSERT_TRUE(Click("#drawer .seg[data-setting='theme'] [data-value='dark']"));
  EXPECT_TRUE(Until("S.settings.theme === 'dark' && document.documentElement.dataset.theme === 'dark'"));
  // Settled: the page shows what is stored, and stays so.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(PageLook().theme, "dark");
  EXPECT_EQ(ThemeOnFile(), "dark");
}

TEST_F(ThemeTest, FailedSaveKeepsTheNewColoursAndSaysSo) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .theme = "dark"}));
  ASSERT_TRUE(Until("S.settings"));
  BreakSettingsFile();

  ASSERT_TRUE(Click("#themeBtn"));
  EXPECT_EQ(PageLook().theme, "light");
  ASSERT_TRUE(Until("document.querySelector('.toast-err')"));
  EXPECT_EQ(Str("document.querySelector('.toast-err .toast-title').textContent"), "Could not save settings");
  EXPECT_EQ(Str("document.querySelector('.toast-err .toast-msg').textContent"), kCantSave);
  // The page's record stays the stored one.
  EXPECT_EQ(Eval("S.settings.theme"), "dark");
  EXPECT_FALSE(Eval("$('savedNote').classList.contains('show')"));
}

}  // namespace
}  // namespace solvane::testing
