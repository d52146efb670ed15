// Share links: pasted text -> Drive IDs, resource keys and what each link
// reveals; plus the URL handling and link patterns that the page parsers share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// Query parameters: key -> values in order of appearance.
class QueryValues {
 public:
  [[nodiscard]] std::string Get(const std::string& key) const;  // first value or ""
  void Set(const std::string& key, std::string value);
  void Add(const std::string& key, std::string value);
  [[nodiscard]] bool Has(const std::string& key) const;
  // Standard form encoding with keys in sorted order.
  [[nodiscard]] std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Parses a raw query; malformed pairs are left out.
QueryValues parseQuery(std::string_view raw);
// Form encoding of one component: space -> "+", everything but [A-Za-z0-9-_.~] escaped.
std::string queryEscape(std::string_view s);
// Undoes %XX escapes (and "+" -> space when plusIsSpace); bad escapes are an error.
Result<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// A URL or URL reference, parsed strictly (RFC 3986 syntax; bad escapes,
// control characters and bad ports are errors).
struct WebURL {
  std::string Scheme;  // lower-cased; empty in a relative reference
  std::string User;    // userinfo as written
  bool HasUser = false;
  std::string Host;  // host with port, as written
  bool HasAuthority = false;
  std::string Path;     // decoded
  std::string RawPath;  // as written (escaped)
  std::string RawQuery;
  bool ForceQuery = false;  // "?" with nothing after it
  std::string RawFragment;
  bool HasFragment = false;
  std::string Opaque;  // "scheme:opaque" forms such as mailto:

  // Host without port or IPv6 brackets, as written.
  [[nodiscard]] std::string Hostname() const;
  [[nodiscard]] QueryValues Query() const { return parseQuery(RawQuery); }
  [[nodiscard]] std::string String() const;
};

Result<WebURL> parseURL(std::string_view raw);
// ref resolved against base (RFC 3986 section 5).
WebURL resolveURL(const WebURL& base, const WebURL& ref);

}  // namespace solvane::gdrive
