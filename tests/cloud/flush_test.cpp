// Sending the usage queue to the fake service over loopback HTTPS.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "fake-service/fake_service.h"
#include "support/sandbox.h"

namespace solvane::cloud {
namespace {

using fakes::FakeService;
using fakes::Reply;
using fakes::Route;
using namespace std::chrono_literals;

// Runs Flush against a fake HTTPS service that records the requests it gets and can be scripted
// with statuses and delays. The tests put events in with Track, flush, and then compare up to
// three views of the result: what the service received, what Len still counts and what the queue
// file holds. Numbered events make loss, repetition and reordering visible. A script has to be set
// before the flush it should answer. The later tests overlap a flush with tracking, with a
// deadline or with another flush.
Identity TestIdentity() {
  return Identity{"0123456789abcdef0123456789abcdef", "1.3.0", "TestOS 1", "installer", true};
}

// GoogleTest builds a new fixture for each test, so the fake's request counts start afresh.
// Clients are locals of the test body and are gone before the fake is destroyed.
class FlushTest : public testing::SandboxTest {
 protected:
  std::filesystem::path path() { return sandbox().config() / "SolvaneDownloader" / "events.json"; }
  std::unique_ptr<Client> OpenClient(ServiceConfig config) {
    return Open(
        path(), [] { return TestIdentity(); }, std::move(config));
  }
  std::unique_ptr<Client> OpenClient() { return OpenClient(fake_.Service()); }
  // The range is half open: TrackN(c, 1000, 1200) adds 200 events, numbered 1000 to 1199.
  static void TrackN(Client& c, int from, int to) {
    for (int i = from; i < to; ++i) c.Track("heartbeat", {{"n", i}});
  }
  // The "n" props of every event the service received, in order.
  std::vector<int> Received() {
    std::vector<int> out;
    for (const auto& r : fake_.Requests(Route::kIngest)) {
      // Kept in a local so that the events stay alive for as long as the inner loop walks them.
      const nlohmann::json body = r.Json();
      // Works only when the received events were tracked with an "n" prop, as TrackN does; one
      // without props has nothing to read here.
      for (const auto& e : body["events"]) out.push_back(e["props"]["n"]);
    }
    return out;
  }

  FakeService fake_;
};

TEST_F(FlushTest, SendsBatchesOfTwoHundredAndDeletesTheFile) {
  auto c = OpenClient();
  TrackN(*c, 0, 450);
  // Track has already written the file by the time it returns; no flush is needed for that.
  ASSERT_TRUE(std::filesystem::exists(path()));
  ASSERT_TRUE(c->Flush(Context::Background()));
  const auto reqs = fake_.Requests(Route::kIngest);
  // 450 events go out as 200 + 200 + 50, hence three requests from one Flush call.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Json()["events"].size(), 200u);
  EXPECT_EQ(reqs[1].Json()["events"].size(), 200u);
  EXPECT_EQ(reqs[2].Json()["events"].size(), 50u);
  const std::vector<int> got = Received();
  ASSERT_EQ(got.size(), 450u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 449);
  EXPECT_EQ(c->Len(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(FlushTest, RequestForm) {
  auto c = OpenClient();
  c->Track("session_start");
  ASSERT_TRUE(c->Flush(Context::Background()));
  const auto reqs = fake_.Requests(Route::kIngest);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/ingest");
  EXPECT_EQ(r.Header("x-app-key"), fake_.key());
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("user-agent"), "");
  // Keys in sorted order; an event without props has no "props" key.
  EXPECT_EQ(r.body.rfind(R"({"appVersion":"1.3.0","events":[{"type":"session_start","ts":")", 0), 0u);
  // The time stamp changes from run to run, so the body is compared as a fixed head and a fixed
  // tail around it.
  EXPECT_NE(
      r.body.find(
          R"(],"installId":"0123456789abcdef0123456789abcdef","os":"TestOS 1","source":"installer","stats":true})"),
      std::string::npos);
  EXPECT_EQ(r.body.find("props"), std::string::npos);
}

TEST_F(FlushTest, BaseURLWithTrailingSlashes) {
  auto config = fake_.Service();
  // The joined path must still come out with single slashes, although the base now ends in two
  // more.
  config.baseURL += "//";
  auto c = OpenClient(config);
  c->Track("heartbeat");
  ASSERT_TRUE(c->Flush(Context::Background()));
  ASSERT_EQ(fake_.Count(Route::kIngest), 1u);
  EXPECT_EQ(fake_.Requests(Route::kIngest)[0].path, "/api/v1/ingest");
}

struct AnswerCase {
  const char* name;
  std::vector<int> statuses;  // answers of the first requests
  size_t wantRequests;
  // Counted from 450 events. A busy answer keeps the batch it was given for, a refusal drops that
  // batch, and both end the flush.
  size_t wantLeft;
  std::string wantError;  // empty: success
  bool wantRejected;
};

// FlushTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FlushAnswerTest : public FlushTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(FlushAnswerTest, KeepsOrDropsTheBatch) {
  const AnswerCase& tc = GetParam();
  std::vector<Reply> script;
  for (int s : tc.statuses) script.push_back(Reply{s, "{}", "application/json", {}, {}});
  fake_.Script(Route::kIngest, script);
  auto c = OpenClient();
  TrackN(*c, 0, 450);
  const Status st = c->Flush(Context::Background());
  EXPECT_EQ(fake_.Count(Route::kIngest), tc.wantRequests);
  EXPECT_EQ(c->Len(), tc.wantLeft);
  if (tc.wantError.empty()) {
    EXPECT_TRUE(st);
    return;
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), tc.wantError);
  // Together with the next line this asks for exactly one of the two error types: refused or busy,
  // not both and not neither.
  EXPECT_EQ(st.error().As<rejectedError>() != nullptr, tc.wantRejected);
  EXPECT_EQ(st.error().As<BusyError>() != nullptr, !tc.wantRejected);
  // The file holds what is left, and is gone when nothing is.
  if (tc.wantLeft == 0) {
    EXPECT_FALSE(std::filesystem::exists(path()));
  } else {
    EXPECT_EQ(nlohmann::json::parse(testing::Sandbox::ReadFile(path())).size(), tc.wantLeft);
  }
}

// SecondBusy503: the first 200 are accepted, the second batch stays, so 450 - 200 = 250 are left
// and the last 50 are not tried. FirstRejected400 also leaves 250, but there the first 200 were
// thrown away. ThirdRejected loses its last 50 and ends at 0, which also removes the file.
INSTANTIATE_TEST_SUITE_P(
    Flush, FlushAnswerTest,
    ::testing::Values(
        AnswerCase{"SecondBusy503", {200, 503}, 2, 250, "service busy (HTTP 503)", false},
        AnswerCase{"FirstBusy429", {429}, 1, 450, "service busy (HTTP 429)", false},
        AnswerCase{"Busy599", {200, 200, 599}, 3, 50, "service busy (HTTP 599)", false},
        AnswerCase{"FirstRejected400", {400}, 1, 250, "service refused the events (HTTP 400)", true},
        AnswerCase{"NotFoundRejected", {404}, 1, 250, "service refused the events (HTTP 404)", true},
        AnswerCase{"ThirdRejected", {200, 200, 422}, 3, 0, "service refused the events (HTTP 422)", true}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(FlushTest, WrongKeyIsARejection) {
  auto config = fake_.Service();
  config.key = std::string(48, 'f');
  auto c = OpenClient(config);
  c->Track("heartbeat");
  const Status st = c->Flush(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "service refused the events (HTTP 401)");
  // A 401 counts as a refusal like other 4xx answers in the table above, so the event is dropped
  // rather than kept for a better key.
  EXPECT_EQ(c->Len(), 0u);
}

TEST_F(FlushTest, NotConfigured) {
  // Both values empty, then the key alone, then the URL alone: either one being empty is enough to
  // make the client unconfigured.
  for (ServiceConfig config : {ServiceConfig{}, ServiceConfig{"https://service.test", "", {}, {}},
                               ServiceConfig{"", "00", {}, {}}}) {
    auto c = Open(
        "", [] { return TestIdentity(); }, config);
    c->Track("heartbeat");
    EXPECT_FALSE(c->Configured());
    const Status st = c->Flush(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kNotConfigured));
    EXPECT_EQ(st.error().message(), "cloud service not configured");
    // Unlike a refusal, this error leaves the event in the queue.
    EXPECT_EQ(c->Len(), 1u);
  }
  EXPECT_EQ(fake_.Count(Route::kIngest), 0u);
}

TEST_F(FlushTest, NetworkFailureKeepsEverything) {
  auto c = OpenClient();
  TrackN(*c, 0, 5);
  // Stopped only after the client has its settings, so the flush has a valid address where nobody
  // answers.
  fake_.Stop();
  const Status st = c->Flush(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(c->Len(), 5u);
}

TEST_F(FlushTest, CancelledWhileSending) {
  // The three times belong together: the answer takes 5 s, the context ends after 200 ms, and the
  // flush must be back within 3 s. Returning before the 5 s are over shows that the request was
  // abandoned, not waited out.
  fake_.Script(Route::kIngest, {Reply{200, "{}", "application/json", 5s, {}}});
  auto c = OpenClient();
  TrackN(*c, 0, 3);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  const Status st = c->Flush(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancellation(st.error())) << st.error().message();
  // Without an answer the batch counts as unsent, even though the service may have seen it.
  EXPECT_EQ(c->Len(), 3u);
}

// Events trimmed away while their batch is out must not make the flush drop
// newer, unsent events in their place.
TEST_F(FlushTest, TrimDuringSendLosesNothingUnsent) {
  // Holds the first answer back for 400 ms, which gives the main thread time to trim the queue
  // while that batch is out.
  fake_.Script(Route::kIngest, {Reply{200, "{}", "application/json", 400ms, {}}});
  auto c = OpenClient();
  TrackN(*c, 0, 1000);
  // Declared after the client, so an early exit joins this thread before the client it uses is
  // destroyed.
  std::jthread flusher([&] { EXPECT_TRUE(c->Flush(Context::Background())); });
  while (fake_.Count(Route::kIngest) == 0) std::this_thread::sleep_for(5ms);
  // The queue is at its limit of 1000, so 200 more push out events 0 to 199. Erasing 200 from the
  // front when the answer arrives would then lose 200 to 399, which were not sent yet.
  TrackN(*c, 1000, 1200);  // pushes out the 200 events being sent
  flusher.join();
  EXPECT_EQ(c->Len(), 0u);
  const std::vector<int> got = Received();
  const std::set<int> distinct(got.begin(), got.end());
  // 200 from the first batch and the 1000 that remained. The same number of distinct values means
  // that none was sent twice.
  EXPECT_EQ(got.size(), 1200u);
  EXPECT_EQ(distinct.size(), 1200u);
}

// Many threads tracking while several flushes run: every event goes out
// exactly once and flushes never overlap.
TEST_F(FlushTest, ConcurrentTrackAndFlush) {
  auto c = OpenClient();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so the final flush below runs after the last Track.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Gives each thread its own range: thread 2 at i = 5 sends 305. The total of 600 stays
          // under the trimming limit, so a gap in the numbers can't come from trimming.
          c->Track("heartbeat", {{"n", t * kPerThread + i}});
          // True at i = 49, 99 and 149, so the four threads make twelve flushes that compete with
          // each other and with Track.
          if (i % 50 == 49 && !c->Flush(Context::Background())) failures.fetch_add(1);
        }
      });
    }
  }
  ASSERT_TRUE(c->Flush(Context::Background()));
  EXPECT_EQ(failures.load(), 0);
  const std::vector<int> got = Received();
  const std::set<int> distinct(got.begin(), got.end());
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// A second flush waits for the running one, then finds nothing left to send.
TEST_F(FlushTest, OneFlushAtATime) {
  fake_.Script(Route::kIngest, {Reply{200, "{}", "application/json", 300ms, {}}});
  auto c = OpenClient();
  TrackN(*c, 0, 10);
  std::jthread first([&] { EXPECT_TRUE(c->Flush(Context::Background())); });
  while (fake_.Count(Route::kIngest) == 0) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(c->Flush(Context::Background()));
  first.join();
  // Ten events fit in one batch, and a flush that finds the queue empty sends no request.
  EXPECT_EQ(fake_.Count(Route::kIngest), 1u);
}

TEST_F(FlushTest, WaitingForARunningFlushHonoursTheContext) {
  fake_.Script(Route::kIngest, {Reply{200, "{}", "application/json", 1s, {}}});
  auto c = OpenClient();
  TrackN(*c, 0, 2);
  std::jthread first([&] { EXPECT_TRUE(c->Flush(Context::Background())); });
  while (fake_.Count(Route::kIngest) == 0) std::this_thread::sleep_for(2ms);
  // Much shorter than the 1 s the first flush is held for, so the deadline passes while this call
  // is still waiting its turn. The first flush is unaffected and must still succeed.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  const Status st = c->Flush(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));
}

}  // namespace
}  // namespace solvane::cloud
