// Relay messages: the event's form, identifiers and Send against the fake relay.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fake-service/fake_service.h"
#include "feedback/feedback.h"
#include "feedback/os_version.h"

namespace solvane::feedback {
namespace {

using fakes::FakeService;
using fakes::Reply;
using fakes::Route;
using namespace std::chrono_literals;

TEST(NewID, ThirtyTwoLowerHexAndFresh) {
  // A set drops duplicates, so a size of 200 after 200 inserts proves that no two identifiers were
  // equal.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewID();
    EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{32}$"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NewEvent, FillsIdentityOSAndLocalTime) {
  const Event e = NewEvent("install", "abc", "1.3.0");
  EXPECT_EQ(e.Type, "install");
  EXPECT_EQ(e.InstallID, "abc");
  EXPECT_EQ(e.AppVersion, "1.3.0");
  EXPECT_EQ(e.OS, OSVersion());
  // The time must carry seconds and a zone, either Z or a signed offset: 2024-05-01T09:30:00+02:00
  // matches, the same text without its offset doesn't.
  EXPECT_TRUE(std::regex_match(e.Time, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)")))
      << e.Time;
  EXPECT_TRUE(e.Source.empty() && e.Name.empty() && e.Details.empty());
}

TEST(EventJSON, LeavesOutEmptyOptionalFields) {
  Event e;
  e.Type = "support";
  e.Name = "Ann <admin>";
  auto text = EncodeEvents({e});
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"([{"type":"support","installId":"","appVersion":"","os":"","time":"","name":"Ann \u003cadmin\u003e"}])");
  Event full = NewEvent("support", "id", "1.3.0");
  full.Source = "s";
  full.PrevVersion = "p";
  full.Name = "n";
  full.Email = "e";
  full.Topic = "t";
  full.Message = "m";
  full.Details = "d";
  const auto j = EventJSON(full);
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the comparison checks their order as well as their
  // presence. An object that sorted its keys would start with appVersion and fail.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "installId", "appVersion", "os", "time", "source",
                                            "prevVersion", "name", "email", "topic", "message", "details"}));
  // The round trip is compared through EventJSON, so a field lost in encoding or decoding shows up
  // as a missing key.
  auto back = DecodeEvents(*EncodeEvents({full}));
  ASSERT_TRUE(back);
  EXPECT_EQ(EventJSON((*back)[0]), j);
}

class SendTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so request counts and scripted replies don't
  // carry over from one test to the next.
  FakeService fake_;
  Event event_ = NewEvent("support", "0123456789abcdef0123456789abcdef", "1.3.0");
};

TEST_F(SendTest, DeliveredAndForm) {
  event_.Message = "Hello & <bye>";
  ASSERT_TRUE(Send(Context::Background(), event_, fake_.Relay()));
  const auto reqs = fake_.Requests(Route::kRelay);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("content-type"), "text/plain;charset=utf-8");
  const auto body = reqs[0].Json();
  EXPECT_EQ(body["token"], fake_.relayToken());
  EXPECT_EQ(body["event"]["message"], "Hello & <bye>");
  EXPECT_EQ(body["event"]["installId"], "0123456789abcdef0123456789abcdef");
  // Parsing the body undoes the escapes, so only the raw text can show that &, < and > were sent
  // escaped.
  EXPECT_NE(reqs[0].body.find(R"(Hello \u0026 \u003cbye\u003e)"), std::string::npos);
}

TEST_F(SendTest, RedirectToAPageThatSaysOk) {
  // The first answer has no body to judge, only a 302 and a target. Send has to follow it and take
  // its verdict from the final page, whose request count is checked below.
  fake_.Script(Route::kRelay, {Reply{302, "", "text/html", {}, "https://relay.test/relay/final"}});
  ASSERT_TRUE(Send(Context::Background(), event_, fake_.Relay()));
  EXPECT_EQ(fake_.Count(Route::kRelayFinal), 1u);
}

// The name becomes the last part of the generated test's name, so it must be unique in the list
// and made of letters and digits.
struct AnswerCase {
  const char* name;
  Reply reply;
  std::string want;
};

class SendAnswerTest : public SendTest, public ::testing::WithParamInterface<AnswerCase> {};

// The expected message is "relay answered", the status, a colon and a detail: the reply's error
// text if it has one, otherwise the start of the body.
TEST_P(SendAnswerTest, NotDelivered) {
  fake_.Script(Route::kRelay, {GetParam().reply});
  const Status st = Send(Context::Background(), event_, fake_.Relay());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), GetParam().want);
}

// The same call supplies the reply in the LongHtmlPage case, so the expected detail is exactly the
// first 120 characters of the body that was served.
const std::string kPage = FakeService::LongHtmlPage(500, 4000).body;

// Delivery needs both status 200 and a JSON ok that is the boolean true. The string "true", a
// plain-text ok, and a true ok under status 500 each break one of these conditions.
INSTANTIATE_TEST_SUITE_P(
    Relay, SendAnswerTest,
    ::testing::Values(AnswerCase{"NotOk", FakeService::Json(200, {{"ok", false}, {"error", "mailbox full"}}),
                                 "relay answered 200: mailbox full"},
                      AnswerCase{"NotOkWithoutText", FakeService::Json(200, {{"ok", false}}),
                                 R"(relay answered 200: {"ok":false})"},
                      AnswerCase{"OkAsText", FakeService::Json(200, {{"ok", "true"}}),
                                 R"(relay answered 200: {"ok":"true"})"},
                      AnswerCase{"OkButStatus500", FakeService::Json(500, {{"ok", true}, {"error", "later"}}),
                                 "relay answered 500: later"},
                      AnswerCase{"LongHtmlPage", FakeService::LongHtmlPage(500, 4000),
                                 "relay answered 500: " + kPage.substr(0, 120)},
                      AnswerCase{"EmptyBody", Reply{503, "", "text/plain", {}, {}}, "relay answered 503: "},
                      AnswerCase{"NotJSONAt200", Reply{200, "ok", "text/plain", {}, {}},
                                 "relay answered 200: ok"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(SendTest, WrongTokenIsRefused) {
  auto relay = fake_.Relay();
  relay.token = "nope";
  const Status st = Send(Context::Background(), event_, relay);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "relay answered 403: bad token");
}

// The error is matched by identity as well as by text, and the zero count shows that Send gave up
// before making a request.
TEST_F(SendTest, NotConfiguredSendsNothing) {
  const Status st = Send(Context::Background(), event_, RelayConfig{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kRelayNotConfigured));
  EXPECT_EQ(st.error().message(), "relay not configured");
  EXPECT_EQ(fake_.Count(Route::kRelay), 0u);
}

TEST_F(SendTest, Cancelled) {
  // The scripted answer would count as delivered, but it is held for 5 s against a 100 ms limit. A
  // failure can therefore only come from the context, and running out of time must be reported as
  // a cancellation.
  fake_.Script(Route::kRelay, {Reply{200, R"({"ok":true})", "application/json", 5s, {}}});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  const Status st = Send(ctx, event_, fake_.Relay());
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancellation(st.error())) << st.error().message();
}

}  // namespace
}  // namespace solvane::feedback
