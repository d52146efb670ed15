/*
 * Checks how JSON text is read into a record and written back, both driven by one table that ties
 * keys to members. Text that is not a whole JSON object changes nothing, while a value of the
 * wrong type costs only its own field and still makes the status a failure. The encoding tests use
 * the same table for order and for leaving out empty fields, and the last one sends a record
 * through both directions.
 */
#include "base/decode.h"

#include <array>

#include <gtest/gtest.h>

namespace solvane {
namespace {

// The defaults differ from zero and from empty text where that matters, so a field left alone can
// be told from one that was reset. The lists start out null, which is written as null and not as
// [].
struct Rec {
  std::string Name = "def";
  bool On = true;
  int32_t Count = 3;
  int64_t Big = 7;
  StringList Tags;
  Int64List Ids;
  std::string Note;

  bool operator==(const Rec&) const = default;
};

// The order here is the order of the written keys. The third value on "note" leaves that key out
// while the text is empty; the other fields are written even then.
constexpr std::array<Field<Rec>, 7> kRecFields{{
    {"name", &Rec::Name},
    {"on", &Rec::On},
    {"count", &Rec::Count},
    {"big", &Rec::Big},
    {"tags", &Rec::Tags},
    {"ids", &Rec::Ids},
    {"note", &Rec::Note, true},
}};

// Starts from a fresh Rec, so whatever the text does not set shows its default. The record is
// returned even when decoding fails, which lets the tests see what a failure left behind.
Rec decoded(std::string_view text, Status* status = nullptr) {
  Rec r;
  auto st = DecodeText(r, text, std::span<const Field<Rec>>(kRecFields));
  if (status != nullptr) *status = st;
  return r;
}

TEST(DecodeText, DocumentsThatAreNotWellFormedChangeNothing) {
  const char* texts[] = {
      R"({"name":"x","count":5)",        // cut off
      R"({"name":"x","count":5} junk)",  // trailing text
      R"({"name":"x"}{"count":5})",
      "",
      "not json",
      R"(["name","x"])",  // well-formed, not an object
      "null",
      R"("name")",
  };
  for (const char* text : texts) {
    Status st;
    // Several of these texts begin with a valid "name":"x", yet Name must still be "def": no field
    // may keep a value from text that turns out to be broken further on.
    EXPECT_EQ(decoded(text, &st), Rec{}) << text;
    EXPECT_FALSE(st) << text;
  }
}

TEST(DecodeText, MatchesKeysAndSkipsWhatItCannotUse) {
  struct Case {
    std::string text;
    Rec want;
  };
  auto with = [](auto fn) {
    Rec r;
    fn(r);
    return r;
  };
  const Case cases[] = {
      {R"({"name":"x","unknown":[1,{"a":2}],"on":false})", with([](Rec& r) {
         r.Name = "x";
         r.On = false;
       })},
      {R"({"NAME":"x","Count":9,"bIG":-1})", with([](Rec& r) {
         r.Name = "x";
         r.Count = 9;
         r.Big = -1;
       })},
      // null leaves every kind of field as it was.
      {R"({"name":null,"on":null,"count":null,"big":null,"tags":null,"ids":null})", Rec{}},
      // The later of two keys for one field wins.
      {R"({"count":1,"COUNT":2})", with([](Rec& r) { r.Count = 2; })},
      {R"({"count":-0})", with([](Rec& r) { r.Count = 0; })},
      {R"({"count":2147483647,"big":-9223372036854775808})", with([](Rec& r) {
         r.Count = 2147483647;
         r.Big = INT64_MIN;
       })},
      {R"({"count":-2147483648,"big":9223372036854775807})", with([](Rec& r) {
         r.Count = INT32_MIN;
         r.Big = INT64_MAX;
       })},
      {R"({"tags":[],"ids":[]})", with([](Rec& r) {
         r.Tags = std::vector<std::string>{};
         r.Ids = std::vector<int64_t>{};
       })},
      {R"({"tags":["a","<b>"],"ids":[1,-2]})", with([](Rec& r) {
         r.Tags = std::vector<std::string>{"a", "<b>"};
         r.Ids = std::vector<int64_t>{1, -2};
       })},
      // Keys fold as Unicode text: the long s matches "s".
      {R"({"TAG\u017f":["x"]})", with([](Rec& r) { r.Tags = std::vector<std::string>{"x"}; })},
      // Escapes decode as usual.
      {R"({"name":"\u003ca\u0026\u2028"})", with([](Rec& r) { r.Name = "<a&\xE2\x80\xA8"; })},
  };
  for (const auto& c : cases) {
    Status st;
    EXPECT_EQ(decoded(c.text, &st), c.want) << c.text;
    EXPECT_TRUE(st) << c.text;
  }
}

TEST(DecodeText, WrongTypeLeavesOnlyThatFieldAlone) {
  // Each value has the wrong type for its field; "note" is always valid and
  // must still decode.
  const std::string bad[] = {
      R"("count":"4")",
      R"("count":1.5)",
      R"("count":1e2)",
      R"("count":3.0)",
      R"("count":2147483648)",
      R"("count":-2147483649)",
      R"("count":true)",
      R"("big":9223372036854775808)",
      R"("big":-9223372036854775809)",
      R"("big":18446744073709551615)",
      R"("big":1e400)",
      R"("big":100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000)",
      R"("name":5)",
      R"("name":["x"])",
      R"("on":"true")",
      R"("on":1)",
      R"("tags":"a")",
      R"("tags":["a",1])",
      R"("ids":[1,"2"])",
      R"("ids":[1.5])",
      R"("ids":{})",
  };
  for (const auto& member : bad) {
    // For the first entry the text is {"note":"n","count":"4","note":"kept"}. The later key wins,
    // so reading "kept" proves that decoding went on past the bad member, and "n" would mean it
    // stopped there.
    const std::string text = "{\"note\":\"n\"," + member + ",\"note\":\"kept\"}";
    Status st;
    Rec want;
    want.Note = "kept";
    EXPECT_EQ(decoded(text, &st), want) << text;
    ASSERT_FALSE(st) << text;
    EXPECT_NE(st.error().message().find("wrong type"), std::string::npos);
  }
}

TEST(DecodeText, TinyNumbersAreWholeDocumentsStill) {
  // Too small for a double is not an overflow: the document stays valid.
  Status st;
  Rec r = decoded(R"({"big":1e-400,"name":"x"})", &st);
  // The number is valid JSON but not an integer, so the status fails and Big keeps its 7, while
  // the name after it is still read.
  EXPECT_FALSE(st);
  EXPECT_EQ(r.Name, "x");
  EXPECT_EQ(r.Big, 7);
}

TEST(DecodeText, InvalidUtf8InStringsReadsAsReplacementCharacter) {
  Rec r = decoded("{\"name\":\"a\xFF\xC0\x80z\",\"count\":4}");
  // FF, C0 and 80 are each replaced on their own, giving three U+FFFD (EF BF BD) and not one for
  // the whole run.
  EXPECT_EQ(r.Name, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(r.Count, 4);
  // Escaped quotes and backslashes don't confuse the repair pass.
  r = decoded(R"({"name":"q\"1e400\\","count":5})");
  // The value holds 1e400 between an escaped quote and an escaped backslash. A scan that lost
  // track of the escapes would take it for a number outside the string.
  EXPECT_EQ(r.Name, "q\"1e400\\");
  EXPECT_EQ(r.Count, 5);
}

TEST(DecodeText, ExactKeyIsPreferredOverCaseInsensitiveMatch) {
  const std::string_view keys[] = {"value", "Value"};
  // "Value" comes second but matches exactly, so it wins with index 1. "VALUE" has no exact match
  // and takes the first key that fits without regard to case, index 0.
  EXPECT_EQ(decode_detail::MatchKey("Value", keys), 1u);
  EXPECT_EQ(decode_detail::MatchKey("value", keys), 0u);
  EXPECT_EQ(decode_detail::MatchKey("VALUE", keys), 0u);
  EXPECT_EQ(decode_detail::MatchKey("values", keys), std::nullopt);
}

TEST(EncodeRecord, KeepsTableOrderNullVersusEmptyAndOmitsEmpty) {
  Rec r;
  EXPECT_EQ(WriteJSON(EncodeRecord(r, std::span<const Field<Rec>>(kRecFields))),
            R"({"name":"def","on":true,"count":3,"big":7,"tags":null,"ids":null})");
  r.Tags = std::vector<std::string>{};
  r.Ids = std::vector<int64_t>{5};
  r.Note = "<n>";
  EXPECT_EQ(WriteJSON(EncodeRecord(r, std::span<const Field<Rec>>(kRecFields))),
            R"({"name":"def","on":true,"count":3,"big":7,"tags":[],"ids":[5],"note":"\u003cn\u003e"})");
}

TEST(EncodeRecord, RoundTripsThroughDecode) {
  Rec r;
  r.Name = "x\xE2\x80\xA9";
  r.On = false;
  r.Count = -1;
  r.Big = INT64_MIN;
  r.Tags = std::vector<std::string>{};
  // A double cannot hold INT64_MAX exactly, so equality at the end also shows that the digits are
  // not rounded on the way.
  r.Ids = std::vector<int64_t>{INT64_MAX, 0};
  r.Note = "n";
  Rec back;
  // A name that differs from both the default and r shows that decoding overwrites what was there.
  back.Name = "other";
  ASSERT_TRUE(DecodeText(back, WriteJSON(EncodeRecord(r, std::span<const Field<Rec>>(kRecFields)), 2),
                         std::span<const Field<Rec>>(kRecFields)));
  EXPECT_EQ(back, r);
}

}  // namespace
}  // namespace solvane
