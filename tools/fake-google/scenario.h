// The declarative world the fake Google serves: a tree of Drive items with
// deterministic contents, API keys, and faults per item or for the whole
// server. Loaded from JSON (tools/fake-google/scenarios/*.json) or built in code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace solvane::fakegoogle {

inline constexpr std::string_view kFolderMime = "application/vnd.google-apps.folder";
inline constexpr std::string_view kDocumentMime = "application/vnd.google-apps.document";
inline constexpr std::string_view kSpreadsheetMime = "application/vnd.google-apps.spreadsheet";
inline constexpr std::string_view kPresentationMime = "application/vnd.google-apps.presentation";
inline constexpr std::string_view kDrawingMime = "application/vnd.google-apps.drawing";
inline constexpr std::string_view kFormMime = "application/vnd.google-apps.form";
inline constexpr std::string_view kShortcutMime = "application/vnd.google-apps.shortcut";
inline constexpr std::string_view kGooglePrefix = "application/vnd.google-apps.";

// How a stored file's download is guarded on the user-content host.
enum class Confirm {
  kNone,         // served at once
  kForm,         // the "download-form" page with hidden id/export/confirm/uuid inputs
  kLegacy,       // the older page with a "/uc?export=download&amp;confirm=XXXX&amp;id=..." link
  kDownloadUrl,  // a page whose script holds "downloadUrl":"..."
};

// State of an API key as the API host judges it.
enum class KeyState { kValid, kInvalid, kBlocked, kReferrerBlocked, kIpBlocked, kDisabled };

// Fault switches. The same record serves one item or the whole server; the
// server's apply to every request, an item's to requests about that item.
// Byte positions are positions in the file (not in one response body).
struct Faults {
  int latencyMs = 0;  // added before answering

  // The first failCount matching requests answer failStatus (429, 5xx, or 403
  // as a rate limit). failOn names request kinds or groups (see docs); empty
  // means "download" for an item and "all" for the server.
  int failCount = 0;
  int failStatus = 503;
  std::vector<std::string> failOn;

  int64_t stallAt = -1;  // body stops after this file position...
  int stallTimes = 1;    // ...for this many responses (-1: always)
  int stallMs = 0;       // for this long; 0: until the server stops

  int64_t dropAt = -1;  // connection closed at this file position...
  int dropTimes = 1;    // ...for this many responses (-1: always)

  int64_t dropRangedAfter = -1;  // connection closed after this many bytes of a 206 body...
  int dropRangedTimes = 1;       // ...for this many ranged responses (-1: always)

  int64_t rateLimit = 0;  // bytes per second each download body is sent at, at most; 0: no cap

  // A download of the file that starts while this many of its bodies are
  // being sent answers maxConnectionsStatus instead (429, 5xx, or 403 as a
  // rate limit); 0: no limit.
  int maxConnections = 0;
  int maxConnectionsStatus = 429;

  bool ignoreRange = false;        // Range ignored: 200 with the whole body...
  int ignoreRangeTimes = -1;       // ...for this many ranged requests (-1: always)
  bool wrongContentRange = false;  // 206 whose Content-Range names another start
  bool gzip = false;               // body gzip-encoded, chunked, no length

  bool quota = false;            // download quota used up (API error and web page)
  bool quotaOnRange = false;     // the same answer, only to download requests with a Range header
  bool signIn = false;           // web downloads and exports redirect to the sign-in page
  bool abusive = false;          // flagged as harmful
  bool notDownloadable = false;  // API refuses alt=media
  bool exportTooLarge = false;   // API export refused as too large

  std::optional<Confirm> confirm;  // unset: by the scenario's size threshold
  bool cookie = false;             // the confirmation also needs the cookie its page set

  bool embeddedNoTitle = false;       // embedded folder view without a title (page changed)
  bool embeddedSplit = false;         // embedded view: icon and name in separate anchors
  bool embeddedInterstitial = false;  // embedded view: a titled consent page instead of the listing
  bool viewNoTitle = false;           // view/editor page titled just "Google Drive"

  bool repeatPageToken = false;  // files.list of a folder hands out its first token again and again

  // The file is replaced on Drive after every changeAfter download requests
  // of it (-1: never), changeTimes times at most (-1: without end): later
  // answers and listings give the next version (VersionOf), with other
  // bytes, a later modification time and changeGrow more bytes (0: the same
  // size).
  int changeAfter = -1;
  int changeTimes = 1;
  int64_t changeGrow = 0;
  // Downloads carry neither ETag nor Last-Modified (a version can't be named).
  bool noValidators = false;
};

struct Item {
  std::string id;
  std::string name;
  std::string mimeType;
  std::string parent;  // empty for roots
  std::string resourceKey;
  std::string modified;               // RFC 3339
  int64_t size = 0;                   // stored files only
  uint64_t seed = 0;                  // content generator seed (0: derived from the ID)
  std::optional<std::string> text;    // literal content instead of generated bytes
  std::string md5;                    // explicit md5Checksum; empty: computed from the content
  bool shared = true;                 // "Anyone with the link"
  bool trashed = false;               // left out of listings that ask for trashed = false
  bool missing = false;               // listed in its folder but gone when fetched
  std::string target;                 // shortcut target ID
  std::vector<std::string> children;  // IDs in listing order
  // Export bodies by MIME type; documents without an entry get a generated body.
  std::map<std::string, std::string> exports;
  Faults faults;

  [[nodiscard]] bool IsFolder() const { return mimeType == kFolderMime; }
  [[nodiscard]] bool IsGoogleNative() const;
  [[nodiscard]] bool IsStoredFile() const { return !IsFolder() && !IsGoogleNative(); }
  [[nodiscard]] uint64_t EffectiveSeed() const;
};

struct Scenario {
  std::string name;
  std::map<std::string, KeyState> apiKeys;
  int64_t confirmThreshold = 100LL * 1024 * 1024;  // stored files this large need the form
  std::string defaultModified = "2024-03-14T09:26:53.000Z";
  Faults server;
  std::vector<std::string> roots;  // items at the top (shared directly)
  std::unordered_map<std::string, Item> items;

  // Parses the JSON form (see docs/fake-google.md).
  static Result<Scenario> FromJson(const nlohmann::json& j);
  static Result<Scenario> Load(const std::string& path);
  // A scenario file shipped in tools/fake-google/scenarios, by name ("basic").
  static Result<Scenario> Builtin(std::string_view name);

  // Builders for scenarios made in code. parent "" adds a root. Items whose
  // MIME type is empty get one from their name. Returns the stored item.
  Item& Add(Item item);
  Item& AddFolder(const std::string& parent, const std::string& id, const std::string& itemName);
  Item& AddFile(const std::string& parent, const std::string& id, const std::string& name, int64_t size);
  Item& AddDoc(const std::string& parent, const std::string& id, const std::string& name,
               std::string_view mime);

  [[nodiscard]] const Item* Find(std::string_view id) const;
  Item* Find(std::string_view id);
  // The confirmation style a download of this item meets.
  [[nodiscard]] Confirm ConfirmFor(const Item& item) const;
};

// Version n of a stored file (0: the item as it is): what the file is after
// n replacements by its change fault.
Item VersionOf(const Item& item, int n);

// Directory holding the shipped scenario files.
std::string ScenarioDir();

// Deterministic content: the same item always yields the same bytes, and any
// range can be produced without the bytes before it.
int64_t ContentSize(const Item& item);
void FillContent(const Item& item, int64_t offset, char* out, size_t n);
std::string ContentBytes(const Item& item, int64_t offset = 0, int64_t length = -1);
std::string ContentSha256(const Item& item);  // lower-case hex
std::string ContentMd5(const Item& item);     // lower-case hex

// Export formats a Google document offers, and the body of one export.
std::vector<std::string> ExportMimes(std::string_view googleMime);
std::optional<std::string> ExportBody(const Item& item, std::string_view mime);
// Format word of the Docs web export URL for an export MIME type ("pdf", "docx"...).
std::string FormatForMime(std::string_view mime);
std::string MimeForFormat(std::string_view googleMime, std::string_view format);
// Editor word of a Docs web path for a Google MIME type ("document", "spreadsheets"...).
std::string DocsWordFor(std::string_view googleMime);
// A MIME type guessed from a file name's extension.
std::string MimeFromName(std::string_view name);

std::string HexOf(const unsigned char* data, size_t n);

}  // namespace solvane::fakegoogle
