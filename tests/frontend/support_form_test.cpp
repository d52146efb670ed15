// The support form as the user meets it: what it refuses, the draft kept
// between openings, a message that reaches the relay, and one that waits in
// the outbox while the service and the relay are down.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frontend/service_page_support.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

// Long enough for the form to accept, and plain ASCII without quotes or backslashes, so it reads
// the same inside a JSON file; the raw text search in the last test relies on that.
constexpr const char* kMessage = "My download stops at 40 %. What can I do?";

// Routes that should fail are scripted before Open, because the program already talks to the
// service at its first start.
class SupportTest : public ServicePageTest {
 protected:
  ::testing::AssertionResult OpenForm() {
    if (auto r = Click("#helpBtn"); !r) return r;
    // Visible is not enough: once the name field has the focus, the opening is over, and a key
    // pressed next, such as Escape, goes into the dialog.
    return Until("!$('supportDialog').hidden && document.activeElement === $('supName')");
  }

  ::testing::AssertionResult Fill(const std::string& name, const std::string& email,
                                  const std::string& message) {
    // The first entry spells out std::pair so that the list's type can be deduced. Type empties
    // each field first, so a second Fill replaces the earlier texts and an empty string leaves its
    // field empty.
    for (auto [css, text] : {std::pair{"#supName", name}, {"#supEmail", email}, {"#supMessage", message}}) {
      if (auto r = Type(css, text); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }

  std::string ErrorLine() {
    // A hidden line counts as no error, whatever text it still holds.
    return Eval("$('supportError').hidden") == true ? "" : Str("$('supportError').textContent.trim()");
  }

  // Which of the three fields carry the error mark.
  Json Marked() {
    // The ids come back in this fixed order, not in the order the marks were set, so tests can
    // compare whole arrays.
    return Eval("['supName', 'supEmail', 'supMessage'].filter((id) => $(id).classList.contains('invalid'))");
  }

  // The support messages the relay has received, oldest first (the install
  // report of the first start goes there too).
  std::vector<nlohmann::json> SupportMessages() {
    std::vector<nlohmann::json> out;
    for (const auto& r : service_.Requests(Route::kRelay)) {
      const auto body = r.Json();
      // The order of the checks matters: indexing a const object by a key it lacks is undefined,
      // so contains comes before body["event"].
      if (body.is_object() && body.contains("event") && body["event"].value("type", "") == "support") {
        out.push_back(body["event"]);
      }
    }
    return out;
  }

  // Sends and waits for the confirmation; its title.
  std::string SendAndConfirm() {
    if (!Click("#supSend")) return "";
    // A refused or stuck send ends here after 40 seconds and gives the form's error in
    // parentheses, which can't equal a title but shows up in the caller's failed comparison.
    if (!Until("!$('supportDone').hidden", Millis(40'000))) return "(" + ErrorLine() + ")";
    return Str("$('supDoneTitle').textContent");
  }
};

TEST_F(SupportTest, TheFormRefusesWhatCannotBeAnsweredAndSaysWhy) {
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent})));
  ASSERT_TRUE(OpenForm());
  EXPECT_EQ(Str("$('supportTitle').textContent"), "Contact support");
  EXPECT_EQ(Str("$('supportClose').title"), "Close");
  EXPECT_EQ(Eval("$('supTopic').options[$('supTopic').selectedIndex].text"), "Question");
  EXPECT_TRUE(Eval("$('supDetails').checked"));
  EXPECT_EQ(Eval("[$('supName').maxLength, $('supEmail').maxLength, $('supMessage').maxLength]"),
            Json::array({100, 200, 5000}));
  Shot("support-form");

  struct Case {
    const char* name;
    const char* email;
    const char* message;
    const char* error;
    Json marked;
  };
  // The padded entries show that spaces are trimmed before the length is judged: "   short   " has
  // 11 characters but only 5 count. Where several fields are wrong, all are marked while the error
  // line speaks of the first, in the order name, email, message.
  const Case cases[] = {
      {"", "", "", "Please enter your name.", Json::array({"supName", "supEmail", "supMessage"})},
      {"A", "ann@example.com", kMessage, "Please enter your name.", Json::array({"supName"})},
      {"  A  ", "ann@example.com", kMessage, "Please enter your name.", Json::array({"supName"})},
      {"Ann", "ann@example", kMessage, "Please enter a valid email address so we can reply.",
       Json::array({"supEmail"})},
      {"Ann", "ann@example.c", kMessage, "Please enter a valid email address so we can reply.",
       Json::array({"supEmail"})},
      {"Ann", "ann smith@example.com", kMessage, "Please enter a valid email address so we can reply.",
       Json::array({"supEmail"})},
      {"Ann", "@example.com", kMessage, "Please enter a valid email address so we can reply.",
       Json::array({"supEmail"})},
      {"Ann", "ann@example.com", "123456789", "Please describe your question in a few words.",
       Json::array({"supMessage"})},
      {"Ann", "ann@example.com", "   short   ", "Please describe your question in a few words.",
       Json::array({"supMessage"})},
      {"Ann", "bad", "short", "Please enter a valid email address so we can reply.",
       Json::array({"supEmail", "supMessage"})},
  };
  // All cases share one open form, so marks of the previous case must be gone too: the first marks
  // three fields, the second expects only supName.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " | " + c.email + " | " + c.message);
    ASSERT_TRUE(Fill(c.name, c.email, c.message));
    ASSERT_TRUE(Click("#supSend"));
    // Read straight after the click without waiting, so the page has to refuse within its click
    // handler.
    EXPECT_EQ(ErrorLine(), c.error);
    EXPECT_EQ(Marked(), c.marked);
    EXPECT_TRUE(Shown("#supportForm"));
  }
  Shot("support-refused");
  // Nothing left the page.
  std::this_thread::sleep_for(300ms);
  // An absence can't be polled for, hence the fixed pause before this check. The install report
  // doesn't disturb it, as SupportMessages filters by type.
  EXPECT_TRUE(SupportMessages().empty());

  // Typing into a marked field takes its mark away; reopening clears the rest.
  ASSERT_TRUE(Type("#supEmail", "x", false));
  // The last case left the email and the message marked. The added x still makes no valid address,
  // so it is the typing that removes the mark, not a new check.
  EXPECT_EQ(Marked(), Json::array({"supMessage"}));
  ASSERT_TRUE(Click("#supCancel"));
  EXPECT_FALSE(Shown("#supportDialog"));
  ASSERT_TRUE(OpenForm());
  EXPECT_EQ(ErrorLine(), "");
  EXPECT_EQ(Marked(), Json::array());
}

TEST_F(SupportTest, AMessageReachesTheRelayWithItsDetailsAndTheDraftGoes) {
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent})));
  ASSERT_TRUE(OpenForm());

  // The draft survives closing the form, with the close button and with Escape.
  ASSERT_TRUE(Fill("  Ann   Lee ", "ann@example.com", kMessage));
  ASSERT_TRUE(Click("#supportClose"));
  ASSERT_TRUE(OpenForm());
  EXPECT_EQ(Eval("$('supMessage').value"), kMessage);
  ASSERT_TRUE(Press({keys::kEscape}));
  ASSERT_TRUE(OpenForm());
  EXPECT_EQ(Eval("$('supMessage').value"), kMessage);
  EXPECT_EQ(Eval("S.supportDraft"), kMessage);

  // The comma makes the expression's value a plain 0. Setting a select from script fires no change
  // event, so the topic arrives only if the page reads the field when sending.
  Eval("($('supTopic').value = 'Bug report', 0)");
  EXPECT_EQ(SendAndConfirm(), "Message sent");
  EXPECT_EQ(Str("$('supDoneText').textContent"),
            "Thanks for reaching out. We'll reply to your email as soon as we can.");
  EXPECT_FALSE(Shown("#supportForm"));
  EXPECT_EQ(Str("$('supSend').textContent.trim()"), "Send message");
  EXPECT_FALSE(Eval("$('supSend').disabled"));
  Shot("support-sent");

  // What the relay got.
  const auto messages = SupportMessages();
  // Exactly one also rules out a message delivered twice, and the assertion guards the index
  // below.
  ASSERT_EQ(messages.size(), 1u) << "support messages at the relay";
  const auto& event = messages[0];
  // Outer spaces are dropped and inner runs become one: "  Ann   Lee " arrives as "Ann Lee".
  EXPECT_EQ(event.value("name", ""), "Ann Lee");
  EXPECT_EQ(event.value("email", ""), "ann@example.com");
  EXPECT_EQ(event.value("topic", ""), "Bug report");
  EXPECT_EQ(event.value("message", ""), kMessage);
  // rfind with position 0 tests for a prefix; whatever follows the version is left open.
  EXPECT_EQ(event.value("details", "").rfind("App: Solvane Downloader 1.3.0", 0), 0u)
      << event.value("details", "");

  // Done closes; the next message starts empty.
  ASSERT_TRUE(Click("#supDone"));
  EXPECT_FALSE(Shown("#supportDialog"));
  ASSERT_TRUE(OpenForm());
  EXPECT_TRUE(Shown("#supportForm"));
  EXPECT_EQ(Eval("$('supMessage').value"), "");
  EXPECT_EQ(Eval("S.supportDraft"), "");
}

TEST_F(SupportTest, WithoutDetailsNoneAreSent) {
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent})));
  ASSERT_TRUE(OpenForm());
  ASSERT_TRUE(Fill("Ann", "ann@example.com", kMessage));
  // The box starts checked, so one click turns the details off.
  ASSERT_TRUE(Click("#supDetails"));
  EXPECT_EQ(SendAndConfirm(), "Message sent");
  const auto messages = SupportMessages();
  ASSERT_EQ(messages.size(), 1u);
  // The key must be absent, not merely empty.
  EXPECT_FALSE(messages[0].contains("details")) << messages[0].dump();
}

TEST_F(SupportTest, WhileEverythingIsDownTheMessageWaitsInTheOutbox) {
  service_.SetDefault(Route::kRelay, FakeService::Json(503, {{"ok", false}, {"error", "busy"}}));
  // Both routes have to fail for "Message saved"; with only the relay down the form reports
  // "Message sent", as the next test shows.
  service_.SetDefault(Route::kIngest, FakeService::Json(503, {{"error", "busy"}}));
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent})));
  ASSERT_TRUE(OpenForm());
  ASSERT_TRUE(Fill("Ann", "ann@example.com", kMessage));
  EXPECT_EQ(SendAndConfirm(), "Message saved");
  EXPECT_EQ(Str("$('supDoneText').textContent"),
            "You seem to be offline. We'll send your message automatically as soon as you're connected.");
  Shot("support-queued");

  const auto outbox = DataDir() / "outbox.json";
  ASSERT_TRUE(std::filesystem::exists(outbox));
  auto queued = ParseJSON(Sandbox::ReadFile(outbox));
  ASSERT_TRUE(queued && queued->is_array()) << Sandbox::ReadFile(outbox);
  bool found = false;
  // Other reports may be queued as well, so every entry is looked at. Here type and message sit at
  // the top level, not under "event" as in the relay's body.
  for (const auto& e : *queued) {
    if (e.value("type", "") == "support" && e.value("message", "") == kMessage) found = true;
  }
  EXPECT_TRUE(found) << queued->dump();
}

TEST_F(SupportTest, TheRelayAloneDownStillCountsAsSentAndKeepsACopyToRetry) {
  // The ingest route keeps its normal answer, and that alone is enough for the confirmation.
  service_.SetDefault(Route::kRelay, FakeService::Json(503, {{"ok", false}, {"error", "busy"}}));
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent})));
  ASSERT_TRUE(OpenForm());
  ASSERT_TRUE(Fill("Ann", "ann@example.com", kMessage));
  EXPECT_EQ(SendAndConfirm(), "Message sent");
  const auto outbox = DataDir() / "outbox.json";
  ASSERT_TRUE(std::filesystem::exists(outbox));
  // The copy stays in the file for the test's duration because WithService sets the outbox
  // interval to an hour.
  EXPECT_NE(Sandbox::ReadFile(outbox).find(kMessage), std::string::npos);
}

}  // namespace
}  // namespace solvane::testing
