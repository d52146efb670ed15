// Closing the window while a download runs asks first, in a native dialog:
// "No" keeps the window and the download; "Yes" stops the download and ends
// the program, leaving the partial file for a later run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Logout, kill or a service manager: the program ends like a close without
// the question, within 5 s, the job stopped with its partial file kept and the
// session's end recorded.
TEST_F(WindowCloseTest, ASignalEndsTheProgramLikeACloseWithoutTheQuestion) {
  auto scenario = DefaultScenario();
  auto& a = scenario.items.at("filWinA000000000000001");
  a.faults.stallAt = 4096;
  a.faults.stallTimes = -1;
  const fs::path out = fs::temp_directory_path() / ("solvane-signal-" + std::to_string(::getpid()));
  // The test program reports its usage to this test's fake service.
  fakes::FakeService service;
  const auto svc = service.Service();
  const Json config = {
      {"service",
       {{"baseURL", svc.baseURL}, {"key", svc.key}, {"connectTo", svc.connectTo}, {"caFile", svc.caFile}}},
      {"firstCheckDelayMs", 3'600'000},
      {"checkEveryMs", 3'600'000},
      {"heartbeatEveryMs", 3'600'000},
      {"outboxEveryMs", 3'600'000},
  };
  const fs::path configFile =
      fs::temp_directory_path() / ("solvane-signal-" + std::to_string(::getpid()) + ".json");
  Sandbox::WriteFile(configFile, WriteJSON(config, 2));
  WindowOptions options{
      .terms = Terms::kCurrent, .settings = {{"downloadDir", out.string()}}, .scenario = scenario};
  options.program = SOLVANE_TEST_PROGRAM;
  options.env.emplace_back("SOLVANE_TEST_CONFIG", configFile.string());
  ASSERT_TRUE(Open(options));
  auto started = wd().ExecuteAsync(
      "const done = arguments[arguments.length - 1];"
      "on('job:tick', t => { window.__state = t.state; });"
      "api.Scan(arguments[0]).then(() => api.Start(null)).then(() => done('ok'), e => done(String(e)));",
      Json::array({kDefaultFolderLink}));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(*started, "ok");
  ASSERT_TRUE(Eventually([&] { return Running(); })) << "the download never ran";

  auto pid = window().ProgramPid();
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return Ended(*pid); }, 6s)) << "the program didn't end within 5 s";

  bool sessionEnd = false;
  for (const auto& req : service.Requests(fakes::Route::kIngest)) {
    const auto body = req.Json();
    if (!body.is_object() || !body.contains("events")) continue;
    for (const auto& e : body["events"]) sessionEnd = sessionEnd || e.value("type", "") == "session_end";
  }
  EXPECT_TRUE(sessionEnd) << "the session's end wasn't recorded";
  bool partial = false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(out, ec)) {
    if (e.path().filename().string().find("a.bin") != std::string::npos) partial = true;
  }
  EXPECT_TRUE(partial) << "no partial a.bin under " << out;
  fs::remove_all(out, ec);
  fs::remove(configFile, ec);
}

// A loopback port that takes connections and never says a word: a service
// and a relay that never answer.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no silent port";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Silent() {
    if (fd_ >= 0) ::close(fd_);
  }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  std::string ConnectTo(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Neither the service nor the relay answers, a download runs and messages
// wait in both queues: a signal still ends the program within 5 s, and what
// couldn't be sent is written for the next start (the session's end included).
TEST_F(WindowCloseTest, TheEndIsBoundedWhenNothingAnswers) {
  Silent silent;
  auto scenario = DefaultScenario();
  auto& a = scenario.items.at("filWinA000000000000001");
  a.faults.stallAt = 4096;
  a.faults.stallTimes = -1;
  const std::string tag = std::to_string(::getpid());
  const fs::path out = fs::temp_directory_path() / ("solvane-silent-" + tag);
  const Json config = {
      {"service",
       {{"baseURL", "https://service.test"},
        {"key", "test-key"},
        {"connectTo", Json::array({silent.ConnectTo("service.test")})}}},
      {"relay",
       {{"url", "https://relay.test/send"},
        {"token", "test-token"},
        {"connectTo", Json::array({silent.ConnectTo("relay.test")})}}},
      {"firstCheckDelayMs", 3'600'000},
      {"checkEveryMs", 3'600'000},
      {"heartbeatEveryMs", 3'600'000},
      {"outboxEveryMs", 3'600'000},
  };
  const fs::path configFile = fs::temp_directory_path() / ("solvane-silent-" + tag + ".json");
  Sandbox::WriteFile(configFile, WriteJSON(config, 2));
  WindowOptions options{
      .terms = Terms::kCurrent, .settings = {{"downloadDir", out.string()}}, .scenario = scenario};
  options.program = SOLVANE_TEST_PROGRAM;
  options.env.emplace_back("SOLVANE_TEST_CONFIG", configFile.string());
  ASSERT_TRUE(Open(options));
  // A portable copy's first start queues its "first_run" report for the relay.
  const fs::path data = window().sandbox().config() / "SolvaneDownloader";
  ASSERT_TRUE(Eventually([&] { return fs::exists(data / "outbox.json"); })) << "no message for the relay";
  auto started = wd().ExecuteAsync(
      "const done = arguments[arguments.length - 1];"
      "on('job:tick', t => { window.__state = t.state; });"
      "api.Scan(arguments[0]).then(() => api.Start(null)).then(() => done('ok'), e => done(String(e)));",
      Json::array({kDefaultFolderLink}));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(*started, "ok");
  ASSERT_TRUE(Eventually([&] { return Running(); })) << "the download never ran";
  // A support message on its way to the silent relay: a page call still running.
  ASSERT_TRUE(
      wd().Execute("api.SendSupport({name: 'Ann Lee', email: 'ann@example.com', topic: 'other',"
                   " message: 'Nothing reaches the relay today.', includeDetails: false});"
                   "return true;"));

  auto pid = window().ProgramPid();
  ASSERT_TRUE(pid) << pid.error().message();
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return Ended(*pid); }, 5s)) << "the program didn't end within 5 s";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  RecordProperty("end_ms", static_cast<int>(took.count()));

  // Nothing was sent, nothing is lost: both queues are on disk.
  const std::string events = Sandbox::ReadFile(data / "events.json");
  EXPECT_NE(events.find("\"session_end\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"session_start\""), std::string::npos) << events;
  const std::string outbox = Sandbox::ReadFile(data / "outbox.json");
  EXPECT_NE(outbox.find("first_run"), std::string::npos) << outbox;
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::remove(configFile, ec);
}

// The web process of the program (a child whose name starts so), or -1.
pid_t WebProcessOf(pid_t program) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == program && comm.rfind("WebKitWebProc", 0) == 0) return std::stoi(name);
  }
  return -1;
}

// The page's process dies twice while a job runs: the page comes back each
// time and the program (with its download) goes on; the job is still there
// to be given back (GetJob, tested with the App).
TEST_F(WindowCloseTest, APageWhoseProcessDiesComesBackAndTheDownloadGoesOn) {
  auto scenario = DefaultScenario();
  auto& a = scenario.items.at("filWinA000000000000001");
  a.faults.stallAt = 4096;
  a.faults.stallTimes = -1;
  const fs::path out = fs::temp_directory_path() / ("solvane-crash-" + std::to_string(::getpid()));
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
  auto pid = window().ProgramPid();
  ASSERT_TRUE(pid) << pid.error().message();

  for (int round = 0; round < 2; ++round) {
    const pid_t web = WebProcessOf(*pid);
    ASSERT_GT(web, 0) << "no web process under " << *pid;
    ASSERT_EQ(::kill(web, SIGKILL), 0);
    // The automation session ends with the page's process, so the page is
    // seen coming back through a new web process of the same program.
    EXPECT_TRUE(Eventually(
        [&] {
          const pid_t next = WebProcessOf(*pid);
          return next > 0 && next != web;
        },
        20s))
        << "round " << round << ": the page didn't come back";
    std::this_thread::sleep_for(1500ms);  // past the reload's first steps
    EXPECT_FALSE(Ended(*pid)) << "round " << round;
  }
  EXPECT_EQ(Titled().size(), 1U) << "the window is still there";
  std::error_code ec;
  fs::remove_all(out, ec);
}

}  // namespace
}  // namespace solvane::testing
