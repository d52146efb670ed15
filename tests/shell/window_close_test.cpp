// Closing the window while a download runs asks first, in a native dialog:
// "No" keeps the window and the download; "Yes" stops the download and ends
// the program, leaving the partial file for a later run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/window/window_fixture.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Ended: gone, or a zombie its parent hasn't collected yet.
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

class WindowCloseTest : public WindowTest {
 protected:
  // Visible top-level windows titled like the program's (the window, and the
  // question while it shows), as xdotool lists them.
  std::vector<std::string> Titled() {
    std::vector<std::string> ids;
    auto r = window().RunTool({"xdotool", "search", "--onlyvisible", "--name", "Solvane Downloader"});
    if (!r || r->code != 0) return ids;
    std::istringstream in(r->out);
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }

  // Clicks the header bar's close button (the right end of the title bar).
  void ClickClose(const std::string& id) {
    auto geo = window().RunTool({"xdotool", "getwindowgeometry", "--shell", id});
    ASSERT_TRUE(geo && geo->code == 0);
    int x = 0, y = 0, w = 0;
    std::istringstream in(geo->out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
      if (line.rfind("WIDTH=", 0) == 0) w = std::stoi(line.substr(6));
    }
    auto click = window().RunTool(
        {"xdotool", "mousemove", std::to_string(x + w - 30), std::to_string(y + 24), "click", "1"});
    ASSERT_TRUE(click && click->code == 0);
  }

  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Box Geometry(const std::string& id) {
    Box b;
    auto geo = window().RunTool({"xdotool", "getwindowgeometry", "--shell", id});
    if (!geo || geo->code != 0) return b;
    std::istringstream in(geo->out);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int v = std::atoi(line.c_str() + eq + 1);
      if (key == "X") b.x = v;
      if (key == "Y") b.y = v;
      if (key == "WIDTH") b.w = v;
      if (key == "HEIGHT") b.h = v;
    }
    return b;
  }

  // The question: a smaller window of the same title over the main one.
  // Clicks one of its two buttons, "Yes" (left) or "No" (right).
  void Answer(const std::string& main, bool yes) {
    Box dialog;
    const Box whole = Geometry(main);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& id : Titled()) {
        const Box b = Geometry(id);
        if (id != main && b.w > 100 && b.w < whole.w) dialog = b;
      }
      return dialog.w > 0;
    })) << "no question came up";
    const int x = dialog.x + dialog.w * (yes ? 1 : 3) / 4;
    const int y = dialog.y + dialog.h - 12;
    auto click =
        window().RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_TRUE(click && click->code == 0);
  }

  bool Running() {
    auto st = wd().Execute("return window.__state");
    return st && *st == "running";
  }
};

TEST_F(WindowCloseTest, AsksWhileDownloadingAndOnlyYesStopsAndCloses) {
  auto scenario = DefaultScenario();
  // a.bin stops sending after its first bytes, so the job stays running.
  auto& a = scenario.items.at("filWinA000000000000001");
  a.faults.stallAt = 4096;
  a.faults.stallTimes = -1;
  const fs::path out = fs::temp_directory_path() / ("solvane-close-" + std::to_string(::getpid()));
  ASSERT_TRUE(
      Open({.terms = Terms::kCurrent, .settings = {{"downloadDir", out.string()}}, .scenario = scenario}));
  auto started = wd().ExecuteAsync(
      "const done = arguments[arguments.length - 1];"
      "on('job:tick', t => { window.__state = t.state; });"
      "api.Scan(arguments[0]).then(() => api.Start(null)).then(() => done('ok'), e => done(String(e)));",
      Json::array({kDefaultFolderLink}));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(*started, "ok");
  ASSERT_TRUE(Eventually([&] { return Running(); })) << "the download never ran";

  auto id = window().WindowId();
  ASSERT_TRUE(id) << id.error().message();
  // xdotool's decimal id of that window.
  auto ids = Titled();
  ASSERT_EQ(ids.size(), 1U) << "the window's title: " << (wd().Title() ? *wd().Title() : "?");

  ClickClose(ids.front());
  Answer(ids.front(), false);
  // Still open, still downloading.
  EXPECT_TRUE(Eventually([&] { return Titled().size() == 1; })) << "the question stayed";
  auto info = Api("AppInfo");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(Running());

  auto pid = window().ProgramPid();
  ASSERT_TRUE(pid) << pid.error().message();
  ClickClose(ids.front());
  Answer(ids.front(), true);
  EXPECT_TRUE(Eventually([&] { return Ended(*pid); }, 20s)) << "the program didn't end";

  // The partial file stays for the next run.
  bool partial = false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(out, ec)) {
    if (e.path().filename().string().find("a.bin") != std::string::npos) partial = true;
  }
  EXPECT_TRUE(partial) << "no partial a.bin under " << out;
  fs::remove_all(out, ec);
}

}  // namespace
}  // namespace solvane::testing
