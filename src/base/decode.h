// Lenient decoding of flat JSON records through a table of {key, member}.
//
// The rules are those of a forgiving standard decoder: a document that is not
// well-formed JSON changes nothing; keys that match no field are ignored; a key
// matches a field exactly or, failing that, without regard to ASCII letter
// case; null leaves a field as it was; a value of the wrong type (text for a
// number, a fraction or exponent for an integer, a number too large for the
// field, a list with an element of the wrong type) leaves that field as it was
// while the other keys still decode. Lists keep "absent" (nullopt, written as
// null) apart from "empty" ([]).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace solvane {

using StringList = std::optional<std::vector<std::string>>;
using Int64List = std::optional<std::vector<int64_t>>;

// One field of a record: its JSON key, the member it maps to, and whether the
// encoder leaves the key out when the value is empty (empty text, false, 0, or
// a list that is absent or empty).
template <class R>
struct Field {
  using Member =
      std::variant<std::string R::*, bool R::*, int32_t R::*, int64_t R::*, StringList R::*, Int64List R::*>;
  std::string_view key;
  Member member;
  bool omitEmpty = false;
};

namespace decode_detail {

// Each returns false, leaving out untouched, when v has the wrong type.
bool DecodeValue(const Json& v, std::string& out);
bool DecodeValue(const Json& v, bool& out);
bool DecodeValue(const Json& v, int32_t& out);
bool DecodeValue(const Json& v, int64_t& out);
bool DecodeValue(const Json& v, StringList& out);
bool DecodeValue(const Json& v, Int64List& out);

Json EncodeValue(const std::string& v);
Json EncodeValue(bool v);
Json EncodeValue(int32_t v);
Json EncodeValue(int64_t v);
Json EncodeValue(const StringList& v);
Json EncodeValue(const Int64List& v);

bool IsEmpty(const std::string& v);
bool IsEmpty(bool v);
bool IsEmpty(int32_t v);
bool IsEmpty(int64_t v);
bool IsEmpty(const StringList& v);
bool IsEmpty(const Int64List& v);

// Index of the field for a document key: exact match first, then the first
// field whose key equals it without regard to ASCII case.
std::optional<size_t> MatchKey(std::string_view docKey, std::span<const std::string_view> keys);

Status TypeErrors(const std::vector<std::string_view>& keys);

}  // namespace decode_detail

// Parses text for decoding. Stricter than nothing, looser than ParseJSON in two
// ways a forgiving decoder is: invalid UTF-8 inside strings is read as U+FFFD,
// and a number too large for a double is still a number (which no field kind
// accepts) instead of a syntax error. Trailing text is still an error.
Result<Json> ParseForDecode(std::string_view text);

// Decodes the object doc into record along fields. Returns an error when doc
// is not an object (record unchanged) or when some values had the wrong type
// (those fields unchanged, every other field decoded).
template <class R>
Status DecodeRecord(R& record, const Json& doc, std::span<const Field<std::type_identity_t<R>>> fields) {
  if (!doc.is_object())
    return Fail("cannot decode a JSON " + std::string(doc.type_name()) + " into a record");
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const auto& f : fields) keys.push_back(f.key);
  std::vector<std::string_view> wrong;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Json& value = it.value();
    const auto index = decode_detail::MatchKey(it.key(), keys);
    if (!index || value.is_null()) continue;
    const bool ok = std::visit([&](auto member) { return decode_detail::DecodeValue(value, record.*member); },
                               fields[*index].member);
    if (!ok) wrong.push_back(fields[*index].key);
  }
  return decode_detail::TypeErrors(wrong);
}

// As above from text; text that is not well-formed JSON changes nothing.
template <class R>
Status DecodeText(R& record, std::string_view text, std::span<const Field<std::type_identity_t<R>>> fields) {
  auto doc = ParseForDecode(text);
  if (!doc) return Fail(doc.error());
  return DecodeRecord(record, *doc, fields);
}

// The record as a JSON object, keys in table order.
template <class R>
Json EncodeRecord(const R& record, std::span<const Field<std::type_identity_t<R>>> fields) {
  Json out = Json::object();
  for (const auto& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& v = record.*member;
          if (f.omitEmpty && decode_detail::IsEmpty(v)) return;
          out[std::string(f.key)] = decode_detail::EncodeValue(v);
        },
        f.member);
  }
  return out;
}

}  // namespace solvane
