/*
 * Turns the text of the check endpoint's answer into a CheckResult and writes the update and
 * announcement records back as JSON. Client::Check sends the request, reads a bounded body and
 * hands it to DecodeCheckResult, which takes the offer first and then the announcements; the first
 * value of a wrong type fails the whole answer. Decoding doesn't judge signature or expiry, so an
 * offer from here still has to pass Update::Verify. The writers fill ordered objects, so the order
 * of the assignments is the order of the keys in the output.
 */
#include "cloud/check.h"

#include <fmt/format.h>

#include "base/url.h"
#include "cloud/client.h"

namespace solvane::cloud {
namespace {

using codec::Json;

// Fields that are absent or null keep the defaults of Update: an offer without "mandatory" reads
// as false, one without "size" as 0.
Result<cloud::Update> DecodeUpdate(const Json& j) {
  cloud::Update u;
  if (!j.is_object()) return Fail(Error("json: cannot read \"update\": not an object"));
  SOLVANE_TRY(codec::ReadString(j, "version", u.Version));
  SOLVANE_TRY(codec::ReadString(j, "notes", u.Notes));
  SOLVANE_TRY(codec::ReadBool(j, "mandatory", u.Mandatory));
  SOLVANE_TRY(codec::ReadString(j, "url", u.URL));
  SOLVANE_TRY(codec::ReadInt64(j, "size", u.Size));
  SOLVANE_TRY(codec::ReadString(j, "sha256", u.SHA256));
  SOLVANE_TRY(codec::ReadString(j, "signature", u.Signature));
  SOLVANE_TRY(codec::ReadString(j, "publishedAt", u.PublishedAt));
  SOLVANE_TRY(codec::ReadString(j, "expiresAt", u.ExpiresAt));
  return u;
}

// A null entry decodes to a default announcement (ID 0, empty texts), which DecodeCheckResult adds
// to the list like the others.
Result<Announcement> DecodeAnnouncement(const Json& j) {
  Announcement a;
  if (j.is_null()) return a;
  if (!j.is_object()) return Fail(Error("json: cannot read an announcement: not an object"));
  SOLVANE_TRY(codec::ReadInt64(j, "id", a.ID));
  SOLVANE_TRY(codec::ReadString(j, "title", a.Title));
  SOLVANE_TRY(codec::ReadString(j, "body", a.Body));
  SOLVANE_TRY(codec::ReadString(j, "level", a.Level));
  SOLVANE_TRY(codec::ReadString(j, "ctaLabel", a.CTALabel));
  SOLVANE_TRY(codec::ReadString(j, "ctaUrl", a.CTAURL));
  SOLVANE_TRY(codec::ReadBool(j, "dismissible", a.Dismissible));
  SOLVANE_TRY(codec::ReadString(j, "startsAt", a.StartsAt));
  return a;
}

// Shared by the Announcement and Notice writers, so a notice carries these keys at its top level,
// not in a nested object.
void PutAnnouncement(Json& j, const Announcement& a) {
  j["id"] = a.ID;
  j["title"] = a.Title;
  j["body"] = a.Body;
  j["level"] = a.Level;
  j["ctaLabel"] = a.CTALabel;
  j["ctaUrl"] = a.CTAURL;
  j["dismissible"] = a.Dismissible;
  j["startsAt"] = a.StartsAt;
}

}  // namespace

Result<CheckResult> DecodeCheckResult(std::string_view text) {
  auto doc = codec::ParseJSON(text);
  if (!doc) return Fail(doc.error());
  CheckResult r;
  if (doc->is_null()) return r;
  if (!doc->is_object()) return Fail(Error("json: the answer is not an object"));
  if (const Json* u = codec::Field(*doc, "update"); u != nullptr && !u->is_null()) {
    auto update = DecodeUpdate(*u);
    if (!update) return Fail(update.error());
    // The offer is decoded in full before this test, so a wrong type in it is an error even when
    // the version is empty.
    if (!update->Version.empty()) r.Update = std::move(*update);
  }
  if (const Json* list = codec::Field(*doc, "announcements"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Fail(Error("json: cannot read \"announcements\": not a list"));
    for (const Json& item : *list) {
      auto a = DecodeAnnouncement(item);
      if (!a) return Fail(a.error());
      r.Announcements.push_back(std::move(*a));
    }
  }
  return r;
}

Json ToJSON(const cloud::Update& u) {
  Json j = Json::object();
  j["version"] = u.Version;
  j["notes"] = u.Notes;
  j["mandatory"] = u.Mandatory;
  j["url"] = u.URL;
  j["size"] = u.Size;
  j["sha256"] = u.SHA256;
  j["signature"] = u.Signature;
  j["publishedAt"] = u.PublishedAt;
  // Left out when empty; DecodeUpdate reads the missing key back as an empty string.
  if (!u.ExpiresAt.empty()) j["expiresAt"] = u.ExpiresAt;
  return j;
}

Json ToJSON(const Announcement& a) {
  Json j = Json::object();
  PutAnnouncement(j, a);
  return j;
}

Json ToJSON(const CheckResult& r) {
  Json j = Json::object();
  // Without an offer the key is still written, as null, which DecodeCheckResult reads as none.
  j["update"] = r.Update ? ToJSON(*r.Update) : Json(nullptr);
  Json list = Json::array();
  for (const auto& a : r.Announcements) list.push_back(ToJSON(a));
  j["announcements"] = std::move(list);
  return j;
}

Json ToJSON(const Notice& n) {
  Json j = Json::object();
  PutAnnouncement(j, n.announcement);
  j["seen"] = n.Seen;
  j["dismissed"] = n.Dismissed;
  return j;
}

Json ToJSON(const UpdateInfo& info) {
  Json j = Json::object();
  j["state"] = info.State;
  j["current"] = info.Current;
  j["version"] = info.Version;
  j["notes"] = info.Notes;
  j["mandatory"] = info.Mandatory;
  j["size"] = info.Size;
  j["progress"] = info.Progress;
  j["error"] = info.Error;
  j["canInstall"] = info.CanInstall;
  j["checked"] = info.Checked;
  return j;
}

Result<CheckResult> Client::Check(const Context& ctx) const {
  if (!Configured()) return Fail(kNotConfigured);
  // One snapshot, so the install ID and the version in the query come from the same call.
  const Identity id = ident_();
  // Keys in sorted order, values form-encoded.
  const std::string query = fmt::format("channel=stable&installId={}&version={}", QueryEscape(id.InstallID),
                                        QueryEscape(id.Version));
  auto resp = doRequest(ctx, "GET", "/api/v1/check?" + query, std::nullopt);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    // The answer is dropped unread; only its status goes into the error.
    resp->body.Close();
    return Fail(Error(fmt::format("update check failed (HTTP {})", resp->status)));
  }
  auto body = resp->body.ReadAll(kMaxCheckAnswer);
  if (!body) return Fail(body.error());
  auto result = DecodeCheckResult(*body);
  if (!result) return Fail(result.error().Wrap("update check"));
  return result;
}

}  // namespace solvane::cloud
