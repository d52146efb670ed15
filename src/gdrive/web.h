// The HTTP side of Google's public pages: the limits of a page fetch and the
// check of its answer. The page readers are in web_parse.h; the fetching
// methods (fetchPage, webResolve, webListFolder, ...) are on Client.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/error.h"
#include "gdrive/web_parse.h"
#include "net/client.h"

namespace solvane::gdrive {

// A page fetch ends after this long whatever the caller's context allows,
// and reads at most kPageLimit bytes of the body.
inline constexpr std::chrono::seconds kPageTimeLimit{90};
inline constexpr size_t kPageLimit = 32 << 20;
// Folder listings are read token by token (no tree), so they may be larger:
// the embedded view of 100,000 files is about 50 MB. A listing longer than
// this is unreadable rather than read in part, which would leave files out
// without a word.
inline constexpr size_t kListingPageLimit = 256 << 20;

// Not shared when the answer landed on the sign-in page; otherwise only 200
// is success.
Status checkPageResponse(const net::Response& response);

}  // namespace solvane::gdrive
