// One window per user: a second launch in the same environment hands over to
// the running program and ends at once, and the running window comes back
// into view on top, whichever way it had gone out of sight.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/window/window_fixture.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WindowInstanceTest : public WindowTest {
 protected:
  // "IsViewable", "IsUnMapped" or "IsUnviewable".
  std::string MapState(const std::string& id) {
    auto r = window().RunTool({"xwininfo", "-id", id});
    if (!r || r->code != 0) return "(xwininfo failed)";
    const auto at = r->out.find("Map State: ");
    if (at == std::string::npos) return "(no map state)";
    std::istringstream in(r->out.substr(at + 11));
    std::string state;
    in >> state;
    return state;
  }

  // Whether `id` is above `other` among the root window's children
  // (xwininfo lists them top first).
  bool Above(const std::string& id, const std::string& other) {
    auto r = window().RunTool({"xwininfo", "-root", "-children"});
    if (!r || r->code != 0) return false;
    const auto a = r->out.find(id + " ");
    const auto b = r->out.find(other + " ");
    return a != std::string::npos && b != std::string::npos && a < b;
  }

  // xdotool's decimal window id (first line) as xwininfo writes it.
  static std::string HexId(const std::string& decimal) {
    std::ostringstream out;
    out << "0x" << std::hex << std::stoul(decimal);
    return out.str();
  }

  // Waits for pred (bounded).
  static bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (pred()) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The second launch: it hands over and exits 0, promptly.
  void LaunchAgain() {
    auto second = window().RunProgram({}, 15s);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->code, 0) << second->err;
    EXPECT_LT(second->took, 5s);
  }
};

TEST_F(WindowInstanceTest, ASecondLaunchBringsTheFirstWindowBack) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  auto id = window().WindowId();
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(MapState(*id), "IsViewable");

  {
    SCOPED_TRACE("window taken off the screen");
    auto unmap = window().RunTool({"xdotool", "windowunmap", "--sync", *id});
    ASSERT_TRUE(unmap && unmap->code == 0) << (unmap ? unmap->err : unmap.error().message());
    ASSERT_EQ(MapState(*id), "IsUnMapped");
    LaunchAgain();
    EXPECT_TRUE(Eventually([&] { return MapState(*id) == "IsViewable"; })) << MapState(*id);
  }

  {
    SCOPED_TRACE("window covered by another");
    // A plain X client's window over the whole screen.
    auto cover =
        window().RunTool({"sh", "-c", "xmessage -geometry 1400x1000+0+0 cover >/dev/null 2>&1 & echo $!"});
    ASSERT_TRUE(cover && cover->code == 0);
    std::string coverId;
    ASSERT_TRUE(Eventually([&] {
      auto r = window().RunTool({"xdotool", "search", "--onlyvisible", "--name", "^xmessage$"});
      if (!r || r->code != 0 || r->out.empty()) return false;
      coverId = HexId(r->out);
      return Above(coverId, *id);
    })) << "the covering window didn't come up";
    LaunchAgain();
    EXPECT_TRUE(Eventually([&] { return Above(*id, coverId); })) << "the window stayed under the cover";
  }

  // Still the same program, still answering its page.
  auto info = Api("AppInfo");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["version"], "1.3.0");
  auto title = wd().Title();
  ASSERT_TRUE(title) << title.error().message();
  auto same = window().WindowId();
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *id);
}

}  // namespace
}  // namespace solvane::testing
