// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace solvane {

std::string ToBase64(std::string_view bytes);
// The decoded bytes; nothing for anything but padded standard base64 (no
// whitespace, no URL alphabet, no trailing garbage).
std::optional<std::string> FromBase64(std::string_view text);

}  // namespace solvane
