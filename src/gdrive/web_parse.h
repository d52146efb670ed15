// Reading Google's public Drive pages: folder views, the folder page's
// embedded data, page titles, and the JavaScript string decoder they need.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "gdrive/links.h"
#include "gdrive/types.h"

namespace solvane::gdrive {

// Google's pages nest their elements a few dozen deep. A page nested deeper
// than this (as html::NestingDepth estimates it) is not given to the HTML
// parser, whose time grows with the square of the depth: it is unreadable.
inline constexpr size_t kMaxPageDepth = 512;

// One child found on a folder page.
struct WebEntry {
  std::string ID;
  std::string ResourceKey;
  std::string Name;
  std::string Mime;

  friend bool operator==(const WebEntry&, const WebEntry&) = default;
};

// A folder page read: its title and children.
struct FolderPage {
  std::string Title;
  std::vector<WebEntry> Entries;
};

// The Item of a folder-page child: the four fields, size unknown.
Item itemFromEntry(WebEntry e);

// The embedded folder view: anchors to Drive items, named by their text; the
// page must have a title, and a page without entries must still have the
// "flip-entries" container to count as an empty folder. pageURL (may be
// empty) resolves relative links. The page is read token by token with no
// tree, so how deeply it nests costs nothing.
Result<FolderPage> parseEmbeddedFolderView(std::string_view body, std::string_view pageURL);

// The same, read as the page arrives: Feed its pieces in order, then Finish
// once. Only the entries are kept, never the page.
class EmbeddedViewReader {
 public:
  explicit EmbeddedViewReader(std::string_view pageURL);
  ~EmbeddedViewReader();
  EmbeddedViewReader(const EmbeddedViewReader&) = delete;
  EmbeddedViewReader& operator=(const EmbeddedViewReader&) = delete;
  // The page's declared length, when known: room for its entries is made
  // once instead of growing (and moving them) as they come.
  void Expect(size_t bytes);
  void Feed(std::string_view piece);
  Result<FolderPage> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The full folder page: the "_DRIVE_ivd" JavaScript string holds the children
// as a JSON array.
Result<FolderPage> parseFolderPage(std::string_view body);

// What a link on a Drive page points to (ID, resource key, MIME type; no
// name), if it is a Drive item. base (may be empty) resolves relative links.
std::optional<WebEntry> classifyHref(std::string_view href, std::string_view base);
// The same against a base already parsed (null: none), for pages of many links.
std::optional<WebEntry> classifyHrefAt(std::string_view href, const URL* base);

// The page's title: Open Graph title, else <title> without Google's endings;
// empty for Google's generic titles.
std::string pageTitle(std::string_view body);

// Decodes the body of a JavaScript string literal into UTF-8.
Result<std::string> jsUnescape(std::string_view text);

// A \u escape: the text after "\u" -> its value and how many characters it used.
struct JSUnicode {
  uint32_t value;
  size_t used;
};
Result<JSUnicode> readJSUnicode(std::string_view text);

// True when the URL is Google's sign-in page (its host, or "ServiceLogin" in
// its path). False for an empty or unparsable URL.
bool isSignInURL(std::string_view url);

// The outcome of a page fetch: sign-in page -> not shared; 200 -> fine;
// anything else -> statusErr.
Status checkPageResponse(int status, std::string_view finalURL);

// Docs web host path word for a Google document type ("document",
// "spreadsheets", "presentation", "drawings").
std::string docsKindForMime(std::string_view mime);

// The item a view page shows for link, from the URL it finally landed on and
// the page body: its type from that URL (or the link), its name from the
// page title (or the ID, marked to be named by the download).
Item itemFromViewPage(const Link& link, std::string_view finalURL, std::string_view body);

// The unreadable-folder error of both folder parsers.
Error errFolderUnreadable();

}  // namespace solvane::gdrive
