// One window per user: a second launch in the same environment hands over to
// the running program and ends at once, and the running window comes back
// into view on top, whichever way it had gone out of sight.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A shared folder whose listing takes 8 s, beside the usual one, so a scan
// of it keeps the first window busy.
constexpr const char* kSlowFolderLink = "https://drive.google.com/drive/folders/fldWinSlow00000000001";

fakegoogle::Scenario Busy() {
  auto s = DefaultScenario();
  auto& slow = s.AddFolder("", "fldWinSlow00000000001", "Slow");
  slow.faults.latencyMs = 8000;
  s.AddFile("fldWinSlow00000000001", "filWinSlow000000000001", "s.bin", 100);
  // a.bin stops sending after its first bytes, so a download stays running.
  auto& a = s.items.at("filWinA000000000000001");
  a.faults.stallAt = 4096;
  a.faults.stallTimes = -1;
  return s;
}

// A client of the first window's socket: connected, then whatever the test
// sends (or nothing).
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  [[nodiscard]] bool connected() const { return connected_; }
  void Send(const std::string& data) { (void)!::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// While the first window scans, and while it downloads with idle and garbage
// clients on its socket, a second launch gets its answer promptly and
// brings the window back; the clients change nothing, and the work goes on.
TEST_F(WindowInstanceTest, ABusyFirstWindowAnswersAtOnce) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = Busy()}));
  auto id = window().WindowId();
  ASSERT_TRUE(id) << id.error().message();
  auto launch = [&] {
    auto unmap = window().RunTool({"xdotool", "windowunmap", "--sync", *id});
    ASSERT_TRUE(unmap && unmap->code == 0);
    auto second = window().RunProgram({}, 15s);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->code, 0) << second->err;
    // The launch itself (a debug build on a loaded machine) takes part of
    // this; a first window that made it wait took 10 s and more.
    EXPECT_LT(second->took, 5s) << second->err;
    EXPECT_TRUE(Eventually([&] { return MapState(*id) == "IsViewable"; })) << MapState(*id);
  };

  {
    SCOPED_TRACE("scanning");
    ASSERT_TRUE(
        wd().Execute("window.outcome = null;"
                     "api.Scan(arguments[0]).then(v => outcome = 'done', e => outcome = String(e));"
                     "return 1;",
                     Json::array({kSlowFolderLink})));
    ASSERT_TRUE(Eventually([&] { return window().google().Requests("all") > 0; }, 10s));
    launch();
    auto outcome = wd().Execute("return outcome;");
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->is_null()) << "the scan ended early: " << WriteJSON(*outcome);
    ASSERT_TRUE(Api("CancelScan"));
    auto ended = wd().WaitFor("return outcome;", 10s);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(*ended, "scan cancelled");
  }

  {
    SCOPED_TRACE("downloading, with idle and garbage clients");
    auto started = wd().ExecuteAsync(
        "const done = arguments[arguments.length - 1];"
        "on('job:tick', t => { window.__state = t.state; });"
        "api.Scan(arguments[0]).then(() => api.Start(null)).then(() => done('ok'), e => done(String(e)));",
        Json::array({kDefaultFolderLink}));
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_EQ(*started, "ok");
    ASSERT_TRUE(wd().WaitFor("return window.__state === 'running';", 10s)) << "the download never ran";

    const auto socket = window().sandbox().root() / "runtime" / "solvane-downloader-5f3c9a1e" / "socket";
    auto unmap = window().RunTool({"xdotool", "windowunmap", "--sync", *id});
    ASSERT_TRUE(unmap && unmap->code == 0);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 40; ++i) {
      clients.push_back(std::make_unique<RawClient>(socket.string()));
      ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // Garbage: not JSON, a JSON that isn't a request, a half line, a line too long.
    clients[0]->Send("hello\n");
    clients[1]->Send("[1,2,3]\n");
    clients[2]->Send("{\"args\": [");
    clients[3]->Send(std::string(100 * 1024, 'x'));
    // None of them brings the window back, even after their time is up.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(MapState(*id), "IsUnMapped");
    launch();
    auto info = Api("AppInfo");
    ASSERT_TRUE(info) << info.error().message();
    auto state = wd().Execute("return window.__state;");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, "running");
  }
}

}  // namespace
}  // namespace solvane::testing
