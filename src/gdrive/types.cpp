/*
 * Sorts Drive items by MIME type and turns scan progress into JSON.
 */
#include "gdrive/types.h"

#include <nlohmann/json.hpp>

namespace solvane::gdrive {

bool Item::IsFolder() const { return MimeType == kFolderMime; }

bool Item::IsGoogleNative() const {
  // Folders carry the Google apps prefix too, so they are excluded by name.
  return MimeType.starts_with(kGoogleAppsPrefix) && MimeType != kFolderMime;
}

void to_json(nlohmann::json& j, const ScanProgress& p) {
  j = nlohmann::json{{"folders", p.Folders}, {"files", p.Files}, {"current", p.Current}};
}

}  // namespace solvane::gdrive
