// Pasted text -> links: every link found must carry a valid ID, and parsing
// the same text twice gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gdrive/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = solvane::gdrive::ParseLinks(text);
  if (parsed.Links.empty() && !parsed.Err) std::abort();
  for (const auto& link : parsed.Links) {
    if (!solvane::gdrive::isBareID(link.ID)) std::abort();
    if ((link.Kind == solvane::gdrive::LinkGoogleDoc) == link.Mime.empty()) std::abort();
  }
  auto again = solvane::gdrive::ParseLinks(text);
  if (again.Links != parsed.Links) std::abort();
  return 0;
}
