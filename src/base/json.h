// JSON reading and writing on nlohmann::ordered_json, which keeps keys in the
// order they were inserted or read.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace solvane {

using Json = nlohmann::ordered_json;

// Serialises value. indent < 0 gives the compact form; otherwise one key or
// element per line, indented by `indent` spaces per level. Never ends with a
// newline. Inside strings <, > and & become \u003c, \u003e and \u0026 and the
// line and paragraph separators become \u2028 and \u2029, so the text can be
// embedded in HTML or a script. Invalid UTF-8 in strings becomes U+FFFD.
std::string WriteJSON(const Json& value, int indent = -1);

// Deepest nesting of arrays and objects that ParseJSON accepts.
inline constexpr size_t kMaxJSONDepth = 512;

// Parses one complete JSON document; trailing text other than white space,
// invalid UTF-8, syntax errors and nesting deeper than kMaxJSONDepth are
// errors. Never throws.
Result<Json> ParseJSON(std::string_view text);

}  // namespace solvane
