// Download pages: whatever the page, reading it never crashes, and the URL
// built from a download form is one the HTTP client can be given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"
#include "gdrive/download_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace solvane::gdrive;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = parseConfirmPage(body, "https://drive.usercontent.google.com/download?id=1X&export=download");
  if (!page.NextURL.empty() && !page.Message.empty()) std::abort();
  std::string form = parseDownloadForm(body, "https://drive.usercontent.google.com/download?id=1X");
  if (!form.empty() && !solvane::ParseURL(form)) std::abort();
  (void)quotaPage(body);
  return 0;
}
