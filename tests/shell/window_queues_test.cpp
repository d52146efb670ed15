// Two programs, one ending and one starting, share the usage queue and the
// outbox: the ending one keeps the one-window lock until it has written and
// sent its queues, and the new one reads them only once it holds the lock, so
// no event is lost and none is sent twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/window/process.h"
#include "support/window/window_fixture.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class WindowQueuesTest : public WindowTest {
 protected:
  // Every usage event the service received, in order of arrival.
  std::vector<Json> Received() {
    std::vector<Json> out;
    for (const auto& req : service_.Requests(fakes::Route::kIngest)) {
      const Json body = req.Json();
      if (!body.is_object() || !body.contains("events")) continue;
      for (const auto& e : body["events"]) out.push_back(e);
    }
    return out;
  }
  size_t CountOf(const std::string& type) {
    size_t n = 0;
    for (const auto& e : Received()) n += e.value("type", "") == type ? 1 : 0;
    return n;
  }

  fakes::FakeService service_;
};

TEST_F(WindowQueuesTest, AnEndingProgramAndANewOneNeitherLoseNorRepeatEvents) {
  // Every delivery of usage events takes a while, so the ending program is
  // still sending its session's end while the new one starts.
  fakes::Reply slow = fakes::FakeService::Json(200, {{"accepted", true}});
  slow.delay = 800ms;
  service_.SetDefault(fakes::Route::kIngest, slow);
  const auto svc = service_.Service();
  const auto relay = service_.Relay();
  const Json config = {
      {"service",
       {{"baseURL", svc.baseURL}, {"key", svc.key}, {"connectTo", svc.connectTo}, {"caFile", svc.caFile}}},
      {"relay",
       {{"url", relay.url},
        {"token", relay.token},
        {"connectTo", relay.connectTo},
        {"caFile", relay.caFile}}},
      {"firstCheckDelayMs", 3'600'000},
      {"checkEveryMs", 3'600'000},
      {"heartbeatEveryMs", 3'600'000},
      {"outboxEveryMs", 3'600'000},
  };
  const fs::path configFile =
      fs::temp_directory_path() / ("solvane-queues-" + std::to_string(::getpid()) + ".json");
  Sandbox::WriteFile(configFile, WriteJSON(config, 2));
  WindowOptions options{.terms = Terms::kCurrent};
  options.program = SOLVANE_TEST_PROGRAM;
  options.env.emplace_back("SOLVANE_TEST_CONFIG", configFile.string());
  ASSERT_TRUE(Open(options));

  const fs::path data = window().sandbox().config() / "SolvaneDownloader";
  const fs::path events = data / "events.json";
  const fs::path socket = window().sandbox().root() / "runtime" / "solvane-downloader-5f3c9a1e" / "socket";
  // The first program's start has been sent and nothing is on its way (a
  // delivery cut short by the end would be sent again, rightly).
  ASSERT_TRUE(Eventually([&] { return CountOf("session_start") == 1 && !fs::exists(events); }, 20s))
      << "the first session never reached the service";
  ASSERT_TRUE(fs::exists(socket));

  auto first = window().ProgramPid();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(::kill(*first, SIGTERM), 0);
  // It stops answering later launches as soon as its window has gone, while
  // its shutdown (the session's end, sent slowly) is still to come: the new
  // launch starts then, and can only wait for the lock.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(socket); }, 5s)) << "the first program kept answering";
  const fs::path log = window().sandbox().root() / "second.log";
  auto second = proc::Spawn({SOLVANE_TEST_PROGRAM}, window().environment(), {.outputFile = log.string()});
  ASSERT_TRUE(second) << second.error().message();
  struct Reap {
    pid_t pid;
    ~Reap() { proc::KillTree(pid); }
  } reap{*second};

  // The new program runs its own session once the first has gone.
  ASSERT_TRUE(Eventually([&] { return !proc::Alive(*first); }, 6s)) << "the first program didn't end";
  ASSERT_TRUE(Eventually([&] { return CountOf("session_start") == 2 && !fs::exists(events); }, 30s))
      << "the second program's session never reached the service: " << Sandbox::ReadFile(log);
  ASSERT_EQ(::kill(*second, SIGTERM), 0);
  auto code = proc::WaitExit(*second, 10s);
  ASSERT_TRUE(code.has_value()) << "the second program didn't end";
  EXPECT_EQ(*code, 0) << Sandbox::ReadFile(log);

  // Each event reached the service exactly once, or is still queued: two
  // sessions, each started and ended once, and nothing twice.
  std::vector<Json> all = Received();
  if (fs::exists(events)) {
    auto left = ParseJSON(Sandbox::ReadFile(events));
    ASSERT_TRUE(left && left->is_array());
    for (const auto& e : *left) all.push_back(e);
  }
  std::map<std::string, int> seen;
  std::map<std::string, int> types;
  for (const auto& e : all) {
    ++seen[e.value("type", "") + " " + e.value("ts", "")];
    ++types[e.value("type", "")];
  }
  for (const auto& [event, times] : seen) EXPECT_EQ(times, 1) << event << " was sent " << times << " times";
  EXPECT_EQ(types["session_start"], 2);
  EXPECT_EQ(types["session_end"], 2);

  // The portable copy's first-run report went to the relay once, from the
  // first program; the second knew it was sent.
  size_t firstRun = 0;
  for (const auto& req : service_.Requests(fakes::Route::kRelay)) {
    if (req.body.find("first_run") != std::string::npos) ++firstRun;
  }
  EXPECT_EQ(firstRun, 1U);
  if (fs::exists(data / "outbox.json")) {
    const std::string left = Sandbox::ReadFile(data / "outbox.json");
    EXPECT_EQ(left.find("first_run"), std::string::npos) << left;
  }
  std::error_code ec;
  fs::remove(configFile, ec);
}

}  // namespace
}  // namespace solvane::testing
