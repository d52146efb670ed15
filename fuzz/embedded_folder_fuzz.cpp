// Embedded folder views: any page either fails with the unreadable-folder
// error or yields entries with valid IDs and names without runs of spaces.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gdrive/errors.h"
#include "gdrive/links.h"
#include "gdrive/web_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace solvane::gdrive;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = parseEmbeddedFolderView(body, "https://drive.google.com/embeddedfolderview?id=1Parent&hl=en");
  if (!page) {
    if (KindOf(page.error()) != ErrDrivePageChanged) std::abort();
    return 0;
  }
  for (const auto& e : page->Entries) {
    if (!isBareID(e.ID) || e.Mime.empty()) std::abort();
    if (e.Name.find("  ") != std::string::npos) std::abort();
  }
  (void)pageTitle(body);
  return 0;
}
