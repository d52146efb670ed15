/*
 * Decoding and encoding of UTF-8, one code point at a time, with no shared state. DecodeRune is
 * the core: Lead classifies the first byte, then each later byte is checked for presence and range
 * before its bits are used. Validation, counting, truncation and repair advance by the size it
 * returns, which is at least 1 for non-empty input, so their loops end. AppendRune goes the other
 * way and replaces what ValidRune rejects.
 */
#include "base/utf8.h"

#include <cstdint>

namespace solvane {
namespace {

constexpr bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Accepted range of the second byte for a given lead byte (Unicode table 3-7);
// the later bytes of a sequence are always 80..BF.
struct LeadInfo {
  int size;
  unsigned char lo;
  unsigned char hi;
};

// Size 0 marks a byte that can't start a sequence: continuation bytes, C0 and C1 (overlong forms)
// and F5 upward. The narrowed ranges also refuse overlong forms: E0 needs A0 or more next, because
// E0 80..9F would encode values below 0x800.
constexpr LeadInfo Lead(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  const LeadInfo lead = Lead(b0);
  if (lead.size == 1) return {b0, 1};
  // Not a lead byte, or a sequence cut short: one bad byte.
  if (lead.size == 0 || s.size() < 2) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  // Checking the second byte here rules out overlongs, surrogates and values above the maximum, so
  // the assembled value needs no range check.
  if (b1 < lead.lo || b1 > lead.hi) return {kRuneError, 1};
  if (lead.size == 2) return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu)), 2};
  if (s.size() < 3) return {kRuneError, 1};
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (!IsContinuation(b2)) return {kRuneError, 1};
  if (lead.size == 3) {
    // For E2 82 AC: 0x2000 | 0x80 | 0x2C = 0x20AC.
    return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu)), 3};
  }
  if (s.size() < 4) return {kRuneError, 1};
  const auto b3 = static_cast<unsigned char>(s[3]);
  if (!IsContinuation(b3)) return {kRuneError, 1};
  return {
      static_cast<char32_t>(((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((b2 & 0x3Fu) << 6) | (b3 & 0x3Fu)),
      4};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const std::size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return {static_cast<unsigned char>(s[end - 1]), 1};
  // Step back over at most three continuation bytes to a possible lead byte.
  std::size_t start = end - 1;
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of s. For "A" followed by 0x80, the step back
  // reaches "A", whose size 1 stops short of 2, so the last byte is reported as bad by itself.
  if (start + static_cast<std::size_t>(d.size) != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.size == 1) return false;  // only ASCII decodes to width 1
    i += static_cast<std::size_t>(d.size);
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so surrogates and values too large for four bytes don't
  // reach the branches below.
  if (!ValidRune(r)) r = kRuneError;
  const auto v = static_cast<std::uint32_t>(r);
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (v >> 6)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else if (v < 0x10000) {
    // 0x20AC gives E2, then 82, then AC: the top 4 bits, the middle 6 and the low 6.
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (v >> 18)));
    out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inBadRun = false;
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    // Size 1 is shared by ASCII and bad bytes, so the byte itself decides. A genuine U+FFFD in the
    // input has size 3 and is copied as it stands.
    const bool bad = d.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    if (bad) {
      // One replacement per run: "a", FF, FE, "b" gives a single replacement between the letters.
      // An empty replacement just drops the run.
      if (!inBadRun) out.append(replacement);
      inBadRun = true;
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(d.size)));
      inBadRun = false;
    }
    i += static_cast<std::size_t>(d.size);
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += static_cast<std::size_t>(DecodeRune(s.substr(i)).size);
  return n;
}

std::string_view TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    i += static_cast<std::size_t>(DecodeRune(s.substr(i)).size);
  }
  // The result is a view into s, so it is valid no longer than the text behind s.
  return s.substr(0, i);
}

}  // namespace solvane
