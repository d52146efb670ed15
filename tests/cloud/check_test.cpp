// The update check against the fake service: the request, every answer shape
// and the failures, plus the page's JSON forms.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "fake-service/fake_service.h"

namespace solvane::cloud {
namespace {

using fakes::FakeService;
using fakes::Reply;
using fakes::Route;

// The version holds a space and an ampersand on purpose: both must be escaped in a query string,
// so RequestForm can tell whether the value survives the trip.
Identity TestIdentity() {
  return Identity{"00ff00ff00ff00ff00ff00ff00ff00ff", "1.3.0 beta&x", "TestOS", "portable", true};
}

// Googletest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over from one test to the next.
class CheckTest : public ::testing::Test {
 protected:
  FakeService fake_;
  // Must stay declared after fake_: its initializer calls fake_.Service(), and members are
  // destroyed in reverse order, so the client goes before the service it talks to.
  std::unique_ptr<Client> client_ = Open(
      "", [] { return TestIdentity(); }, fake_.Service());
};

TEST_F(CheckTest, RequestForm) {
  ASSERT_TRUE(client_->Check(Context::Background()));
  const auto reqs = fake_.Requests(Route::kCheck);
  // Stops the test here on a wrong count, since reqs[0] below would otherwise read past the end of
  // an empty list.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("x-app-key"), fake_.key());
  EXPECT_EQ(reqs[0].Header("content-type"), "");
  EXPECT_EQ(reqs[0].Param("channel"), "stable");
  EXPECT_EQ(reqs[0].Param("installId"), "00ff00ff00ff00ff00ff00ff00ff00ff");
  // Unescaped, the ampersand would end the value at "1.3.0 beta" and leave x as a parameter of its
  // own.
  EXPECT_EQ(reqs[0].Param("version"), "1.3.0 beta&x");
}

// One scripted reply and its expected outcome. The last two fields are read only when wantError is
// empty, so failure rows leave them at false and 0.
struct AnswerCase {
  const char* name;
  Reply reply;
  std::string wantError;  // "" for success
  bool wantOffer = false;
  size_t wantAnnouncements = 0;
};

class CheckAnswerTest : public CheckTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CheckAnswerTest, Decodes) {
  const AnswerCase& tc = GetParam();
  fake_.Script(Route::kCheck, {tc.reply});
  auto r = client_->Check(Context::Background());
  if (!tc.wantError.empty()) {
    ASSERT_FALSE(r);
    // Compares only the beginning of the message: after "update check: " any detail may follow. A
    // message shorter than wantError also fails, since substr then returns the whole of it.
    EXPECT_EQ(r.error().message().substr(0, tc.wantError.size()), tc.wantError) << r.error().message();
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Update.has_value(), tc.wantOffer);
  EXPECT_EQ(r->Announcements.size(), tc.wantAnnouncements);
}

// The content type stays JSON even for rows whose text is not, so those rows differ from the good
// ones in the body alone.
Reply Body(std::string text, int status = 200) {
  return Reply{status, std::move(text), "application/json", {}, {}};
}

// Rows with a body that cannot be used expect "update check: ", rows with an HTTP error status
// expect the code in the message. Some values sit right at a limit: 9223372036854775808 is one
// more than an int64_t holds, and the 1048576 letters of LargerThanOneMiB pass 1 MiB once the JSON
// around them is added. In UnknownKeysIgnored the null entry counts as an announcement, hence 2.
// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Check, CheckAnswerTest,
    ::testing::Values(
        AnswerCase{"Nothing", Body(R"({"update":null,"announcements":null})"), "", false, 0},
        AnswerCase{"EmptyObject", Body("{}"), "", false, 0},
        AnswerCase{"JSONNull", Body("null"), "", false, 0},
        AnswerCase{"EmptyVersionIsNoOffer", Body(R"({"update":{"version":"","url":"https://x"}})"), "", false,
                   0},
        AnswerCase{"Offer",
                   Body(R"({"update":{"version":"1.4.0","size":5,"mandatory":true},"announcements":[]})"), "",
                   true, 0},
        AnswerCase{"KeysInOtherCase", Body(R"({"Update":{"VERSION":"1.4.0"},"ANNOUNCEMENTS":[{"ID":3}]})"),
                   "", true, 1},
        AnswerCase{"UnknownKeysIgnored",
                   Body(R"({"update":null,"extra":[1,{"a":2}],"announcements":[{"id":1,"x":true},null]})"),
                   "", false, 2},
        AnswerCase{"SizeAsText", Body(R"({"update":{"version":"1.4.0","size":"5"}})"),
                   "update check: ", false, 0},
        AnswerCase{"SizeFraction", Body(R"({"update":{"version":"1.4.0","size":5.5}})"),
                   "update check: ", false, 0},
        AnswerCase{"SizeOverflow", Body(R"({"update":{"version":"1.4.0","size":9223372036854775808}})"),
                   "update check: ", false, 0},
        AnswerCase{"IdAsText", Body(R"({"announcements":[{"id":"7"}]})"), "update check: ", false, 0},
        AnswerCase{"UpdateIsList", Body(R"({"update":[]})"), "update check: ", false, 0},
        AnswerCase{"AnnouncementsIsObject", Body(R"({"announcements":{}})"), "update check: ", false, 0},
        AnswerCase{"MandatoryAsNumber", Body(R"({"update":{"version":"1.4.0","mandatory":1}})"),
                   "update check: ", false, 0},
        AnswerCase{"TopLevelList", Body("[]"), "update check: ", false, 0},
        AnswerCase{"Garbage", Body("<html>hello</html>"), "update check: ", false, 0},
        AnswerCase{"TrailingText", Body("{} {}"), "update check: ", false, 0},
        AnswerCase{"Truncated", Body(R"({"update":{"version":"1.)"), "update check: ", false, 0},
        AnswerCase{"Empty", Body(""), "update check: ", false, 0},
        AnswerCase{"TooDeep", Body(std::string(5000, '[') + std::string(5000, ']')), "update check: ", false,
                   0},
        AnswerCase{"LargerThanOneMiB",
                   Body(R"({"announcements":[{"body":")" + std::string(1024 * 1024, 'x') + R"("}]})"),
                   "update check: ", false, 0},
        AnswerCase{"ServerError", FakeService::LongHtmlPage(500, 3000), "update check failed (HTTP 500)",
                   false, 0},
        AnswerCase{"NotFound", Body("{}", 404), "update check failed (HTTP 404)", false, 0}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(CheckTest, FullOfferAndAnnouncements) {
  CheckResult want;
  want.Update = fake_.Offer("1.4.0", "installer");
  want.Update->Mandatory = true;
  // Signs last, after Mandatory is set, so the signature is made over the offer as it will be
  // sent.
  fake_.Sign(*want.Update);
  Announcement a;
  // This is 2^53 + 1; passing through a double would turn it into 9007199254740992, and the
  // comparison of the JSON forms below would fail.
  a.ID = 9007199254740993;  // beyond a double's exact range
  a.Title = "New <faster> scans";
  a.Body = "Body & more";
  a.Level = "info";
  a.CTALabel = "Read";
  a.CTAURL = "https://example.com/news";
  a.Dismissible = true;
  a.StartsAt = "2026-11-01T00:00:00Z";
  // The second, default-built announcement checks that an entry with nothing filled in is still
  // delivered, giving a size of 2.
  want.Announcements = {a, Announcement{}};
  fake_.Script(Route::kCheck, {FakeService::CheckAnswer(want)});
  auto r = client_->Check(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Update);
  EXPECT_EQ(ToJSON(*r->Update), ToJSON(*want.Update));
  ASSERT_EQ(r->Announcements.size(), 2u);
  EXPECT_EQ(ToJSON(r->Announcements[0]), ToJSON(a));
  // Verifies the decoded offer rather than the one built above, so the signature has to hold after
  // the trip through JSON.
  EXPECT_TRUE(r->Update->Verify({fake_.publicKey(), "1.3.0", {}}));
}

TEST_F(CheckTest, WrongKeyIsAFailedCheck) {
  auto config = fake_.Service();
  // Changes a local copy of the configuration; fake_ keeps its own key and therefore answers 401.
  config.key = "0";
  auto c = Open(
      "", [] { return TestIdentity(); }, config);
  auto r = c->Check(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update check failed (HTTP 401)");
}

TEST_F(CheckTest, NotConfiguredSendsNothing) {
  auto c = Open(
      "", [] { return TestIdentity(); }, ServiceConfig{});
  auto r = c->Check(Context::Background());
  ASSERT_FALSE(r);
  // Tests the kind of error, not its text, so the wording can change without breaking this.
  EXPECT_TRUE(r.error().Is(kNotConfigured));
  EXPECT_EQ(fake_.Count(Route::kCheck), 0u);
}

// Whole strings are compared, so a renamed, reordered, added or dropped key fails the test, as
// does a changed default. The announcement's fields appear on the same level as seen and
// dismissed, not nested.
TEST(PageForms, NoticeAndUpdateInfoKeys) {
  Notice n;
  n.announcement.ID = 4;
  n.announcement.CTAURL = "https://x";
  n.Seen = true;
  EXPECT_EQ(
      ToJSON(n).dump(),
      R"({"id":4,"title":"","body":"","level":"","ctaLabel":"","ctaUrl":"https://x","dismissible":false,"startsAt":"","seen":true,"dismissed":false})");
  UpdateInfo info;
  info.State = "downloading";
  info.Current = "1.3.0";
  info.Progress = 42.5;
  EXPECT_EQ(
      ToJSON(info).dump(),
      R"({"state":"downloading","current":"1.3.0","version":"","notes":"","mandatory":false,"size":0,"progress":42.5,"error":"","canInstall":false,"checked":""})");
}

}  // namespace
}  // namespace solvane::cloud
