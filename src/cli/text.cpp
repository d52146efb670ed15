/*
 * Formats sizes, durations, messages and names for a terminal, with no state kept between calls.
 * Text is walked rune by rune: two range tables give a rune zero, one or two columns, and the
 * fitting functions add these up, so a cut falls between runes. Control characters count as one
 * column here, so text has to go through Printable before its measured width means anything.
 * PadMiddle builds on FitMiddle, which uses FitEnd for the part it keeps from the start.
 */
#include "cli/text.h"

#include <array>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"

namespace solvane::cli {

namespace {

struct Range {
  char32_t lo, hi;
};

// Characters a terminal draws two columns wide. Doubtful ones (symbols that
// some terminals draw wide) are counted wide too: a line a column short is
// harmless, a line a column long wraps.
constexpr std::array kWide{
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},   Range{0x23E9, 0x23F3},
    Range{0x25FD, 0x25FE},   Range{0x2600, 0x27BF},   Range{0x2B1B, 0x2B1C},   Range{0x2B50, 0x2B55},
    Range{0x2E80, 0x303E},   Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},
    Range{0xA000, 0xA4CF},   Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},   Range{0xF900, 0xFAFF},
    Range{0xFE10, 0xFE19},   Range{0xFE30, 0xFE6F},   Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},
    Range{0x16FE0, 0x18AFF}, Range{0x1B000, 0x1B2FF}, Range{0x1F000, 0x1FAFF}, Range{0x20000, 0x3FFFD},
};

// Characters drawn over the one before them, or not at all.
constexpr std::array kZero{
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF}, Range{0x200B, 0x200D},
    Range{0x20D0, 0x20FF}, Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F}, Range{0xE0100, 0xE01EF},
};

// Linear search with both ends of a range included, so the tables need no particular order.
template <size_t N>
bool in(const std::array<Range, N>& table, char32_t r) {
  for (const auto& range : table) {
    if (r >= range.lo && r <= range.hi) return true;
  }
  return false;
}

int runeColumns(char32_t r) {
  if (in(kZero, r)) return 0;
  if (in(kWide, r)) return 2;
  return 1;
}

bool unsafeRune(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) ||  // C0, DEL, C1 controls
         (r >= 0x202A && r <= 0x202E) ||          // bidirectional embeddings and overrides
         (r >= 0x2066 && r <= 0x2069) ||          // bidirectional isolates
         r == 0x2028 || r == 0x2029;              // line and paragraph separators
}

}  // namespace

std::string HumanBytes(double bytes) {
  static constexpr std::array<const char*, 6> kUnits{"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 0) bytes = 0;
  size_t u = 0;
  // Stops at the last unit, so larger values simply grow there: 2048 PiB prints as "2048.0 PiB".
  while (bytes >= 1024 && u + 1 < kUnits.size()) {
    bytes /= 1024;
    ++u;
  }
  if (u == 0) return fmt::format("{:.0f} {}", bytes, kUnits[u]);
  // 1023.96 KiB would print as "1024.0 KiB"; show it in the next unit instead.
  if (bytes >= 1023.95 && u + 1 < kUnits.size()) return fmt::format("1.0 {}", kUnits[u + 1]);
  return fmt::format("{:.1f} {}", bytes, kUnits[u]);
}

std::string HumanDuration(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, also ends up here.
  if (!(seconds > 0)) return "0s";
  // Also catches infinity, and keeps the cast below within range.
  if (seconds > 99.0 * 24 * 3600) return ">99d";
  // Rounded up: "0s left" would claim the job is over.
  const auto s = static_cast<int64_t>(std::ceil(seconds));
  // Two units at most, the rest cut off: 90061 seconds gives 1 day and 90061 / 3600 % 24 = 1 hour,
  // "1d01h".
  if (s >= 86400) return fmt::format("{}d{:02}h", s / 86400, s / 3600 % 24);
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s / 60 % 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string Sentence(std::string_view message) {
  std::string out(message);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back())) != 0) out.pop_back();
  if (out.empty()) return out;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  const char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (RuneAt r : Runes(text)) {
    // A genuine U+FFFD in the text takes three bytes and is copied below; size 1 marks a byte that
    // could not be decoded.
    if (unsafeRune(r.rune) || (r.rune == kRuneError && r.size == 1)) {
      out += kRuneErrorUTF8;
    } else {
      out += text.substr(r.pos, static_cast<size_t>(r.size));
    }
  }
  return out;
}

int Columns(std::string_view text) {
  int n = 0;
  for (RuneAt r : Runes(text)) n += runeColumns(r.rune);
  return n;
}

std::string FitEnd(std::string_view text, int width) {
  std::string out;
  int used = 0;
  for (RuneAt r : Runes(text)) {
    const int w = runeColumns(r.rune);
    // Combining marks add nothing to the width, so those following the last rune that fits are
    // still kept. A wide rune with one column left ends the cut a column short.
    if (used + w > width) break;
    used += w;
    out += text.substr(r.pos, static_cast<size_t>(r.size));
  }
  return out;
}

std::string FitMiddle(std::string_view text, int width, bool unicode) {
  if (width <= 0) return "";
  if (Columns(text) <= width) return std::string(text);
  const std::string_view ellipsis = unicode ? "…" : "...";
  const int ellipsisCols = unicode ? 1 : 3;
  if (width <= ellipsisCols) return FitEnd(text, width);
  // With width 10 and a one-column ellipsis, room is 9: 4 columns for the tail and 5 for the head.
  const int room = width - ellipsisCols;
  const int tailCols = room / 2;
  const int headCols = room - tailCols;
  // The tail: whole runes from the end that fit in tailCols.
  size_t tailStart = text.size();
  int used = 0;
  while (tailStart > 0) {
    DecodedRune d = DecodeLastRune(text.substr(0, tailStart));
    const int w = runeColumns(d.rune);
    if (used + w > tailCols) break;
    used += w;
    tailStart -= static_cast<size_t>(d.size);
  }
  // Columns the tail could not fill, because a wide rune did not fit, go to the head. The head is
  // cut only from text before tailStart, so the two never overlap.
  std::string out = FitEnd(text.substr(0, tailStart), headCols + (tailCols - used));
  out += ellipsis;
  out += text.substr(tailStart);
  return out;
}

std::string PadMiddle(std::string_view text, int width, bool unicode) {
  std::string out = FitMiddle(text, width, unicode);
  // Measured again because a cut beside wide runes can come out narrower than width.
  const int cols = Columns(out);
  if (cols < width) out.append(static_cast<size_t>(width - cols), ' ');
  return out;
}

}  // namespace solvane::cli
