// The update check's answer (an update offer and announcements) and the
// records the page sees: the update state and the announcements as notices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cloud/codec.h"
#include "cloud/transport.h"

namespace solvane::cloud {

// An update offer. Nothing it describes may be started before Verify passed
// and the file's size and hash were checked (Download does both).
struct Update {
  std::string Version;
  std::string Notes;
  bool Mandatory = false;
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;
  std::string Signature;
  std::string PublishedAt;
  // RFC 3339; after it the offer is refused. Covered only by the second
  // signed form, which every new offer uses.
  std::string ExpiresAt;

  // Which signed text the signature covers. The first form (offers made
  // before expiry and `mandatory` were signed) is still accepted, but such an
  // offer is never treated as mandatory: `mandatory` isn't covered there.
  enum class Form { kV1, kV2 };
  struct VerifyOptions {
    std::string publicKey;       // base64 Ed25519 key
    std::string running;         // the running version; only a newer one is accepted
    std::optional<SysTime> now;  // when expiry is judged; empty: the clock
  };
  // The form, or an error wrapping kUpdateRejected (see update.h). The first
  // overload uses the key and version built into the program.
  Result<Form> Verify() const;
  Result<Form> Verify(const VerifyOptions& options) const;

  // progress(done, total): may be empty; called on the downloading thread.
  using Progress = std::function<void(int64_t done, int64_t total)>;
  struct DownloadOptions {
    ServiceConfig transport;  // only its test seam is used
    std::string publicKey;    // base64 Ed25519 key
    std::string running;      // the running version (see VerifyOptions)
  };
  // Verifies the offer, then fetches the installer into `folder` (reusing a
  // matching file there) and returns its full path once size and hash match.
  Result<std::filesystem::path> Download(const Context& ctx, const std::filesystem::path& folder,
                                         const Progress& progress) const;
  Result<std::filesystem::path> Download(const Context& ctx, const std::filesystem::path& folder,
                                         const Progress& progress, const DownloadOptions& options) const;
};

struct Announcement {
  int64_t ID = 0;
  std::string Title;
  std::string Body;
  std::string Level;
  std::string CTALabel;
  std::string CTAURL;
  bool Dismissible = false;
  std::string StartsAt;
};

// The service's answer. An offer with an empty version counts as none.
struct CheckResult {
  std::optional<cloud::Update> Update;
  std::vector<Announcement> Announcements;
};

// An announcement as the page sees it.
struct Notice {
  Announcement announcement;
  bool Seen = false;
  bool Dismissed = false;
};

// The update state as the page shows it.
struct UpdateInfo {
  std::string State;  // "none", "available", "downloading", "installing", "failed"
  std::string Current;
  std::string Version;
  std::string Notes;
  bool Mandatory = false;
  int64_t Size = 0;
  double Progress = 0;
  std::string Error;
  bool CanInstall = false;
  std::string Checked;
};

// Decodes an answer of the check endpoint: keys matched without regard to
// letter case, unknown keys ignored, a value of the wrong type is an error.
Result<CheckResult> DecodeCheckResult(std::string_view text);

// The JSON forms, keys in field order.
codec::Json ToJSON(const Update& u);
codec::Json ToJSON(const Announcement& a);
codec::Json ToJSON(const CheckResult& r);
codec::Json ToJSON(const Notice& n);
codec::Json ToJSON(const UpdateInfo& info);

}  // namespace solvane::cloud
