#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace solvane {
namespace {

using Strings = std::vector<std::string>;

// Runes as numbers, so that failures print readably.
std::uint32_t U(char32_t r) { return static_cast<std::uint32_t>(r); }

// ---- UTF-8 ----

TEST(UTF8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},               // é
      {"\xE2\x82\xAC", 0x20AC, 3},          // €
      {"\xF0\x9F\x98\x80", 0x1F600, 4},     // emoji
      {"\xEF\xBF\xBD", kRuneError, 3},      // a real U+FFFD is three bytes
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong "/"
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate D800
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},          // cut short
      {"\xF0\x9F\x98", kRuneError, 1},
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(U(d.rune), U(c.rune));
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(UTF8, DecodeLastRune) {
  EXPECT_EQ(U(DecodeLastRune("a\xE2\x82\xAC").rune), 0x20ACu);
  EXPECT_EQ(DecodeLastRune("a\xE2\x82\xAC").size, 3);
  EXPECT_EQ(DecodeLastRune("a\x82").size, 1);                       // continuation without lead
  EXPECT_EQ(DecodeLastRune("\xE2\x82\xAC\xAC").size, 1);            // one continuation too many
  EXPECT_EQ(U(DecodeLastRune("\xF0\x9F\x98\x80").rune), 0x1F600u);  // exactly four back
  EXPECT_EQ(DecodeLastRune("").size, 0);
}

TEST(UTF8, CodePointsRoundTrip) {
  std::string buf;
  auto roundTrips = [&buf](char32_t r) {
    buf.assign("x");
    AppendRune(buf, r);
    const std::string_view s = std::string_view(buf).substr(1);
    if (!ValidRune(r)) return s == kRuneErrorUTF8;
    const DecodedRune d = DecodeRune(s);
    return d.rune == r && static_cast<std::size_t>(d.size) == s.size() && DecodeLastRune(buf).rune == r &&
           ValidUTF8(s);
  };
  // Every one- and two-byte rune, a sample of the longer ones, and each
  // boundary between lengths and around the surrogates.
  std::vector<char32_t> runes;
  for (char32_t r = 0; r < 0x800; ++r) runes.push_back(r);
  for (char32_t r = 0x800; r <= kMaxRune; r += 31) runes.push_back(r);
  for (char32_t r : {0x800, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF,
                     0x110000, 0x7FFFFFFF}) {
    runes.push_back(r);
  }
  std::uint32_t firstBad = 0xFFFFFFFF;
  for (char32_t r : runes) {
    if (!roundTrips(r)) {
      firstBad = U(r);
      break;
    }
  }
  EXPECT_EQ(firstBad, 0xFFFFFFFFu) << std::hex << firstBad;
}

TEST(UTF8, ValidAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;  // with "?" as the replacement
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", true, "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"a\xFF\xFE"
       "b",
       false, "a?b"},  // one run, one replacement
      {"a\xFF"
       "b\xFE",
       false, "a?b?"},
      {"\xED\xA0\x80", false, "?"},  // surrogate bytes form one run
      {"\xE2\x82", false, "?"},
      {"\xC3\xA9\xC3", false, "\xC3\xA9?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.valid);
    EXPECT_EQ(ToValidUTF8(c.in, "?"), c.repaired);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
  EXPECT_EQ(ToValidUTF8("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(UTF8, CountTruncateIterate) {
  const std::string s = "h\xC3\xA9\xFF\xF0\x9F\x98\x80!";  // h é <bad> 😀 !
  EXPECT_EQ(RuneCount(s), 5u);
  EXPECT_EQ(RuneCount(""), 0u);

  EXPECT_EQ(TruncateRunes(s, 0), "");
  EXPECT_EQ(TruncateRunes(s, 2), "h\xC3\xA9");
  EXPECT_EQ(TruncateRunes(s, 3), "h\xC3\xA9\xFF");
  EXPECT_EQ(TruncateRunes(s, 4), "h\xC3\xA9\xFF\xF0\x9F\x98\x80");  // never half an emoji
  EXPECT_EQ(TruncateRunes(s, 99), s);

  std::vector<std::size_t> pos;
  std::vector<std::uint32_t> runes;
  for (RuneAt r : Runes(s)) {
    pos.push_back(r.pos);
    runes.push_back(U(r.rune));
  }
  EXPECT_EQ(pos, (std::vector<std::size_t>{0, 1, 3, 4, 8}));
  EXPECT_EQ(runes, (std::vector<std::uint32_t>{'h', 0xE9, 0xFFFD, 0x1F600, '!'}));
}

// ---- trimming and case ----

TEST(Strings, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // U+00A0 and U+3000
      {"\xC2\x85x\xE2\x80\xA9", "x"},  // U+0085 and U+2029
      {"\xE2\x80\x8A"
       "x\xE2\x80\xAF",
       "x"},                               // U+200A and U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},      // invalid bytes stop the trim
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Strings, TrimCutsets) {
  const std::string brackets = "<>\"'()[]";
  EXPECT_EQ(Trim("(<https://x/y>)", brackets), "https://x/y");
  EXPECT_EQ(Trim("\"'[]'\"", brackets), "");
  EXPECT_EQ(Trim("a(b)c", brackets), "a(b)c");
  EXPECT_EQ(Trim("\xC2\xAB"
                 "a\xC2\xBB",
                 "\xC2\xAB\xC2\xBB"),
            "a");  // « » as runes
  EXPECT_EQ(Trim("\xC2\xAB"
                 "a",
                 "\xC2\xBB"),
            "\xC2\xAB"
            "a");  // shared lead byte is not enough
  EXPECT_EQ(TrimLeft("xxaxx", "x"), "axx");
  EXPECT_EQ(TrimRight("xxaxx", "x"), "xxa");

  EXPECT_EQ(TrimSuffix("/open/", "/"), "/open");
  EXPECT_EQ(TrimSuffix("/open//", "/"), "/open/");  // once only
  EXPECT_EQ(TrimSuffix("Report - Google Drive", " - Google Drive"), "Report");
  EXPECT_EQ(TrimPrefix("www.drive.google.com", "www."), "drive.google.com");
  EXPECT_EQ(TrimPrefix("drive.google.com", "www."), "drive.google.com");
}

TEST(Strings, ASCIICase) {
  EXPECT_EQ(ToLowerASCII("Drive.GOOGLE.com \xC3\x89"), "drive.google.com \xC3\x89");
  EXPECT_EQ(ToUpperASCII("abc-\xC3\xA9"), "ABC-\xC3\xA9");
  EXPECT_TRUE(EqualFoldASCII("Content-Encoding", "content-encoding"));
  EXPECT_FALSE(EqualFoldASCII("identity", "identit"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x89", "\xC3\xA9"));  // É vs é: not ASCII
  EXPECT_FALSE(EqualFoldASCII("@", "`"));                // differ by the case bit but are no letters
}

TEST(Strings, UnicodeLowerCase) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Report FINAL.PDF", "report final.pdf"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},                    // ÀÉÎ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},                    // ΣΑΣ
      {"\xD0\x94\xD0\x9E\xD0\x9C \xD0\x81", "\xD0\xB4\xD0\xBE\xD0\xBC \xD1\x91"},  // ДОМ Ё
      {"\xC4\x80\xC4\x81\xC5\xB8", "\xC4\x81\xC4\x81\xC3\xBF"},  // Ā ā Ÿ (alternating block)
      {"\xC7\x84\xC7\x85", "\xC7\x86\xC7\x86"},                  // Ǆ ǅ
      {"\xC4\xB0", "i"},                                         // İ
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth Ａ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, outside the BMP
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // invalid bytes kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLower(c.in), c.want);
  }
}

TEST(Strings, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xBF\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
       true},
      {"\xCE\xA3", "\xCF\x82", true},      // Σ and final ς
      {"k", "\xE2\x84\xAA", true},         // Kelvin sign
      {"S", "\xC5\xBF", true},             // long s
      {"\xC2\xB5", "\xCE\x9C", true},      // micro sign and capital mu
      {"\xC3\x85", "\xE2\x84\xAB", true},  // Å and the Angstrom sign
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß and capital ẞ
      {"Stra\xC3\x9F"
       "e",
       "STRASSE", false},                // no multi-rune folds
      {"\xC4\xB0", "i", false},          // İ keeps apart
      {"\xC4\xB1", "I", false},          // ı keeps apart
      {"\xC3\xA9", "e\xCC\x81", false},  // no normalisation
      {"a", "ab", false},
      {"\xFF", "\xFE", false},  // invalid bytes only match themselves
      {"\xFF", "\xFF", true},
      {"\xFF", "\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
}

// ---- splitting and replacing ----

TEST(Strings, SplitJoinFields) {
  struct Case {
    std::string s, sep;
    Strings want;
  };
  const Case cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a--b---c", "--", {"a", "b", "-c"}},
      {"h\xC3\xA9!", "", {"h", "\xC3\xA9", "!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s + " / " + c.sep);
    EXPECT_EQ(Split(c.s, c.sep), c.want);
    if (!c.sep.empty()) {
      EXPECT_EQ(Join(c.want, c.sep), c.s);
    }
  }
  EXPECT_EQ(Join(Strings{}, ","), "");
  EXPECT_EQ(Join(std::vector<std::string_view>{"a", "b"}, ", "), "a, b");

  EXPECT_EQ(Fields("  My \t file\n\xC2\xA0name  "), (Strings{"My", "file", "name"}));
  EXPECT_EQ(Fields(" \t "), Strings{});
  EXPECT_EQ(Fields("one"), Strings{"one"});
}

TEST(Strings, ReplaceAll) {
  struct Case {
    std::string s, from, to, want;
  };
  const Case cases[] = {
      {"a.b.c", ".", "/", "a/b/c"},
      {"aaaa", "aa", "a", "aa"},  // non-overlapping, left to right
      {"abc", "x", "y", "abc"},
      {"abc", "abc", "", ""},
      {"\\x22a\\x22", "\\x22", "\"", "\"a\""},
      {"h\xC3\xA9", "", "-", "-h-\xC3\xA9-"},  // empty pattern: around each rune
      {"", "", "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want);
  }
}

// ---- numbers ----

TEST(Strings, ParseInt64) {
  struct Case {
    std::string in;
    std::int64_t want;  // when ok
    const ErrorTag* err;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"+12345", 12345, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", kMax, nullptr},
      {"-9223372036854775808", kMin, nullptr},
      {"9223372036854775808", 0, &kOutOfRange},
      {"-9223372036854775809", 0, &kOutOfRange},
      {"18446744073709551616", 0, &kOutOfRange},
      {"", 0, &kInvalidSyntax},
      {"-", 0, &kInvalidSyntax},
      {"+-1", 0, &kInvalidSyntax},
      {" 1", 0, &kInvalidSyntax},
      {"1 ", 0, &kInvalidSyntax},
      {"1_000", 0, &kInvalidSyntax},
      {"0x10", 0, &kInvalidSyntax},
      {"1.5", 0, &kInvalidSyntax},
      {"\xEF\xBC\x91", 0, &kInvalidSyntax},           // fullwidth digit one
      {"99999999999999999999x", 0, &kInvalidSyntax},  // bad syntax wins over range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt64(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.err)) << got.error().message();
    }
  }
  EXPECT_EQ(ParseInt64("12a").error().message(), "parsing \"12a\": invalid syntax");
}

TEST(Strings, ParseUintBasesAndWidths) {
  EXPECT_EQ(ParseUint("ffFF", 16, 32).value(), 0xFFFFu);
  EXPECT_EQ(ParseUint("10FFFF", 16, 32).value(), 0x10FFFFu);
  EXPECT_EQ(ParseUint("ffffffff", 16, 32).value(), 0xFFFFFFFFu);
  EXPECT_TRUE(ParseUint("100000000", 16, 32).error().Is(kOutOfRange));
  EXPECT_EQ(ParseUint("18446744073709551615", 10).value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(ParseUint("18446744073709551616", 10).error().Is(kOutOfRange));
  EXPECT_TRUE(ParseUint("g", 16).error().Is(kInvalidSyntax));
  EXPECT_TRUE(ParseUint("-1", 10).error().Is(kInvalidSyntax));
  EXPECT_TRUE(ParseUint("", 16).error().Is(kInvalidSyntax));
  EXPECT_EQ(ParseUint("zz", 36).value(), 36u * 36u - 1);
  EXPECT_FALSE(ParseUint("1", 1));  // no such base
}

TEST(Strings, FormatInt) {
  EXPECT_EQ(FormatInt(0), "0");
  EXPECT_EQ(FormatInt(-42), "-42");
  EXPECT_EQ(FormatInt(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatInt(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(FormatInt(255, 16), "ff");
  EXPECT_EQ(FormatInt(-255, 2), "-11111111");
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{67108864},
                         std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(ParseInt64(FormatInt(v)).value(), v);
  }
}

}  // namespace
}  // namespace solvane
