// The user's preferences and a few per-installation records, kept in
// "settings.json" in the "SolvaneDownloader" folder of the user configuration
// folder. The package has no state: callers own the live record and pass
// copies in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decode.h"
#include "base/error.h"
#include "base/json.h"

namespace solvane::settings {

using NoticeList = Int64List;

// Members start zero, empty and false, as a record decoded from nothing;
// Defaults() gives the defaults. Lists keep "never set" (nullopt, written as
// null) apart from "set but empty" ([]).
struct Settings {
  // Preferences the page may change.
  std::string DownloadDir;
  int64_t SpeedLimitKB = 0;  // KiB/s, 0 = no limit
  int32_t Parallel = 0;
  std::string APIKey;  // plain text in memory; protected in the file
  std::string Theme;   // "dark", "light" or "system"
  bool Overwrite = false;
  std::string DocsFormat;  // "office" or "pdf"
  bool PreventSleep = false;
  bool OpenWhenDone = false;
  int32_t Retries = 0;
  // Records of the installation, changed by the application only.
  StringList RecentLinks;  // newest first
  std::string InstallID;
  std::string ReportedID;
  std::string TermsAccepted;
  NoticeList SeenNotices;
  NoticeList DismissedNotices;
  std::string LastVersion;
  std::string PendingUpdate;

  // A repaired copy; the receiver is not changed.
  [[nodiscard]] Settings Normalize() const;
  // Puts link (trimmed) at the front of RecentLinks, at most 8 kept.
  void AddRecent(std::string_view link);
  // A copy with this record's preferences and old's installation records.
  [[nodiscard]] Settings KeepIdentity(const Settings& old) const;

  bool operator==(const Settings&) const = default;
};

inline constexpr int kMaxRecent = 8;
inline constexpr size_t kMaxNotices = 200;

// The defaults; DownloadDir is <home>/Downloads/Solvane, or "." without a home.
Settings Defaults();

// The settings file's full path; an error when the configuration folder can't
// be determined.
Result<std::filesystem::path> Path();

// The settings from the file, leniently decoded over the defaults and
// repaired. Never fails: a missing or unreadable file gives the defaults.
Settings Load();

// Writes the record (API key protected) through "settings.json.tmp" and a
// rename. Concurrent saves from threads or processes never interleave; the
// file always holds one complete record. Keys of the file that this version
// doesn't know (a newer copy's) are kept, after the known ones.
Status Save(const Settings& settings);

// list with id appended unless already present, keeping the last 200.
NoticeList AddNotice(const NoticeList& list, int64_t id);

// Load's decoding step without the disk: data decoded over base. The "apiKey"
// value is left as it stands in the file (not yet unprotected) and the record
// is not repaired.
Settings Decode(std::string_view data, Settings base);

// The file's bytes for a record whose "apiKey" already holds what is to be
// stored: key order, two-space indent, omitted and null keys, HTML-safe
// escapes, no trailing newline.
std::string Encode(const Settings& settings);

// The record as exchanged with the page: the same keys, the plain API key.
Json ToJSON(const Settings& settings);
// A record from the page, decoded over an empty record (the caller repairs it
// with Normalize). An error when the value is not an object or has a value of
// the wrong type.
Result<Settings> FromJSON(const Json& value);

}  // namespace solvane::settings
