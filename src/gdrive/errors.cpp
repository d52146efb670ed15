/*
 * Turns failed Drive answers into errors that carry a kind, and reads that kind back to decide on
 * retries. newErr attaches a DriveError detail to an Error; KindOf looks it up again and Retryable
 * judges by it. statusErr knows only the HTTP status, while apiErr first searches the reasons in
 * the JSON body and falls back to statusErr when nothing there matches. Picking a kind therefore
 * also picks the retry behaviour: ErrNetwork and ErrDrivePageChanged may be repeated, the other
 * kinds are final.
 */
#include "gdrive/errors.h"

#include <array>

#include <nlohmann/json.hpp>

namespace solvane::gdrive {

std::string_view String(ErrKind k) {
  switch (k) {
    case ErrQuotaExceeded:
      return "quota_exceeded";
    case ErrNotFound:
      return "not_found";
    case ErrNotShared:
      return "not_shared";
    case ErrNotDownloadable:
      return "not_downloadable";
    case ErrBadAPIKey:
      return "bad_api_key";
    case ErrResumeRefused:
      return "resume_refused";
    case ErrDrivePageChanged:
      return "drive_page_changed";
    // Leaves the switch for the shared return, where a number outside the enum ends up too.
    case ErrNetwork:
      break;
  }
  return "network";
}

Error newErr(ErrKind kind, int status, std::string msg) {
  // Copies msg, which the next line moves away; in the other order the detail would hold a
  // moved-from text.
  auto detail = std::make_shared<const DriveError>(kind, status, msg);
  return Error::WithDetail(std::move(detail), std::move(msg));
}

Error errNotShared(int status) {
  return newErr(ErrNotShared, status,
                std::string("Not shared publicly. Set sharing to \"Anyone with the link\"."));
}

Error errNotFound(int status) {
  return newErr(ErrNotFound, status,
                std::string("Not found. It may have been deleted, or the link is wrong."));
}

Error errQuotaExceeded(int status) {
  return newErr(ErrQuotaExceeded, status,
                std::string("Google's download limit for this file was reached (too many downloads in 24 h). "
                            "Try again later."));
}

ErrKind KindOf(const Error& e) {
  const auto* d = e.As<DriveError>();
  return d == nullptr ? ErrNetwork : d->Kind;
}

ErrKind KindOf(const Error* e) { return e == nullptr ? ErrNetwork : KindOf(*e); }

bool Retryable(const Error& e) {
  // Must come first: a cancellation without a DriveError reads as ErrNetwork below and would be
  // retried.
  if (e.Is(kCanceled)) return false;
  const ErrKind k = KindOf(e);
  return k == ErrNetwork || k == ErrDrivePageChanged;
}

// Null means no error, so there is nothing to retry, even though KindOf gives ErrNetwork for null.
bool Retryable(const Error* e) { return e != nullptr && Retryable(*e); }

Error statusErr(int status) {
  if (status == 401 || status == 403) return errNotShared(status);
  if (status == 404) return errNotFound(404);
  if (status == 416)
    return newErr(ErrResumeRefused, 416, std::string("Couldn't continue the earlier download"));
  if (status == 429) return newErr(ErrNetwork, 429, std::string("Google Drive is busy right now"));
  // Takes what the tests above left below 500, such as 400. The kind is ErrNetwork, so it is as
  // retryable as the 503 that reaches the last line.
  if (status < 500) return newErr(ErrNetwork, status, std::string("Google Drive sent an unexpected answer"));
  return newErr(ErrNetwork, status, std::string("Google Drive had a temporary problem"));
}

namespace {

struct APIErrorBody {
  std::string message;
  std::string reasons;  // status, then " reason" per errors[] and details[] entry
};

// The object test matters for entries of "errors" and "details", which may be plain strings or
// numbers; they yield "" just as a missing key does.
std::string stringMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Reads what it can of {"error": {...}}; members of the wrong type stay empty.
APIErrorBody decodeAPIError(std::string_view body) {
  APIErrorBody out;
  // A malformed or cut-off body gives a discarded value instead of an exception; apiErr then sees
  // empty fields and judges by the status alone.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto errIt = doc.find("error");
  if (errIt == doc.end() || !errIt->is_object()) return out;
  const nlohmann::json& err = *errIt;
  out.message = stringMember(err, "message");
  out.reasons = stringMember(err, "status");
  for (const char* list : {"errors", "details"}) {
    auto it = err.find(list);
    if (it == err.end() || !it->is_array()) continue;
    // Status "PERMISSION_DENIED" and one entry with reason "rateLimitExceeded" give
    // "PERMISSION_DENIED rateLimitExceeded". An entry without a reason adds just the space.
    for (const auto& entry : *it) out.reasons.append(" ").append(stringMember(entry, "reason"));
  }
  return out;
}

// Case-sensitive substring search: "rateLimitExceeded" is not found in "userRateLimitExceeded",
// whose R is a capital, so apiErr lists both.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Error apiErr(int status, std::string_view body) {
  const APIErrorBody e = decodeAPIError(body);
  const std::string_view r = e.reasons;
  // Goes before the 429 test below: a 429 with this reason must end as ErrQuotaExceeded, which is
  // final, and not as a retryable "busy".
  if (containsAny(r, {"downloadQuotaExceeded"})) return errQuotaExceeded(status);
  if (containsAny(r, {"accessNotConfigured", "SERVICE_DISABLED"})) {
    return newErr(
        ErrBadAPIKey, status,
        std::string("The Google Drive API is turned off for your API key's project. Turn it on in "
                    "Google Cloud Console \u2192 APIs & Services \u2192 Library \u2192 Google Drive API."));
  }
  if (containsAny(r, {"keyInvalid", "API_KEY_INVALID"}) ||
      e.message.find("API key not valid") != std::string::npos) {
    return newErr(ErrBadAPIKey, status, std::string(kKeyInvalidMsg));
  }
  if (containsAny(
          r, {"API_KEY_SERVICE_BLOCKED", "API_KEY_HTTP_REFERRER_BLOCKED", "API_KEY_IP_ADDRESS_BLOCKED"})) {
    return newErr(
        ErrBadAPIKey, status,
        std::string("Your API key is restricted and can't call the Drive API. Remove the restriction "
                    "or allow \"Google Drive API\" for it."));
  }
  // A 403 with "userRateLimitExceeded" becomes ErrNetwork here and is retried; left to statusErr,
  // the same 403 would be reported as not shared and given up.
  if (containsAny(r, {"RATE_LIMIT_EXCEEDED", "rateLimitExceeded", "userRateLimitExceeded"}) ||
      status == 429) {
    return newErr(ErrNetwork, status, std::string("Google Drive is busy right now"));
  }
  if (containsAny(r, {"exportSizeLimitExceeded"})) {
    return newErr(ErrNotDownloadable, status, std::string("Too large for the API to convert"));
  }
  if (containsAny(r, {"cannotDownloadAbusiveFile"})) {
    return newErr(ErrNotShared, status, std::string("Google flagged this file as possibly harmful"));
  }
  if (containsAny(r, {"fileNotDownloadable"})) {
    return newErr(ErrNotDownloadable, status, std::string("Google doesn't allow downloading this file type"));
  }
  if (status == 404 || containsAny(r, {"notFound"})) return errNotFound(status);
  // statusErr fixes 404 to 404, which cannot occur here; every other case keeps the given status.
  return statusErr(status);
}

}  // namespace solvane::gdrive
