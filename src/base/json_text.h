// JSON text written piece by piece, for writers that build a large document
// without a tree (see WriteJSON for the form they must match).
#pragma once

#include <string>
#include <string_view>

namespace solvane {

// Appends s as a JSON string exactly as WriteJSON(Json(s)) prints it: <, >
// and & as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid
// UTF-8 as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace solvane
