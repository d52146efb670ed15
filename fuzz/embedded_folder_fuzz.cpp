// Embedded folder views: any page either fails with the unreadable-folder
// error or yields entries with valid IDs and names without runs of spaces,
// and read as it arrives, in pieces, it gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gdrive/errors.h"
#include "gdrive/links.h"
#include "gdrive/web_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace solvane::gdrive;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kURL = "https://drive.google.com/embeddedfolderview?id=1Parent&hl=en";
  auto page = parseEmbeddedFolderView(body, kURL);
  EmbeddedViewReader reader(kURL);
  const size_t piece = 1 + (size > 0 ? data[0] % 17 : 0);
  for (size_t at = 0; at < size; at += piece) reader.Feed(body.substr(at, piece));
  auto pieces = reader.Finish();
  if (page.has_value() != pieces.has_value()) std::abort();
  if (page && (page->Title != pieces->Title || page->Entries != pieces->Entries)) std::abort();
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
