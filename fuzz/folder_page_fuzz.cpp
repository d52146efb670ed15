// Full folder pages: entries always have an ID, a name and a MIME type;
// failures are always the unreadable-folder error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gdrive/errors.h"
#include "gdrive/web_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace solvane::gdrive;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = parseFolderPage(body);
  if (!page) {
    if (KindOf(page.error()) != ErrDrivePageChanged) std::abort();
    return 0;
  }
  for (const auto& e : page->Entries) {
    if (e.ID.empty() || e.Name.empty() || e.Mime.empty()) std::abort();
  }
  return 0;
}
