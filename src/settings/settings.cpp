/*
 * Loads, repairs and saves the settings record as JSON, with one field table driving decoding,
 * encoding and the search for unknown keys. Load decodes the file over the defaults, unseals the
 * API key and then normalizes; Save seals a copy's key and writes it together with keys found only
 * in the old file. Save doesn't repair values, so a record from FromJSON has to go through
 * Normalize first. Decode and Encode work on the stored form of the key and never seal or unseal
 * it.
 */
#include "settings/settings.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/dirs.h"
#include "platform/protect.h"

namespace solvane::settings {

namespace {

using F = Field<Settings>;

// Key order of the file and of the page's record.
constexpr std::array<F, 18> kFields{{
    {"downloadDir", &Settings::DownloadDir},
    {"speedLimitKB", &Settings::SpeedLimitKB},
    {"parallel", &Settings::Parallel},
    {"apiKey", &Settings::APIKey},
    {"theme", &Settings::Theme},
    {"overwrite", &Settings::Overwrite},
    {"docsFormat", &Settings::DocsFormat},
    {"preventSleep", &Settings::PreventSleep},
    {"openWhenDone", &Settings::OpenWhenDone},
    {"retries", &Settings::Retries},
    {"recentLinks", &Settings::RecentLinks},
    {"installId", &Settings::InstallID},
    {"reportedId", &Settings::ReportedID},
    {"termsAccepted", &Settings::TermsAccepted, true},
    {"seenNotices", &Settings::SeenNotices, true},
    {"dismissedNotices", &Settings::DismissedNotices, true},
    {"lastVersion", &Settings::LastVersion, true},
    {"pendingUpdate", &Settings::PendingUpdate, true},
}};

// The plain key for what the file holds: protected keys are opened; anything
// that isn't one is a plain key from an older file.
std::string revealKey(const std::string& stored) {
  if (stored.empty()) return stored;
  auto sealed = FromBase64(stored);
  // A plain key can happen to be valid Base64; it then gets past this check and is returned
  // unchanged when Unprotect fails.
  if (!sealed) return stored;
  auto plain = platform::Unprotect(*sealed);
  if (!plain) return stored;
  return std::move(*plain);
}

// Far above any real settings file; keeps a stray huge file from eating memory.
constexpr std::int64_t kMaxFileBytes = 64 << 20;

// The keys of a settings file that this version doesn't know, with their
// values: a newer copy sharing the file wrote them, and finds them again.
Json unknownKeys(std::string_view text) {
  Json out = Json::object();
  auto doc = ParseForDecode(text);
  // Text that doesn't parse, or isn't an object, has nothing to carry over, so Save then writes
  // the known keys alone.
  if (!doc || !doc->is_object()) return out;
  std::vector<std::string_view> known;
  known.reserve(kFields.size());
  for (const auto& f : kFields) known.push_back(f.key);
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!decode_detail::MatchKey(it.key(), known)) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace

Settings Defaults() {
  Settings s;
  auto home = platform::HomeDir();
  s.DownloadDir = home ? (*home / "Downloads" / "Solvane").string() : std::string(".");
  s.Parallel = 3;
  s.Theme = "dark";
  s.DocsFormat = "office";
  s.PreventSleep = true;
  s.Retries = 3;
  return s;
}

Result<std::filesystem::path> Path() {
  auto config = platform::ConfigDir();
  if (!config) return Fail(config.error().Wrap("settings"));
  return *config / "SolvaneDownloader" / "settings.json";
}

// Out-of-range numbers are treated differently: Parallel is clamped to the nearest bound (0 gives
// 1, 12 gives 8), while Retries falls back to 3 (11 gives 3, and so does -1, which wraps to
// 4294967295). Zero retries is valid and stays.
Settings Settings::Normalize() const {
  Settings s = *this;
  if (TrimSpace(s.DownloadDir).empty()) s.DownloadDir = Defaults().DownloadDir;
  if (s.Parallel < 1) s.Parallel = 1;
  if (s.Parallel > 8) s.Parallel = 8;
  if (s.SpeedLimitKB < 0) s.SpeedLimitKB = 0;
  if (s.Theme != "light" && s.Theme != "system") s.Theme = "dark";
  if (s.DocsFormat != "pdf") s.DocsFormat = "office";
  if (static_cast<uint32_t>(s.Retries) > 10) s.Retries = 3;  // negatives wrap to large values
  s.APIKey = std::string(TrimSpace(s.APIKey));
  // The list is newest first, so cutting the tail drops the oldest links.
  if (s.RecentLinks && s.RecentLinks->size() > kMaxRecent) s.RecentLinks->resize(kMaxRecent);
  return s;
}

void Settings::AddRecent(std::string_view link) {
  std::string trimmed(TrimSpace(link));
  if (trimmed.empty()) return;
  // The new link goes first and its earlier copy is skipped, so adding b to [a, b, c] gives [b, a,
  // c]. With eight other links already there, the last one falls off.
  std::vector<std::string> list{trimmed};
  if (RecentLinks) {
    for (const auto& entry : *RecentLinks) {
      if (list.size() >= kMaxRecent) break;
      if (entry != trimmed) list.push_back(entry);
    }
  }
  RecentLinks = std::move(list);
}

// A new installation record must be copied here as well, or the receiver's value replaces the old
// one.
Settings Settings::KeepIdentity(const Settings& old) const {
  Settings s = *this;
  s.RecentLinks = old.RecentLinks;
  s.InstallID = old.InstallID;
  s.ReportedID = old.ReportedID;
  s.TermsAccepted = old.TermsAccepted;
  s.SeenNotices = old.SeenNotices;
  s.DismissedNotices = old.DismissedNotices;
  s.LastVersion = old.LastVersion;
  s.PendingUpdate = old.PendingUpdate;
  return s;
}

NoticeList AddNotice(const NoticeList& list, int64_t id) {
  // A known id keeps its place and isn't moved to the end.
  if (list && std::find(list->begin(), list->end(), id) != list->end()) return list;
  std::vector<int64_t> out = list.value_or(std::vector<int64_t>{});
  out.push_back(id);
  // Ids are dropped from the front, the oldest additions first: 201 entries lose exactly one.
  if (out.size() > kMaxNotices) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxNotices));
  return out;
}

Settings Decode(std::string_view data, Settings base) {
  (void)DecodeText(base, data, std::span<const F>(kFields));  // what decodes, decodes
  return base;
}

std::string Encode(const Settings& settings) {
  return WriteJSON(EncodeRecord(settings, std::span<const F>(kFields)), 2);
}

Settings Load() {
  Settings s = Defaults();
  auto path = Path();
  if (!path) return s;
  auto data = ReadFile(*path, kMaxFileBytes);
  if (!data) return s;
  s = Decode(*data, std::move(s));
  // The key is unsealed before Normalize, so the trimming there applies to the plain key and not
  // to its stored form.
  s.APIKey = revealKey(s.APIKey);
  return s.Normalize();
}

Status Save(const Settings& settings) {
  auto path = Path();
  if (!path) return Fail(path.error());
  SOLVANE_TRY(MakeDirs(path->parent_path()));
  // Sealing works on a copy, so the caller's record keeps its plain key. If Protect fails, Save
  // returns before writing and the plain key never reaches the file.
  Settings stored = settings;
  if (!stored.APIKey.empty()) {
    auto sealed = platform::Protect(stored.APIKey);
    if (!sealed) return Fail(sealed.error().Wrap("protecting the API key"));
    stored.APIKey = ToBase64(*sealed);
  }
  // Read under the file's write lock, so a save of another copy between the
  // reading and the writing can't be lost.
  const std::filesystem::path file = *path;
  // The callback holds references to locals of Save, so it must run before Save returns.
  return WriteFileAtomic(
      file,
      [&stored, &file]() -> std::string {
        Json doc = EncodeRecord(stored, std::span<const F>(kFields));
        if (auto old = ReadFile(file, kMaxFileBytes); old) {
          const Json extra = unknownKeys(*old);
          // These keys matched no known field, so they can't overwrite a value just encoded.
          for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
        }
        return WriteJSON(doc, 2);
      },
      0600);
}

Json ToJSON(const Settings& settings) { return EncodeRecord(settings, std::span<const F>(kFields)); }

Result<Settings> FromJSON(const Json& value) {
  // Starts from zeros, not Defaults(): a record without "parallel" keeps 0, which Normalize raises
  // to 1 and not to the default 3.
  Settings s;
  if (auto st = DecodeRecord(s, value, std::span<const F>(kFields)); !st) {
    return Fail(st.error().Wrap("settings"));
  }
  return s;
}

}  // namespace solvane::settings
