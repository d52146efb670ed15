// Reading what Drive's download host answers instead of a file: confirmation
// forms and links, quota and error pages; and the file name a download
// response suggests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace solvane::gdrive {

// A MIME header value with parameters ("attachment; filename=a.txt"), per
// RFC 2045 with RFC 2231 extended and continued parameters. Parameter names
// are lower-cased; an extended "name*" value is decoded into "name".
struct MediaType {
  std::string Type;  // lower-cased
  std::map<std::string, std::string> Params;
};
Result<MediaType> parseMediaType(std::string_view value);

// The file name a "Content-Disposition" value suggests, or "".
std::string filenameFrom(std::string_view contentDisposition);

// Where a download page leads: the next URL to request, or else Google's
// error text shown on it; both empty when the page says nothing usable.
struct ConfirmPage {
  std::string NextURL;
  std::string Message;
};
// pageURL (may be empty) resolves relative links.
ConfirmPage parseConfirmPage(std::string_view body, std::string_view pageURL);

// The URL the "download-form" confirmation form submits to, with its hidden
// inputs as query parameters; "" when the page has no complete such form.
std::string parseDownloadForm(std::string_view body, std::string_view pageURL);

// True for Google's "download quota exceeded" pages.
bool quotaPage(std::string_view body);

// An answer is a page (not the file) when its Content-Type begins with
// "text/html" and it has no Content-Disposition.
bool isDownloadPage(std::string_view contentType, bool hasContentDisposition);

// "bytes FIRST-LAST/TOTAL" of a 206 answer; Total is -1 for "*".
struct ContentRange {
  int64_t First;
  int64_t Last;
  int64_t Total;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

}  // namespace solvane::gdrive
