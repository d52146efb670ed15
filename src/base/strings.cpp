/*
 * Works on UTF-8 text held in string views: trims, changes and compares case, splits, replaces,
 * and converts between numbers and text. The code that needs whole characters decodes runes first,
 * while the ASCII variants and the searches for a separator or pattern work on bytes. Case
 * handling rests on two sorted tables searched by bisection: one gives lower case, the other
 * overrides it for comparison. The trimming functions return views into their argument, so the
 * caller must keep that text alive; splitting, replacing and case mapping return new strings.
 * Number parsing reports bad syntax and out-of-range values as separate errors, and signed parsing
 * is built on unsigned parsing.
 */
#include "base/strings.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

namespace solvane {
namespace {

// Lower-case mapping as sorted, non-overlapping ranges: a rune r in [lo, hi]
// with (r - lo) % stride == 0 maps to r + delta. Stride 2 covers the blocks
// where capital and small letters alternate. Generated from Unicode 14 data.
struct CaseRange {
  char32_t lo;
  // Inclusive; equal to lo where a single rune has its own rule.
  char32_t hi;
  // Signed, because some capitals lie above their small letter: U+0178 is 376, and 376 - 121 =
  // 255, which is U+00FF.
  std::int32_t delta;
  std::int32_t stride;
};

// ToLowerRune bisects on hi, so a new entry must go in at its sorted place and must not overlap
// its neighbours; otherwise runes near it are looked up in the wrong range.
constexpr CaseRange kLowerRanges[] = {
    {0x0041, 0x005A, 32, 1},     {0x00C0, 0x00D6, 32, 1},     {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},      {0x0130, 0x0130, -199, 1},   {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},      {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},      {0x0181, 0x0181, 210, 1},    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 79, 1},     {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},    {0x0196, 0x0196, 211, 1},    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 211, 1},    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},    {0x01A0, 0x01A4, 1, 2},      {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 218, 1},    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},      {0x01B7, 0x01B7, 219, 1},    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 2, 1},      {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},      {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},      {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},      {0x01F6, 0x01F6, -97, 1},    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},      {0x0220, 0x0220, -130, 1},   {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},     {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},      {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},     {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},     {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},      {0x03D8, 0x03EE, 1, 2},      {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, -7, 1},     {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},   {0x0400, 0x040F, 80, 1},     {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},      {0x048A, 0x04BE, 1, 2},      {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},      {0x04D0, 0x052E, 1, 2},      {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},   {0x10C7, 0x10C7, 7264, 1},   {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1},  {0x13F0, 0x13F5, 8, 1},      {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},  {0x1E00, 0x1E94, 1, 2},      {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},      {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},     {0x1F38, 0x1F3F, -8, 1},     {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},     {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},    {0x1FBC, 0x1FBC, -9, 1},     {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},     {0x1FD8, 0x1FD9, -8, 1},     {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},     {0x1FEA, 0x1FEB, -112, 1},   {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},   {0x1FFA, 0x1FFB, -126, 1},   {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},  {0x212A, 0x212A, -8383, 1},  {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},     {0x2160, 0x216F, 16, 1},     {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},     {0x2C00, 0x2C2F, 48, 1},     {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},      {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},      {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},      {0xA722, 0xA72E, 1, 2},      {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},      {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},      {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},    {0xA7B4, 0xA7C2, 1, 2},      {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 1, 2},      {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},     {0x10400, 0x10427, 40, 1},   {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},   {0x1057C, 0x1058A, 39, 1},   {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},   {0x10C80, 0x10CB2, 64, 1},   {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},   {0x1E900, 0x1E921, 34, 1},
};

// Runes whose simple case fold differs from their lower-case mapping.
struct FoldPair {
  char32_t from;
  // Used as the final key without a further lookup, so it must be the value the rest of the class
  // arrives at through ToLowerRune, normally the small letter.
  char32_t to;
};

// Must stay sorted by from, since FoldKey bisects it.
constexpr FoldPair kExtraFolds[] = {
    {0x00B5, 0x03BC}, {0x017F, 0x0073}, {0x0345, 0x03B9}, {0x03C2, 0x03C3}, {0x03D0, 0x03B2},
    {0x03D1, 0x03B8}, {0x03D5, 0x03C6}, {0x03D6, 0x03C0}, {0x03F0, 0x03BA}, {0x03F1, 0x03C1},
    {0x03F5, 0x03B5}, {0x1C80, 0x0432}, {0x1C81, 0x0434}, {0x1C82, 0x043E}, {0x1C83, 0x0441},
    {0x1C84, 0x0442}, {0x1C85, 0x0442}, {0x1C86, 0x044A}, {0x1C87, 0x0463}, {0x1C88, 0xA64B},
    {0x1E9B, 0x1E61}, {0x1FBE, 0x03B9},
};

}  // namespace

// Takes a single rune so that it can be handed directly to the trimming templates as their
// predicate.
bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run U+2000 to U+200A is tested as a range; the zero-width space U+200B just after it
      // does not count as space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// A linear scan that decodes the cutset again for each rune tested, which suits short cutsets. An
// empty cutset matches nothing, so trimming with one returns the text unchanged.
bool InCutset(char32_t r, std::string_view cutset) {
  for (RuneAt c : Runes(cutset)) {
    if (c.rune == r) return true;
  }
  return false;
}

// Removes whole runes, so a multi-byte character is never cut in half. The loop relies on
// DecodeRune reporting a size of at least 1 for non-empty text; a size of 0 would keep it running.
template <class Pred>
std::string_view TrimLeftFunc(std::string_view s, Pred pred) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!pred(d.rune)) break;
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return s;
}

template <class Pred>
std::string_view TrimRightFunc(std::string_view s, Pred pred) {
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!pred(d.rune)) break;
    s.remove_suffix(static_cast<std::size_t>(d.size));
  }
  return s;
}

}  // namespace

// If the text is all space, the left pass already empties it and the right pass has nothing to do.
std::string_view TrimSpace(std::string_view s) { return TrimRightFunc(TrimLeftFunc(s, IsSpace), IsSpace); }

// The cutset is a set of runes, not a prefix: trimming "abac" with "ab" removes a, b and a, and
// leaves "c".
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  return TrimLeftFunc(s, [cutset](char32_t r) { return InCutset(r, cutset); });
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  return TrimRightFunc(s, [cutset](char32_t r) { return InCutset(r, cutset); });
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

// Removes one occurrence at most, so "aab" without the prefix "a" is "ab". An empty prefix matches
// and removes nothing.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

namespace {

// Bytes outside A to Z pass through, including all those of multi-byte UTF-8 sequences, so mapping
// byte by byte cannot damage other characters.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Comparing lengths first is valid here because ASCII folding keeps one byte for one byte.
  // EqualFold cannot do this: the Kelvin sign U+212A takes three bytes and folds to the one-byte
  // k.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(LowerASCII(static_cast<char>(r)));
  // Finds the first range whose end is not below r. The rune may still lie in the gap before that
  // range, hence the check against lo.
  const auto* it = std::lower_bound(std::begin(kLowerRanges), std::end(kLowerRanges), r,
                                    [](const CaseRange& cr, char32_t v) { return cr.hi < v; });
  if (it == std::end(kLowerRanges) || r < it->lo) return r;
  // In an alternating block only even offsets are capitals: U+0100 becomes U+0101, while U+0101 is
  // at offset 1 and stays as it is.
  if ((r - it->lo) % static_cast<char32_t>(it->stride) != 0) return r;
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + it->delta);
}

std::string ToLower(std::string_view s) {
  std::string out;
  // Only a first estimate, as lower case can need more bytes: U+023A takes two and its small
  // letter U+2C65 takes three.
  out.reserve(s.size());
  for (RuneAt r : Runes(s)) {
    // A replacement character really present in the text is three bytes long, so size 1 marks a
    // byte that did not decode. Such a byte is copied as it stands rather than replaced.
    const bool invalid = r.size == 1 && r.rune == kRuneError;
    if (invalid || r.rune < 0x80) {
      out.push_back(invalid ? s[r.pos] : LowerASCII(s[r.pos]));
    } else {
      AppendRune(out, ToLowerRune(r.rune));
    }
  }
  return out;
}

namespace {

// A representative of r's case-fold class. Invalid bytes get values above the
// code space so that they only equal themselves.
std::uint32_t FoldKey(const RuneAt& r, std::string_view s) {
  // The highest code point is 0x10FFFF, so these keys, 0x110000 to 0x1100FF, cannot collide with
  // that of a real rune.
  if (r.size == 1 && r.rune == kRuneError) return 0x110000u + static_cast<unsigned char>(s[r.pos]);
  // Without this line the lower-case table would turn it into a plain i (304 - 199 = 105).
  if (r.rune == 0x130) return 0x130;  // capital I with dot stays apart from i
  const auto* it = std::lower_bound(std::begin(kExtraFolds), std::end(kExtraFolds), r.rune,
                                    [](const FoldPair& p, char32_t v) { return p.from < v; });
  // The search returns the first entry not below the rune, so an exact match must be checked.
  // Final sigma U+03C2 maps to U+03C3 here, and capital sigma U+03A3 reaches the same key through
  // ToLowerRune, so all three forms compare equal.
  if (it != std::end(kExtraFolds) && it->from == r.rune) return it->to;
  return ToLowerRune(r.rune);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  auto ia = Runes(a).begin();
  auto ib = Runes(b).begin();
  const auto ea = Runes(a).end();
  const auto eb = Runes(b).end();
  // Steps through both texts rune by rune, since equal runes may differ in byte length. Each key
  // is built with its own text because the rune's position indexes into it.
  for (; ia != ea && ib != eb; ++ia, ++ib) {
    if (FoldKey(*ia, a) != FoldKey(*ib, b)) return false;
  }
  // Both must be used up; otherwise a text would equal any longer one that starts with it.
  return ia == ea && ib == eb;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator gives one piece per rune, and no pieces for empty text. With a real
  // separator there is always at least one piece: "" gives one empty string, and "a,,b" split at
  // "," gives "a", "" and "b".
  if (sep.empty()) {
    for (RuneAt r : Runes(s)) out.emplace_back(s.substr(r.pos, static_cast<std::size_t>(r.size)));
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Cuts where the text changes between space and non-space, so runs of space count as one break and
// no piece is empty: " a  b " gives "a" and "b", and blank text gives nothing.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool inField = false;
  for (RuneAt r : Runes(s)) {
    const bool space = IsSpace(r.rune);
    if (space && inField) out.emplace_back(s.substr(start, r.pos - start));
    if (!space && !inField) start = r.pos;
    inField = !space;
  }
  // A field that reaches the end of the text has no space after it to close it in the loop.
  if (inField) out.emplace_back(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before each rune and at the end: "ab" with "-" becomes "-a-b-".
    for (RuneAt r : Runes(s)) out.append(to).append(s.substr(r.pos, static_cast<std::size_t>(r.size)));
    out.append(to);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start)).append(to);
    // Continues after the match in the source, so inserted text is never searched again and
    // matches do not overlap: replacing "aa" with "b" in "aaa" gives "ba".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {

// Quotes the input in the message and wraps the tag's error, which ParseInt64 relies on when it
// asks whether the error is kOutOfRange.
Error NumberError(const ErrorTag& tag, std::string_view s) {
  std::string msg = "parsing \"";
  msg.append(s).append("\": ").append(tag.message);
  return Error(tag).WrapAs(std::move(msg));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above the largest base, 36, so the caller's single comparison with base rejects both foreign
  // characters and digits too large for the base.
  return 99;
}

}  // namespace

// Accepts digits only: a sign, a space or a prefix such as 0x in base 16 is a syntax error.
Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits) {
  if (base < 2 || base > 36 || bits < 1 || bits > 64) {
    return Fail("parsing \"" + std::string(s) + "\": invalid base or bit size");
  }
  if (s.empty()) return Fail(NumberError(kInvalidSyntax, s));
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its own case. For 8 bits
  // the result is 255.
  const std::uint64_t max = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  const auto ubase = static_cast<std::uint64_t>(base);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= base) return Fail(NumberError(kInvalidSyntax, s));
    if (overflow) continue;  // keep scanning so that bad syntax wins over range
    const auto ud = static_cast<std::uint64_t>(d);
    // Tests before multiplying, because the product itself could wrap at 64 bits. With 8 bits in
    // base 10, "256" reaches v = 25 and digit 6: (255 - 6) / 10 is 24, so it overflows. For "255"
    // the quotient is 25 and the digit fits.
    if (v > (max - ud) / ubase) {
      overflow = true;
      continue;
    }
    v = v * ubase + ud;
  }
  if (overflow) return Fail(NumberError(kOutOfRange, s));
  return v;
}

Result<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto u = ParseUint(digits, 10, 64);
  // The error is built anew so that it quotes the whole input with its sign, not just the digits.
  // A lone sign leaves no digits and ends here as a syntax error.
  if (!u) return Fail(NumberError(u.error().Is(kOutOfRange) ? kOutOfRange : kInvalidSyntax, s));
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  if (negative) {
    if (*u > kLimit) return Fail(NumberError(kOutOfRange, s));
    // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    return *u == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*u);
  }
  if (*u >= kLimit) return Fail(NumberError(kOutOfRange, s));
  return static_cast<std::int64_t>(*u);
}

std::string FormatInt(std::int64_t v, int base) {
  // An unusable base falls back to decimal instead of failing.
  if (base < 2 || base > 36) base = 10;
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  const bool negative = v < 0;
  // Negate in unsigned arithmetic so that the most negative value works.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  // Room for the longest result: 64 binary digits and a minus sign.
  std::array<char, 65> buf{};
  std::size_t i = buf.size();
  const auto ubase = static_cast<std::uint64_t>(base);
  // Digits come out lowest first and are written from the end of the buffer backwards: -255 in
  // base 16 stores f, f, then the sign, giving "-ff". The body runs at least once, so zero prints
  // as "0".
  do {
    buf[--i] = kDigits[u % ubase];
    u /= ubase;
  } while (u != 0);
  if (negative) buf[--i] = '-';
  return std::string(buf.data() + i, buf.size() - i);
}

}  // namespace solvane
