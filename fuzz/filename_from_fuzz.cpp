// Content-Disposition values: parsing never crashes and a value without
// "filename" never yields a name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gdrive/download_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string name = solvane::gdrive::filenameFrom(value);
  bool mentions = false;
  for (size_t i = 0; i + 8 <= value.size() && !mentions; ++i) {
    std::string word(value.substr(i, 8));
    for (char& c : word) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    mentions = word == "filename";
  }
  if (!mentions && !name.empty()) std::abort();
  (void)solvane::gdrive::parseContentRange(value);
  return 0;
}
