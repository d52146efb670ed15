// Records shared across the Drive package: one Drive item, one scanned node,
// export choices and scan progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace solvane::gdrive {

inline constexpr std::string_view kGoogleAppsPrefix = "application/vnd.google-apps.";
inline constexpr std::string_view kFolderMime = "application/vnd.google-apps.folder";
inline constexpr std::string_view kShortcutMime = "application/vnd.google-apps.shortcut";
inline constexpr std::string_view kFormMime = "application/vnd.google-apps.form";
inline constexpr std::string_view kDocumentMime = "application/vnd.google-apps.document";
inline constexpr std::string_view kSpreadsheetMime = "application/vnd.google-apps.spreadsheet";
inline constexpr std::string_view kPresentationMime = "application/vnd.google-apps.presentation";
inline constexpr std::string_view kDrawingMime = "application/vnd.google-apps.drawing";
inline constexpr std::string_view kOctetStreamMime = "application/octet-stream";

// One Drive file or folder as a client reports it.
struct Item {
  std::string ID;
  std::string ResourceKey;
  std::string Name;
  std::string MimeType;
  int64_t Size = -1;  // -1 when unknown (always for Google-native documents)
  std::string MD5;
  std::string Modified;  // RFC 3339 text as reported
  // Name is only a placeholder (the ID); the download response names the file.
  bool NameFromResponse = false;

  [[nodiscard]] bool IsFolder() const;
  [[nodiscard]] bool IsGoogleNative() const;
};

// How a Google-native document is fetched.
struct Export {
  std::string Mime;     // asked of the API export call
  std::string Ext;      // added to the local name, with its dot
  std::string Format;   // format word of the Docs web export URL
  std::string WebPath;  // Docs web host path word of the document type

  friend bool operator==(const Export&, const Export&) = default;
};

// "pdf" exports every document as PDF; anything else picks the Office formats.
using DocsFormat = std::string;

// One scanned item: Name is the final local name, RelPath its path below the
// download folder.
struct Node : Item {
  int Parent = -1;  // index of the parent folder's node; -1 at the top level
  int Depth = 0;
  std::string RelPath;
  // Set for documents that will be exported; points into the shared table of
  // ExportFor, so a node holds no copy of its strings.
  std::shared_ptr<const ::solvane::gdrive::Export> Export;
  std::string NoDownload;  // why the item can never be downloaded
};

// Progress of a running scan.
struct ScanProgress {
  int64_t Folders = 0;  // folders listed so far
  int64_t Files = 0;    // non-folder items found so far
  std::string Current;  // Drive name of the folder just listed

  friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

// JSON form: {"folders":..,"files":..,"current":..}.
void to_json(nlohmann::json& j, const ScanProgress& p);

}  // namespace solvane::gdrive
