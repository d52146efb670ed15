// The page bridge in the real window: calls made through window.api reach
// the application and come back resolved with its result or rejected with
// its sentence, and nothing the page posts can take the program down.
#include <gtest/gtest.h>

#include <string>

#include "support/window/window_fixture.h"

namespace solvane::testing {
namespace {

class WindowBridgeTest : public WindowTest {};

TEST_F(WindowBridgeTest, CallsResolveWithResultsAndRejectWithTheAppsSentences) {
  // Terms of an older version: the gate must still hold in the real program.
  ASSERT_TRUE(Open({.terms = Terms::kOlder}));

  auto info = Api("AppInfo");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["version"], "1.3.0");
  EXPECT_EQ((*info)["name"], "Solvane Downloader");

  struct Case {
    const char* command;
    Json args;
    const char* text;
  };
  const Case cases[] = {
      {"SetParallel", Json::array({"x"}), "Argument 1 of SetParallel must be a whole number."},
      {"SetParallel", Json::array({2.5}), "Argument 1 of SetParallel must be a whole number."},
      {"NoSuchCommand", Json::array(), "There is no command named \"NoSuchCommand\"."},
      {"SetParallel", Json::array(), "SetParallel takes 1 argument, not 0."},
      {"AppInfo", Json::array({1, 2}), "AppInfo takes 0 arguments, not 2."},
      {"Scan", Json::array({kDefaultFolderLink}), "Please finish setting up Solvane Downloader first."},
  };
  for (const auto& c : cases) {
    auto r = Api(c.command, c.args);
    ASSERT_FALSE(r) << c.command << WriteJSON(c.args) << " resolved with " << WriteJSON(*r);
    EXPECT_EQ(r.error().message(), c.text) << c.command << WriteJSON(c.args);
  }

  // Results are JSON values, not text: a settings record comes back as an object.
  auto settings = Api("GetSettings");
  ASSERT_TRUE(settings) << settings.error().message();
  ASSERT_TRUE(settings->is_object()) << WriteJSON(*settings);
  EXPECT_EQ((*settings)["termsAccepted"], kOlderTermsVersion);
}

TEST_F(WindowBridgeTest, MalformedMessagesDoNotBreakTheProgram) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  auto before = window().ProgramPid();
  ASSERT_TRUE(before) << before.error().message();

  // Raw posts past window.api, as a broken or hostile page script could send them.
  const char* posts[] = {
      "\"not json\"",
      "42",
      "'{\"method\":\"AppInfo\"}'",
      "({method: 'AppInfo', args: []})",
      "'{\"id\":999999,\"method\":\"AppInfo\",\"args\":\"x\"}'",
      "'{\"id\":1e300,\"method\":\"AppInfo\"}'",
      "'{\"shell\":\"Reboot\"}'",
      "'[1,2,3]'",
      "null",
      "'\\u0000'",
  };
  for (const char* p : posts) {
    auto r =
        wd().Execute(std::string("window.webkit.messageHandlers.solvane.postMessage(") + p + "); return 1;");
    EXPECT_TRUE(r) << p << ": " << r.error().message();
  }

  // The page still gets answers, from the same process.
  for (int i = 0; i < 3; ++i) {
    auto info = Api("AppInfo");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ((*info)["version"], "1.3.0");
  }
  auto after = window().ProgramPid();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, *before);
}

}  // namespace
}  // namespace solvane::testing
