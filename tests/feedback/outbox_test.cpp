// The outbox: its file, the 100-message cap, delivery in order and one flush at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake-service/fake_service.h"
#include "feedback/outbox.h"
#include "support/sandbox.h"

namespace solvane::feedback {
namespace {

using fakes::FakeService;
using fakes::Reply;
using fakes::Route;
using testing::Sandbox;
using namespace std::chrono_literals;

// Runs the outbox against a fake relay and a file in a sandbox. A test adds numbered messages,
// lets Flush send them one by one, and then compares the requests the fake received with the
// messages still in the file. The number in each text shows both order and loss. Replies are
// scripted before the flush that should meet them; once the script is used up the fake accepts
// what it gets.
Event Message(int n) {
  Event e;
  e.Type = "support";
  e.Message = "message " + std::to_string(n);
  return e;
}

class OutboxTest : public testing::SandboxTest {
 protected:
  std::filesystem::path path() { return sandbox().config() / "SolvaneDownloader" / "outbox.json"; }
  // Every call opens the same file, so a second box in one test sees what the first one left
  // there.
  std::unique_ptr<Outbox> OpenBox() { return OpenOutbox(path(), fake_.Relay()); }
  std::vector<std::string> FileMessages() {
    std::vector<std::string> out;
    // The file is a JSON array with the oldest event first. Reading this way needs a "message" in
    // each entry, so it does not suit events without one, such as an install event.
    for (const auto& e : nlohmann::json::parse(Sandbox::ReadFile(path()))) out.push_back(e["message"]);
    return out;
  }
  std::vector<std::string> Delivered() {
    std::vector<std::string> out;
    // Lists each request that reached the relay, whether accepted or refused, so a message that
    // was tried twice appears twice.
    for (const auto& r : fake_.Requests(Route::kRelay)) {
      const nlohmann::json body = r.Json();
      out.push_back(body["event"]["message"]);
    }
    return out;
  }

  FakeService fake_;
};

TEST_F(OutboxTest, KeepsTheNewestHundred) {
  auto box = OpenBox();
  for (int i = 0; i < 101; ++i) box->Add(Message(i));
  EXPECT_EQ(box->Len(), 100u);
  const auto msgs = FileMessages();
  ASSERT_EQ(msgs.size(), 100u);
  // With 101 messages added, number 0 gives way and 1 to 100 remain.
  EXPECT_EQ(msgs.front(), "message 1");
  EXPECT_EQ(msgs.back(), "message 100");
  // Only the ordinary permission bits are compared, and they must be read and write for the owner
  // and nothing for others.
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(OutboxTest, DeliversInOrderAndEmptiesTheFile) {
  auto box = OpenBox();
  for (int i = 0; i < 3; ++i) box->Add(Message(i));
  ASSERT_TRUE(box->Flush(Context::Background()));
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"message 0", "message 1", "message 2"}));
  EXPECT_EQ(box->Len(), 0u);
  EXPECT_EQ(Sandbox::ReadFile(path()), "[]");
}

TEST_F(OutboxTest, FailureKeepsTheMessageFirstAndStops) {
  fake_.Script(Route::kRelay, {FakeService::Json(200, {{"ok", true}}), FakeService::LongHtmlPage(502, 500)});
  auto box = OpenBox();
  for (int i = 0; i < 4; ++i) box->Add(Message(i));
  const Status st = box->Flush(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().substr(0, 20), "relay answered 502: ");
  // Message 0 is accepted and message 1 gets the 502. Messages 2 and 3 are not even tried, since
  // sending them would break the order.
  EXPECT_EQ(fake_.Count(Route::kRelay), 2u);
  EXPECT_EQ(FileMessages(), (std::vector<std::string>{"message 1", "message 2", "message 3"}));
  // The next flush starts again with it.
  ASSERT_TRUE(box->Flush(Context::Background()));
  EXPECT_EQ(Delivered(),
            (std::vector<std::string>{"message 0", "message 1", "message 1", "message 2", "message 3"}));
}

// A message the relay refuses for good is dropped (and told), so the ones
// behind it go; a passing failure keeps it first.
TEST_F(OutboxTest, AMessageRefusedForGoodDoesNotHoldUpTheRest) {
  struct Case {
    const char* name;
    Reply answer;
    bool dropped;
  };
  const Case cases[] = {
      {"ok false", FakeService::Json(200, {{"ok", false}, {"error", "bad token"}}), true},
      {"bad request", FakeService::Json(400, {{"ok", false}, {"error", "invalid"}}), true},
      {"too large", FakeService::LongHtmlPage(413, 300), true},
      {"too many requests", FakeService::Json(429, {{"ok", false}}), false},
      {"server error", FakeService::LongHtmlPage(503, 300), false},
  };
  for (const auto& c : cases) {
    // The cases that keep their messages leave them in the file, and the next box would load them
    // and spoil its counts.
    std::filesystem::remove(path());
    auto box = OpenBox();
    std::vector<std::string> dropped;
    box->OnDropped([&](const Event& e, const Error&) { dropped.push_back(e.Message); });
    // Only message 0 meets this answer. Message 1 gets the default success, so an empty box shows
    // that it was sent after the refused one was dropped.
    fake_.Script(Route::kRelay, {c.answer});
    for (int i = 0; i < 2; ++i) box->Add(Message(i));
    const Status st = box->Flush(Context::Background());
    // A dropped message does not make the flush fail; it is told through the callback alone. Only
    // a failure worth trying again is returned as an error.
    EXPECT_EQ(st.has_value(), c.dropped) << c.name;
    if (c.dropped) {
      EXPECT_EQ(dropped, std::vector<std::string>{"message 0"}) << c.name;
      EXPECT_EQ(box->Len(), 0u) << c.name;
    } else {
      EXPECT_TRUE(dropped.empty()) << c.name;
      EXPECT_EQ(FileMessages(), (std::vector<std::string>{"message 0", "message 1"})) << c.name;
    }
  }
}

TEST_F(OutboxTest, ReopenedOutboxKeepsMessages) {
  {
    auto box = OpenBox();
    box->Add(Message(7));
    Event install;
    install.Type = "install";
    install.Source = "app (installer was offline)";
    box->Add(install);
  }
  auto box = OpenBox();
  EXPECT_EQ(box->Len(), 2u);
  ASSERT_TRUE(box->Flush(Context::Background()));
  const auto reqs = fake_.Requests(Route::kRelay);
  ASSERT_EQ(reqs.size(), 2u);
  const nlohmann::json second = reqs[1].Json();
  EXPECT_EQ(second["event"]["source"], "app (installer was offline)");
  // Asked with contains because reading a missing key from a const JSON value with operator[] is
  // undefined. An event without a message must be sent without the field, not with an empty one.
  EXPECT_FALSE(second["event"].contains("message"));
}

class DamagedOutboxTest : public OutboxTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(DamagedOutboxTest, StartsEmpty) {
  Sandbox::WriteFile(path(), GetParam());
  auto box = OpenBox();
  EXPECT_EQ(box->Len(), 0u);
  // The first Add has to replace the damaged contents with a proper array, not fail on them or
  // append to them.
  box->Add(Message(1));
  EXPECT_EQ(FileMessages(), std::vector<std::string>{"message 1"});
}

// The documents are empty, not JSON, an object in place of the array, or arrays whose entries or
// fields have the wrong type. The last two are nested deeply, 50,000 unclosed braces and 300
// balanced brackets, so that reading them must not exhaust the stack.
INSTANTIATE_TEST_SUITE_P(Outbox, DamagedOutboxTest,
                         ::testing::Values("", "not json", R"({"type":"support"})",
                                           R"([{"type":"support","name":7}])", R"([{"message":["a"]}])",
                                           R"([1,2])", "[" + std::string(50000, '{'),
                                           std::string(300, '[') + std::string(300, ']')),
                         // Numbered: the documents themselves make unreadable test names.
                         [](const auto& tp) { return "Document" + std::to_string(tp.index); });

TEST_F(OutboxTest, SecondFlushReturnsAtOnce) {
  // The slow reply keeps the first flush busy for 500 ms. The second one starts only after the
  // request has arrived, so returning within 300 ms proves that it did not wait for the first.
  fake_.Script(Route::kRelay, {Reply{200, R"({"ok":true})", "application/json", 500ms, {}}});
  auto box = OpenBox();
  box->Add(Message(1));
  std::jthread first([&] { EXPECT_TRUE(box->Flush(Context::Background())); });
  while (fake_.Count(Route::kRelay) == 0) std::this_thread::sleep_for(2ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(box->Flush(Context::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  // The counts are final only after the first flush has ended: one request in all, and the box
  // emptied by that flush.
  first.join();
  EXPECT_EQ(fake_.Count(Route::kRelay), 1u);
  EXPECT_EQ(box->Len(), 0u);
}

// Messages added while one is being delivered push it out of a full outbox:
// its delivery must not remove a different, undelivered message.
TEST_F(OutboxTest, OverflowDuringDeliveryLosesNothingElse) {
  fake_.Script(Route::kRelay, {Reply{200, R"({"ok":true})", "application/json", 400ms, {}}});
  auto box = OpenBox();
  // Fills the box exactly to its cap, so that one more message has to push out the oldest.
  for (int i = 0; i < 100; ++i) box->Add(Message(i));
  std::jthread flusher([&] { EXPECT_TRUE(box->Flush(Context::Background())); });
  while (fake_.Count(Route::kRelay) == 0) std::this_thread::sleep_for(2ms);
  box->Add(Message(100));  // drops "message 0", the one in flight
  flusher.join();
  const auto got = Delivered();
  // All 101 arrive although the box holds 100. Message 0 was already on its way when it was pushed
  // out, and if its success then removed whatever stood first, message 1 would be missing. Message
  // 100 is sent by the same flush.
  ASSERT_EQ(got.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "message " + std::to_string(i));
}

TEST(Outbox, EmptyPathStaysInMemory) {
  Sandbox sb;
  auto box = OpenOutbox("", RelayConfig{});
  box->Add(Message(1));
  EXPECT_EQ(box->Len(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(sb.config()) || !std::filesystem::exists(sb.config()));
  // A default relay configuration makes the flush fail before anything is sent, and the message
  // stays in the box for later.
  const Status st = box->Flush(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kRelayNotConfigured));
  EXPECT_EQ(box->Len(), 1u);
}

}  // namespace
}  // namespace solvane::feedback
