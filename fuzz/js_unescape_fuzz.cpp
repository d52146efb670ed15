// JavaScript string bodies: decoding never crashes, and text without a
// backslash comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gdrive/web_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = solvane::gdrive::jsUnescape(text);
  if (text.find('\\') == std::string_view::npos && (!decoded || *decoded != text)) std::abort();
  if (decoded && decoded->size() > text.size() * 2) std::abort();  // no escape grows past 2x
  return 0;
}
