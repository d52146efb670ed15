// The page's messages and the scripts that answer them, without a window.
#include <gtest/gtest.h>

#include "shell/bridge.h"

namespace solvane::shell {
namespace {

TEST(BridgeMessage, CallsAndShellRequests) {
  auto call = ParseMessage(R"({"id":7,"method":"Scan","args":["https://x"]})");
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->kind, PageMessage::Kind::Call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->method, "Scan");
  EXPECT_EQ(call->args, Json::array({"https://x"}));

  auto noArgs = ParseMessage(R"({"id":1,"method":"AppInfo"})");
  ASSERT_TRUE(noArgs);
  EXPECT_EQ(noArgs->args, Json::array());

  auto quit = ParseMessage(R"({"shell":"Quit"})");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->kind, PageMessage::Kind::Quit);
}

TEST(BridgeMessage, MalformedMessagesAreErrorsWithTheIdWhenReadable) {
  struct Case {
    const char* text;
    int64_t id;  // 0: no id to answer
  };
  const Case cases[] = {
      {"not json", 0},
      {"42", 0},
      {R"("text")", 0},
      {R"({"method":"AppInfo"})", 0},
      {R"({"id":0,"method":"AppInfo"})", 0},
      {R"({"id":-3,"method":"AppInfo"})", 0},
      {R"({"id":1.5,"method":"AppInfo"})", 0},
      {R"({"id":"4","method":"AppInfo"})", 0},
      {R"({"id":1e300,"method":"AppInfo"})", 0},
      {R"({"shell":"Reboot"})", 0},
      {R"({"id":5})", 5},
      {R"({"id":6,"method":""})", 6},
      {R"({"id":7,"method":3})", 7},
      {R"({"id":8,"method":"Scan","args":"x"})", 8},
      {R"({"id":9,"method":"Scan","args":{"0":"x"}})", 9},
  };
  for (const auto& c : cases) {
    int64_t id = 0;
    auto m = ParseMessage(c.text, &id);
    EXPECT_FALSE(m) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
  }
}

TEST(BridgeMessage, AnswersCannotBreakOutOfTheirLiteral) {
  const std::string hostile = "\");alert(1);//</script>\u2028}";
  const std::string ok = ReplyScript(3, Json(hostile));
  EXPECT_EQ(ok.find("</script>"), std::string::npos) << ok;
  EXPECT_EQ(ok.find("\u2028"), std::string::npos) << ok;
  // Everything between the assignment and the final ';' is one JSON object
  // that reads back as exactly the answer, so nothing of it became script.
  const std::string prefix = "window.__solvane.answer=";
  ASSERT_EQ(ok.rfind(prefix, 0), 0U) << ok;
  ASSERT_EQ(ok.back(), ';');
  auto back = ParseJSON(ok.substr(prefix.size(), ok.size() - prefix.size() - 1));
  ASSERT_TRUE(back) << ok;
  EXPECT_EQ(*back, (Json{{"id", 3}, {"ok", true}, {"value", hostile}}));

  const std::string failed =
      ReplyScript(4, Result<Json>(Fail("Couldn't save your settings. Please try again.")));
  EXPECT_EQ(
      failed,
      R"(window.__solvane.answer={"id":4,"ok":false,"value":"Couldn't save your settings. Please try again."};)");

  // An event name is a string literal; a payload that isn't JSON arrives as null.
  EXPECT_EQ(EventScript("job:tick", R"({"a":1})"), R"(window.__solvane.emit("job:tick",{"a":1});)");
  EXPECT_EQ(EventScript("x\");alert(1);//", "alert(1)"),
            R"(window.__solvane.emit("x\");alert(1);//",null);)");
}

}  // namespace
}  // namespace solvane::shell
