// The install record: values under the key "Software\Solvane Tech\Solvane
// Downloader" that say this computer has an installed copy. Written only by
// the install report run; the application itself only reads it.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "platform/registry.h"

namespace solvane::install {

inline constexpr const char* kKey = "Software\\Solvane Tech\\Solvane Downloader";

struct Record {
  std::string InstallID;
  std::string Version;
  std::string InstallDir;
  bool PingSent = false;  // true exactly when "PingSent" holds the number 1
  bool PerUser = false;   // found under the current user's root; never stored

  bool operator==(const Record&) const = default;
};

// The record of the current user, else the machine's, else an empty record.
// A record counts only when its InstallID is not empty. Never fails.
Record Read();

// The record under one root, and whether its "InstallId" is non-empty. Values
// that are missing or of another type read as empty or 0 without affecting the
// others. PerUser is left false.
std::pair<Record, bool> read(platform::RegistryRoot root);

// Writes InstallID, Version, InstallDir (strings) and PingSent (a 32-bit 0 or
// 1) under the current user's root. Stops at the first failure; text with a
// NUL character is refused at that value.
Status Write(const Record& record);

}  // namespace solvane::install
