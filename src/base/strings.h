// String helpers on UTF-8 text held in std::string / std::string_view.
// Functions returning std::string_view return a view into their argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace solvane {

// Unicode white space: "\t\n\v\f\r", space, U+0085, U+00A0 and the space
// separators U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// s without leading and trailing white space (as IsSpace).
std::string_view TrimSpace(std::string_view s);
// s without leading and/or trailing runes that occur in cutset (a UTF-8 set of runes).
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// s without one leading prefix / trailing suffix, when present.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
inline bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

// Case mapping of ASCII letters only; every other byte is left as it is.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Unicode simple lower-case mapping of one rune (one rune in, one rune out;
// data of Unicode 14). U+0130 (capital I with dot) maps to "i".
char32_t ToLowerRune(char32_t r);
// s with every rune lower-cased by ToLowerRune; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

// Case-insensitive equality under Unicode simple case folding: letters that
// differ only in case are equal in every script, and so are the variant forms
// that fold together (K and the Kelvin sign, s and long s, sigma and final
// sigma, micro sign and mu, ...). Limits: no multi-rune folds ("ß" is not
// "ss"), no Turkish rules (dotted and dotless i match only themselves), no
// normalisation (a precomposed letter differs from letter + combining mark).
// Invalid bytes match only the same byte.
bool EqualFold(std::string_view a, std::string_view b);

// Splits s around every sep. Split("a,,b", ",") is {"a", "", "b"}; Split("", ",")
// is {""}. An empty sep splits after each rune.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The runs of non-white-space in s (as IsSpace); none when s is blank.
std::vector<std::string> Fields(std::string_view s);

template <class Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.append(sep);
    out.append(std::string_view(p));
    first = false;
  }
  return out;
}

// s with every non-overlapping `from` replaced by `to`, left to right. An
// empty `from` inserts `to` before each rune and at the end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Number parsing failures: the text is not a number, or the number does not fit.
inline constexpr ErrorTag kInvalidSyntax{"invalid syntax"};
inline constexpr ErrorTag kOutOfRange{"value out of range"};

// A base-10 signed 64-bit integer: an optional "+" or "-" followed by digits,
// nothing else (no spaces, no "_"). Errors: kInvalidSyntax, kOutOfRange, with
// messages like `parsing "12a": invalid syntax`.
Result<std::int64_t> ParseInt64(std::string_view s);
// An unsigned integer in `base` (2..36, letters either case, no sign, no
// prefix) that must fit in `bits` (1..64) bits. Same errors as ParseInt64.
Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits = 64);

// v in `base` (2..36), lower-case letters, "-" for negatives.
std::string FormatInt(std::int64_t v, int base = 10);

}  // namespace solvane
