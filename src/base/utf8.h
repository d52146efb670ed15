// UTF-8 helpers. Text is kept as bytes in std::string; these functions read
// and write it one code point ("rune") at a time. An invalid byte is read as
// U+FFFD with a width of one, so every loop over runes makes progress.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace solvane {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
// U+FFFD written in UTF-8.
inline constexpr std::string_view kRuneErrorUTF8 = "\xEF\xBF\xBD";

struct DecodedRune {
  char32_t rune = kRuneError;
  int size = 0;  // bytes used; 0 only for empty input
};

// The first rune of s. Empty input gives {U+FFFD, 0}; an invalid, overlong,
// surrogate or truncated sequence gives {U+FFFD, 1}.
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, with the same rules.
DecodedRune DecodeLastRune(std::string_view s);

// True when r is a code point that may be written in UTF-8 (no surrogates).
bool ValidRune(char32_t r);
// True when s is entirely well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// Appends r in UTF-8; an invalid code point is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);

// s with each run of invalid bytes replaced by `replacement` (U+FFFD by default).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = kRuneErrorUTF8);

// Number of runes in s; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);

// The longest prefix of s holding at most n runes. A sequence is never cut in
// the middle.
std::string_view TruncateRunes(std::string_view s, std::size_t n);

// One step of an iteration over s.
struct RuneAt {
  std::size_t pos = 0;  // byte offset of the rune in s
  char32_t rune = kRuneError;
  int size = 0;  // bytes used (1 for an invalid byte)
};

// Range over the runes of a string: for (RuneAt r : Runes(s)) { ... }.
// The string must outlive the range.
class RuneRange {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RuneAt;
    using difference_type = std::ptrdiff_t;
    using pointer = const RuneAt*;
    using reference = const RuneAt&;

    Iterator() = default;
    Iterator(std::string_view s, std::size_t pos) : s_(s) { Load(pos); }

    reference operator*() const { return cur_; }
    pointer operator->() const { return &cur_; }
    Iterator& operator++() {
      Load(cur_.pos + static_cast<std::size_t>(cur_.size));
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.cur_.pos == b.cur_.pos; }

   private:
    void Load(std::size_t pos) {
      DecodedRune d = DecodeRune(s_.substr(pos));
      cur_ = RuneAt{pos, d.rune, d.size};
    }
    std::string_view s_;
    RuneAt cur_;
  };

  explicit RuneRange(std::string_view s) : s_(s) {}
  [[nodiscard]] Iterator begin() const { return Iterator(s_, 0); }
  [[nodiscard]] Iterator end() const { return Iterator(s_, s_.size()); }

 private:
  std::string_view s_;
};

inline RuneRange Runes(std::string_view s) { return RuneRange(s); }

}  // namespace solvane
