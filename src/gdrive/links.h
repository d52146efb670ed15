// Share links: pasted text -> Drive IDs, resource keys and what each link
// reveals; plus the link patterns that the page parsers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace solvane::gdrive {

// Google's hosts, compared lower-cased and without port.
inline constexpr std::string_view kDriveHost = "drive.google.com";
inline constexpr std::string_view kDocsHost = "docs.google.com";
inline constexpr std::string_view kUserContentHost = "drive.usercontent.google.com";
inline constexpr std::string_view kSignInHost = "accounts.google.com";

// What a link says about its item. The numbers are stored and compared.
enum LinkKind : int {
  LinkUnknown = 0,    // bare ID, "/open" link, "id" on a neutral path
  LinkFolder = 1,     // a folder link
  LinkFile = 2,       // a stored file
  LinkGoogleDoc = 3,  // a Docs, Sheets, Slides or Drawings editor link; Mime is set
};

struct Link {
  std::string Raw;          // the link text, trimmed
  std::string ID;           // always a valid Drive ID
  std::string ResourceKey;  // first "resourcekey" query value
  LinkKind Kind = LinkUnknown;
  std::string Mime;  // Google MIME type of a Docs web host path

  friend bool operator==(const Link&, const Link&) = default;
};

// Links of a paste: in input order, first occurrence of each ID kept, with
// the first error met. Both may be present; callers with at least one link
// go on and ignore the error.
struct ParsedLinks {
  std::vector<Link> Links;
  std::optional<Error> Err;
};

ParsedLinks ParseLinks(std::string_view text);
Result<Link> ParseLink(std::string_view text);

// MIME type for an editor word of a Docs web host path ("document", ...).
std::string mimeForDocsPath(std::string_view word);

// The shared link patterns.
bool isBareID(std::string_view s);
std::optional<std::string> matchFolderPath(std::string_view path);  // the ID
std::optional<std::string> matchFilePath(std::string_view path);    // the ID
struct DocsPath {
  std::string Word;  // editor word
  bool Published;    // "e/" link (published to the web)
  std::string ID;
};
std::optional<DocsPath> matchDocsPath(std::string_view path);

}  // namespace solvane::gdrive
