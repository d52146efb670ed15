// JSON helpers shared by the service clients (cloud and feedback): the
// HTML-safe compact writer for sorted objects, a parser that refuses
// documents too deep to write back, and strict record decoding with the usual
// decoder rules (keys matched without regard to letter case, null leaves a
// field alone, a value of the wrong type is an error).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace solvane::cloud::codec {

using Json = nlohmann::ordered_json;
using SysTime = solvane::SysTime;

// Compact JSON in UTF-8 (invalid bytes replaced by U+FFFD) with <, >, &,
// U+2028 and U+2029 escaped inside strings (base WriteJSON). Never throws.
Result<std::string> WriteJSON(const Json& value);
Result<std::string> WriteJSON(const nlohmann::json& value);

// Parses one JSON document (base ParseJSON, errors prefixed "json: ").
Result<Json> ParseJSON(std::string_view text);

// The member of object `obj` for `key`: an exact match first, else the last
// key equal without regard to letter case. nullptr when absent.
const Json* Field(const Json& obj, std::string_view key);

// Strict field readers: absent or null leave `out` alone; a value of another
// type is an error naming the key.
Status ReadString(const Json& obj, std::string_view key, std::string& out);
Status ReadBool(const Json& obj, std::string_view key, bool& out);
Status ReadInt64(const Json& obj, std::string_view key, int64_t& out);

// A stored list of records: an array (or null, for none) of objects that
// decode one by one; the first bad record fails the whole list. `what` names
// the list in the error ("the queue").
template <class T, class DecodeOne>
Result<std::vector<T>> DecodeList(std::string_view text, std::string_view what, DecodeOne decodeOne) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return std::vector<T>{};
  if (!doc->is_array()) return Fail(Error("json: " + std::string(what) + " is not an array"));
  std::vector<T> out;
  out.reserve(doc->size());
  for (const auto& item : *doc) {
    Result<T> one = decodeOne(item);
    if (!one) return Fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// "2026-11-02 14:03:09": local date and time on the 24-hour clock.
std::string FormatLocalDateTime(std::chrono::system_clock::time_point t);
// Lower-case hex of bytes.
std::string HexLower(const unsigned char* data, size_t len);

}  // namespace solvane::cloud::codec
