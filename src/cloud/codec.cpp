#include "cloud/codec.h"

#include <ctime>
#include <exception>

#include <fmt/format.h>

namespace solvane::cloud::codec {
namespace {

// Deeper documents are refused before parsing: writing them back would recurse.
constexpr int kMaxDepth = 128;

bool TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string HTMLSafe(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
Result<std::string> Write(const J& value) {
  try {
    return HTMLSafe(value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("json: {}", e.what())));
  }
}

Error TypeError(std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot read \"{}\": not {}", key, want));
}

}  // namespace

Result<std::string> WriteJSON(const Json& value) { return Write(value); }
Result<std::string> WriteJSON(const nlohmann::json& value) { return Write(value); }

Result<Json> ParseJSON(std::string_view text) {
  if (TooDeep(text)) return Fail(Error("json: document nested too deeply"));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("json: {}", e.what())));
  }
}

const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, "a string"));
  out = v->get_ref<const std::string&>();
  return Ok();
}

Status ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(key, "a boolean"));
  out = v->get<bool>();
  return Ok();
}

Status ReadInt64(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return Ok();
    }
  }
  return Fail(TypeError(key, "a 64-bit integer"));
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string HexLower(const unsigned char* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace solvane::cloud::codec
