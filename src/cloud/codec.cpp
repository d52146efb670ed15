/*
 * Wraps the base JSON writer and parser and adds the field readers the record decoders are built
 * on. Each reader looks its key up through Field and writes its output only after the type has
 * matched, so a failed read leaves the caller's default in place.
 */
#include "cloud/codec.h"

#include <ctime>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace solvane::cloud::codec {
namespace {

Error TypeError(std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot read \"{}\": not {}", key, want));
}

}  // namespace

Result<std::string> WriteJSON(const Json& value) { return solvane::WriteJSON(value); }
Result<std::string> WriteJSON(const nlohmann::json& value) { return solvane::WriteJSON(Json(value)); }

Result<Json> ParseJSON(std::string_view text) {
  auto doc = solvane::ParseJSON(text);
  if (!doc) return Fail(doc.error().Wrap("json"));
  return doc;
}

// The pointer refers into obj and is valid only while obj lives unchanged. For "url",
// {"url":1,"URL":2} gives 1, but {"Url":1,"URL":2} gives 2.
const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  const Json* found = nullptr;
  // No early exit, since the last match has to win.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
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
  // is_number_integer is also true for unsigned values, hence the second test: -5 is taken here, a
  // parsed 5 below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast, so it is refused.
    // Floating-point values such as 1.0 end in the same error.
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
  // tm counts years from 1900 and months from 0, so 126 and 10 print as 2026-11.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string HexLower(const unsigned char* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    // High half first: 0x4b gives "4", then "b".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace solvane::cloud::codec
