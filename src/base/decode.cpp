#include "base/decode.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "base/strings.h"

namespace solvane {
namespace decode_detail {

bool DecodeValue(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool DecodeValue(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

namespace {

// An integer literal that fits [lo, hi]; fractions and exponents (stored as
// floats by the parser) never qualify, even when their value is whole.
template <class T>
bool integerIn(const Json& v, T& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(i);
    return true;
  }
  return false;
}

template <class T>
bool listOf(const Json& v, std::optional<std::vector<T>>& out) {
  if (!v.is_array()) return false;
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (!DecodeValue(e, item)) return false;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return true;
}

}  // namespace

bool DecodeValue(const Json& v, int32_t& out) { return integerIn(v, out); }
bool DecodeValue(const Json& v, int64_t& out) { return integerIn(v, out); }
bool DecodeValue(const Json& v, StringList& out) { return listOf(v, out); }
bool DecodeValue(const Json& v, Int64List& out) { return listOf(v, out); }

Json EncodeValue(const std::string& v) { return v; }
Json EncodeValue(bool v) { return v; }
Json EncodeValue(int32_t v) { return v; }
Json EncodeValue(int64_t v) { return v; }
Json EncodeValue(const StringList& v) { return v ? Json(*v) : Json(nullptr); }
Json EncodeValue(const Int64List& v) { return v ? Json(*v) : Json(nullptr); }

bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(bool v) { return !v; }
bool IsEmpty(int32_t v) { return v == 0; }
bool IsEmpty(int64_t v) { return v == 0; }
bool IsEmpty(const StringList& v) { return !v || v->empty(); }
bool IsEmpty(const Int64List& v) { return !v || v->empty(); }

std::optional<size_t> MatchKey(std::string_view docKey, std::span<const std::string_view> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == docKey) return i;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(keys[i], docKey)) return i;
  }
  return std::nullopt;
}

Status TypeErrors(const std::vector<std::string_view>& keys) {
  if (keys.empty()) return Ok();
  std::string msg = "wrong type for";
  for (size_t i = 0; i < keys.size(); ++i) {
    msg += i == 0 ? " \"" : ", \"";
    msg += keys[i];
    msg += '"';
  }
  return Fail(std::move(msg));
}

}  // namespace decode_detail

namespace {

// Length of a valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Len(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a JSON number token at s[i] (RFC 8259 grammar), or 0.
size_t numberLen(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (j >= s.size() || !isDigit(s[j])) return 0;
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  if (j < s.size() && s[j] == '.') {
    ++j;
    if (j >= s.size() || !isDigit(s[j])) return 0;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= s.size() || !isDigit(s[j])) return 0;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  return j - i;
}

// True when a valid number token is too large in magnitude for a double (the
// parser would reject it); tokens too small for one read as zero and pass.
bool overflowsDouble(std::string_view token) {
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  (void)end;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range either way: decide by the decimal exponent of the first
  // significant digit.
  int64_t exp10 = 0;
  size_t i = token[0] == '-' ? 1 : 0;
  int64_t intDigits = 0;
  bool seenNonZero = false;
  int64_t fracZeros = 0;
  for (; i < token.size() && isDigit(token[i]); ++i) {
    if (token[i] != '0') seenNonZero = true;
    if (seenNonZero) ++intDigits;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && isDigit(token[i]); ++i) {
      if (!seenNonZero && token[i] == '0') ++fracZeros;
      if (token[i] != '0') seenNonZero = true;
    }
  }
  int64_t e = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    for (; i < token.size(); ++i) {
      e = std::min<int64_t>(e * 10 + (token[i] - '0'), int64_t{1} << 40);
    }
    if (negative) e = -e;
  }
  exp10 = intDigits > 0 ? intDigits - 1 + e : -fracZeros - 1 + e;
  return exp10 > 0;
}

}  // namespace

Result<Json> ParseForDecode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      // Plain text up to the next quote, escape or non-ASCII byte in one go.
      size_t j = i;
      while (j < text.size() && text[j] != '"' && text[j] != '\\' &&
             static_cast<unsigned char>(text[j]) < 0x80)
        ++j;
      if (j > i) {
        clean.append(text.substr(i, j - i));
        i = j;
        continue;
      }
      if (c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80) {
        clean.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' || isDigit(c)) {
      const size_t n = numberLen(text, i);
      if (n > 0) {
        const auto token = text.substr(i, n);
        // Out of double range: keep it a number, one no field kind accepts.
        if (overflowsDouble(token)) {
          clean += "0.5";
        } else {
          clean.append(token);
        }
        i += n;
        continue;
      }
    }
    const size_t len = utf8Len(text, i);
    if (len == 0) {
      clean += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    clean.append(text.substr(i, len));
    i += len;
  }
  return ParseJSON(clean);
}

}  // namespace solvane
