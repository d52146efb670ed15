// A copy built without the maker's service and relay (the plain program, as
// every build from the repository is): the page promises nothing it can't
// keep, and a support message is neither sent nor kept.
#include <filesystem>
#include <string>

#include "cloud/build_config.h"
#include "frontend/service_page_support.h"

namespace solvane::testing {
namespace {

constexpr const char* kMessage = "My download stops at 40 %. What can I do?";

class UnconnectedCopyTest : public ServicePageTest {
 protected:
  void SetUp() override {
    if (!cloud::build::kServiceURL.empty() || !cloud::build::kRelayURL.empty()) {
      GTEST_SKIP() << "this build is configured with the maker's service";
    }
    ServicePageTest::SetUp();
  }
};

TEST_F(UnconnectedCopyTest, UpdateChecksAreSaidToBeUnavailableFromTheStart) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  EXPECT_TRUE(Until("$('updStatus').textContent === \"Update checks aren't available in this copy\""))
      << Str("$('updStatus').textContent");
}

TEST_F(UnconnectedCopyTest, TheSupportFormSaysItCantSendAndKeepsNothing) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(Click("#helpBtn"));
  ASSERT_TRUE(Until("!$('supportDialog').hidden && document.activeElement === $('supName')"));
  for (auto [css, text] :
       {std::pair{"#supName", "Ann Lee"}, {"#supEmail", "ann@example.com"}, {"#supMessage", kMessage}}) {
    ASSERT_TRUE(Type(css, text));
  }
  ASSERT_TRUE(Click("#supSend"));
  ASSERT_TRUE(Until("!$('supportError').hidden", Millis(20'000)));
  EXPECT_NE(Str("$('supportError').textContent").find("can't send messages"), std::string::npos)
      << Str("$('supportError').textContent");
  EXPECT_EQ(Eval("$('supportDone').hidden"), true);
  // The message stays, selected for copying; the button works again.
  EXPECT_EQ(Str("$('supMessage').value"), kMessage);
  EXPECT_EQ(Eval("$('supMessage').selectionEnd - $('supMessage').selectionStart"),
            static_cast<int>(std::string(kMessage).size()));
  EXPECT_EQ(Eval("$('supSend').disabled"), false);
  Shot("support-unavailable");

  // Nothing of it is kept where a later run (or a copy that can send) would find it.
  const auto dir = DataDir();
  for (const char* name : {"events.json", "outbox.json"}) {
    const auto file = dir / name;
    if (!std::filesystem::exists(file)) continue;
    EXPECT_EQ(Sandbox::ReadFile(file).find("Ann Lee"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace solvane::testing
