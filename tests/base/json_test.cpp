#include "base/json.h"

#include <gtest/gtest.h>

namespace solvane {
namespace {

TEST(WriteJSON, EscapesHtmlSignificantCharactersInsideStrings) {
  struct Case {
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {Json("<b>&</b>"), R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {Json("line\xE2\x80\xA8para\xE2\x80\xA9"), R"("line\u2028para\u2029")"},
      // Other three-byte characters that share the lead bytes stay as they are.
      {Json("\xE2\x80\xA7\xE2\x82\xAC"), "\"\xE2\x80\xA7\xE2\x82\xAC\""},
      {Json{{"a<b", "x>y"}}, R"({"a\u003cb":"x\u003ey"})"},
      {Json("quote \" and \\ and \n"), R"("quote \" and \\ and \n")"},
      // Invalid UTF-8 can't be written; it becomes U+FFFD.
      {Json(std::string("bad\xFF")), "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJSON(c.value), c.want);
  }
}

TEST(WriteJSON, IndentedFormHasNoTrailingNewline) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array();
  v["c"] = Json::object();
  v["d"] = Json::array({"x"});
  EXPECT_EQ(WriteJSON(v, 2), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": [\n    \"x\"\n  ]\n}");
  EXPECT_EQ(WriteJSON(v), R"({"b":1,"a":[],"c":{},"d":["x"]})");
}

TEST(WriteJSON, EscapedOutputReadsBackUnchanged) {
  Json v = {{"k", "<script>&\xE2\x80\xA8</script>"}, {"n", -5}, {"l", {true, nullptr}}};
  auto back = ParseJSON(WriteJSON(v, 2));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
}

TEST(ParseJSON, AcceptsOneDocumentOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {" {\"a\":1} \n\t", true},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {R"({"a":1)", false},
      {"", false},
      {"nul", false},
      {"\"\xFF\"", false},
      {"[1e400]", false},
      {std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'), true},
      {std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'), false},
      // Brackets inside strings don't count as nesting.
      {"[\"" + std::string(2000, '[') + "\\\"\"]", true},
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40);
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST(ParseJSON, KeepsKeyOrder) {
  auto r = ParseJSON(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(WriteJSON(*r), R"({"z":1,"a":2,"m":3})");
}

}  // namespace
}  // namespace solvane
