// A configuration folder that can't be written: the window still starts and
// works, the terms accepted on the first run hold for the run, and one toast
// says that the settings can't be saved, naming the folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/window/window_fixture.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kCantSave = "Settings can't be saved";

class WindowConfigTest : public WindowTest {
 protected:
  void TearDown() override {
    WindowTest::TearDown();
    std::error_code ec;
    if (!root_.empty()) {
      fs::permissions(root_ / "config" / "SolvaneDownloader", fs::perms::owner_all, fs::perm_options::replace,
                      ec);
      fs::remove_all(root_, ec);
    }
  }

  // A page script (function body) run with the page's own names in scope.
  static std::string InPage(const std::string& body) {
    return "with (window.solvanePage) {\n" + body + "\n}";
  }
  Result<Json> Page(const std::string& expr) { return wd().Execute(InPage("return (" + expr + ");")); }
  ::testing::AssertionResult Until(const std::string& expr) {
    auto v = wd().WaitFor(InPage("return (" + expr + ");"), 10s);
    if (v) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << v.error().message();
  }

  fs::path root_;
};

TEST_F(WindowConfigTest, AReadOnlyConfigurationFolderLeavesTheWindowUsable) {
  // The configuration home, with the program's folder in it read-only from
  // the start.
  root_ = fs::temp_directory_path() / ("solvane-readonly-" + std::to_string(::getpid()));
  const fs::path folder = root_ / "config" / "SolvaneDownloader";
  fs::create_directories(folder);
  fs::permissions(folder,
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  WindowOptions options{.terms = Terms::kUnset};
  options.env.emplace_back("XDG_CONFIG_HOME", (root_ / "config").string());
  if (::geteuid() == 0) {
    // Root writes through any mode: the program runs without that power, so
    // the folder is as read-only to it as to a user.
    const fs::path wrapper = root_ / "solvane-without-dac";
    Sandbox::WriteFile(wrapper,
                       "#!/bin/sh\nexec setpriv --bounding-set -dac_override,-dac_read_search,-fowner -- '" +
                           DefaultProgram() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    options.program = wrapper.string();
  }
  ASSERT_TRUE(Open(options));

  // One toast says so, naming the folder, as soon as the program first finds
  // it can't write there (its identity, at start).
  ASSERT_TRUE(Until("document.querySelector('#toasts .toast-warn') !== null"));
  std::this_thread::sleep_for(300ms);
  auto toasts = Page(
      "[...document.querySelectorAll('#toasts .toast-warn')]"
      ".filter((t) => t.querySelector('.toast-title').textContent === \"" +
      std::string(kCantSave) + "\").map((t) => t.querySelector('.toast-msg').textContent)");
  ASSERT_TRUE(toasts) << toasts.error().message();
  ASSERT_EQ(toasts->size(), 1U) << WriteJSON(*toasts);
  EXPECT_NE((*toasts)[0].get<std::string>().find(folder.string()), std::string::npos) << WriteJSON(*toasts);
  ASSERT_TRUE(
      wd().Execute("window.laterToasts = []; on('app:toast', (t) => laterToasts.push(t)); return 1;"));

  // The first run, clicked through: the terms hold for this run.
  ASSERT_TRUE(Until("!$('welcome').hidden"));
  ASSERT_TRUE(
      wd().Execute(InPage("$('obStart').click(); $('obAgree').click(); $('obContinue').click(); return 1;")));
  ASSERT_TRUE(Until("OB.page === 3"));
  auto accepted = Page("S.settings.termsAccepted");
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(*accepted, CurrentTermsVersion());
  ASSERT_TRUE(wd().Execute(InPage("$('obDone').click(); return 1;")));
  ASSERT_TRUE(Until("!setupNeeded() && $('welcome').hidden"));

  // Usable: a scan goes through, and a change of settings is refused with
  // the page's sentence while the values in use stay shown.
  auto scan = Api("Scan", Json::array({kDefaultFolderLink}));
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ((*scan)["title"], "Holiday");
  auto settings = Api("GetSettings");
  ASSERT_TRUE(settings) << settings.error().message();
  Json changed = *settings;
  changed["parallel"] = changed.value("parallel", 3) == 2 ? 3 : 2;
  auto saved = Api("SaveSettings", Json::array({changed}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Couldn't save your settings. Please try again.");

  // Said once for the whole run; nothing was written in the folder.
  std::this_thread::sleep_for(300ms);
  auto later = wd().Execute("return laterToasts;");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_TRUE(later->empty()) << WriteJSON(*later);
  EXPECT_TRUE(fs::is_empty(folder)) << "something was written in the read-only folder";
}

}  // namespace
}  // namespace solvane::testing
