// Real-window tests: the desktop program started by WebKitWebDriver on a
// private X server, in a sandbox of user folders, against the fake Google and
// the fake maker's service on loopback.
//
// One Xvfb serves every test of a test binary (started on first use, killed
// at exit). Each test gets its own HOME and XDG folders (runtime folder
// included, so single-instance locks and settings never meet across tests
// run in parallel), its own fakes, driver and session. Everything the test
// started is ended in TearDown, whichever way the test ends.
//
//   class PageTest : public solvane::testing::WindowTest {};
//   TEST_F(PageTest, Info) {
//     ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
//     auto info = Api("AppInfo");
//     ASSERT_TRUE(info) << info.error().message();
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fake-google/fake_google.h"
#include "fake-service/fake_service.h"
#include "support/sandbox.h"
#include "support/window/webdriver.h"

namespace solvane::testing {

inline constexpr const char* kWindowTitle = "Solvane Downloader";

// The desktop program the fixture starts when the options name none. Test
// targets built with SOLVANE_BIN set it automatically (see below).
void SetDefaultProgram(std::string path);
const std::string& DefaultProgram();

// The shared X server of this process: its DISPLAY (":N"), started on first
// use with one 1400x1000x24 screen; killed when the process exits. An error
// when Xvfb is missing or doesn't start. SOLVANE_TEST_DISPLAY names a display
// to use instead (one you watch); nothing is started then.
Result<std::string> SharedDisplay();

// What the terms record of the settings file says.
enum class Terms {
  kUnset,    // no "termsAccepted": the first-run dialog shows
  kCurrent,  // the terms version this build asks for
  kOlder,    // an earlier version: the dialog shows again
};

// The terms version this build asks for, and one older than it.
std::string CurrentTermsVersion();
inline constexpr const char* kOlderTermsVersion = "2020-01-01";

// Every member has a default, so designated initializers may name any few:
// Open({.terms = Terms::kCurrent, .theme = "light"}).
struct WindowOptions {
  // The settings file, written before the program starts. No file is
  // written when terms is kUnset, theme is empty and settings is empty.
  Terms terms = Terms::kUnset;
  std::string theme{};             // "dark", "light", "system"
  Json settings = Json::object();  // any further fields, written over the above
  // What the fake Google serves; nullopt: DefaultScenario().
  std::optional<fakegoogle::Scenario> scenario{};
  // Extra environment for the program (set, or removed when the value is nullopt).
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // Script (a function body) that must return a truthy value before Open
  // returns; empty: don't wait for the page.
  std::string readyScript =
      "return document.readyState === 'complete' && typeof window.solvanePage === 'object'";
  std::chrono::milliseconds readyTimeout{20'000};
  // How long the driver may take to start the program and connect to it.
  std::chrono::milliseconds sessionTimeout{60'000};
  // The program; empty: DefaultProgram().
  std::string program{};
};

// A colour of a captured image.
struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c);
// True when every channel is within `tolerance` of the other's.
bool Near(const Rgb& a, const Rgb& b, int tolerance = 2);

// How a plain run of the program ended.
struct ProgramExit {
  int code = -1;  // exit code; 128 + signal when killed by one
  std::string out{};
  std::string err{};
  std::chrono::milliseconds took{0};
};

// The scenario tests get unless they give their own: a folder with files, a
// subfolder, a document and a form.
fakegoogle::Scenario DefaultScenario();
inline constexpr const char* kDefaultFolderId = "fldWinRoot00000000001";
inline constexpr const char* kDefaultFolderLink =
    "https://drive.google.com/drive/folders/fldWinRoot00000000001";

// One window under test: sandbox, fakes, driver, session. Usable without
// GoogleTest (tools); WindowTest wraps it for tests.
class WindowSession {
 public:
  WindowSession();
  ~WindowSession();  // Close()
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

  // Sets everything up and opens the window; an error says which step failed.
  Status Open(WindowOptions options = {});
  // Ends the session, the driver and every process this session started
  // (and their descendants), and stops the fakes. Idempotent. With
  // SOLVANE_WINDOW_HOLD=N it first leaves the window up for N seconds.
  void Close();

  WebDriver& driver() { return *driver_; }
  Sandbox& sandbox() { return *sandbox_; }
  fakegoogle::FakeGoogle& google() { return *google_; }
  fakes::FakeService& service() { return *service_; }
  [[nodiscard]] const std::string& display() const { return display_; }
  // The environment the program runs with, as NAME=VALUE entries.
  [[nodiscard]] const std::vector<std::string>& environment() const { return env_; }

  // Calls a page command through window.api and waits for it: the resolved
  // value, or an error whose text is the rejection's text.
  Result<Json> Api(std::string_view command, const Json& args = Json::array());

  // The settings file of the sandbox, and its parsed content (an error when
  // it is missing or not JSON).
  [[nodiscard]] std::filesystem::path SettingsFile() const;
  Result<Json> ReadSettings() const;

  // The program started by the driver (a descendant of the driver whose
  // executable is the program), or an error when there is none.
  Result<pid_t> ProgramPid() const;
  // The program's top-level window ("0x..." X id), found by its title.
  Result<std::string> WindowId(std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000)) const;

  // Runs the program again with the same environment, without the driver,
  // and waits at most `timeout` for it to end (killed after that: an error).
  Result<ProgramExit> RunProgram(const std::vector<std::string>& args = {},
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(15'000));
  // Runs any tool (xdotool, xwininfo) on the session's display; its exit and output.
  Result<ProgramExit> RunTool(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

  // A PNG of the program's top-level window with its header bar.
  Status CaptureWindow(const std::filesystem::path& png);
  // Colours of a PNG at the given points (x, y in pixels).
  static Result<std::vector<Rgb>> PixelsAt(const std::filesystem::path& png,
                                           const std::vector<std::pair<int, int>>& points);

 private:
  Status writeSettings(const WindowOptions& o);
  Status startDriver();

  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<fakegoogle::FakeGoogle> google_;
  std::unique_ptr<fakes::FakeService> service_;
  std::unique_ptr<WebDriver> driver_;
  std::string display_;
  std::string program_;
  std::vector<std::string> env_;
  pid_t driverPid_ = -1;
  std::string driverLog_;  // file with the driver's and the program's output
};

// GoogleTest fixture: one WindowSession per test, closed in TearDown.
class WindowTest : public ::testing::Test {
 protected:
  void TearDown() override { window_.Close(); }

  // Opens the window; use as ASSERT_TRUE(Open(...)).
  ::testing::AssertionResult Open(WindowOptions options = {}) {
    auto st = window_.Open(std::move(options));
    if (st) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << st.error().message();
  }

  WindowSession& window() { return window_; }
  WebDriver& wd() { return window_.driver(); }
  Result<Json> Api(std::string_view command, const Json& args = Json::array()) {
    return window_.Api(command, args);
  }

 private:
  WindowSession window_;
};

}  // namespace solvane::testing

// Test binaries built with the program's path as SOLVANE_BIN use it by default.
#ifdef SOLVANE_BIN
namespace {
[[maybe_unused]] const bool solvaneDefaultProgramSet =
    (solvane::testing::SetDefaultProgram(SOLVANE_BIN), true);
}  // namespace
#endif
