/*
 * Builds relay messages, converts them to and from JSON, and posts them. The kKeys table drives
 * both directions, so writing and reading agree on the names. Send wraps an event with the relay's
 * token and sorts the outcome into delivered, refused for good, or failed for now; Outbox::Flush
 * relies on that split to drop a message or keep it.
 */
#include "feedback/feedback.h"

#include <sodium.h>

#include <chrono>

#include <fmt/format.h>

#include "base/time.h"
#include "cloud/build_config.h"
#include "feedback/os_version.h"
#include "net/client.h"

namespace solvane::feedback {
namespace {

using cloud::codec::Json;

constexpr size_t kMaxAnswer = size_t{64} * 1024;
constexpr size_t kAnswerExcerpt = 120;

struct Key {
  const char* json;
  std::string Event::*field;
};
// Order matters: EventJSON writes the first kAlwaysWritten rows even when empty, so a new optional
// field belongs after "time".
constexpr Key kKeys[] = {
    {"type", &Event::Type},
    {"installId", &Event::InstallID},
    {"appVersion", &Event::AppVersion},
    {"os", &Event::OS},
    {"time", &Event::Time},
    {"source", &Event::Source},
    {"prevVersion", &Event::PrevVersion},
    {"name", &Event::Name},
    {"email", &Event::Email},
    {"topic", &Event::Topic},
    {"message", &Event::Message},
    {"details", &Event::Details},
};
constexpr size_t kAlwaysWritten = 5;

// A null gives an event with empty fields, not an error. Otherwise the first field that ReadString
// rejects fails the whole event.
Result<Event> DecodeEvent(const Json& j) {
  Event e;
  if (j.is_null()) return e;
  if (!j.is_object()) return Fail(Error("json: a message is not an object"));
  for (const Key& k : kKeys) SOLVANE_TRY(cloud::codec::ReadString(j, k.json, e.*k.field));
  return e;
}

}  // namespace

RelayConfig BuiltInRelay() {
  return RelayConfig{std::string(cloud::build::kRelayURL), std::string(cloud::build::kRelayToken), {}, {}};
}

std::string NewID() {
  if (sodium_init() < 0) {
    // randombytes_buf still reads the system source on its own.
  }
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return cloud::codec::HexLower(bytes, sizeof bytes);
}

Event NewEvent(std::string_view type, std::string_view installId, std::string_view appVersion) {
  Event e;
  e.Type = std::string(type);
  e.InstallID = std::string(installId);
  e.AppVersion = std::string(appVersion);
  e.OS = OSVersion();
  e.Time = FormatRFC3339Local(std::chrono::system_clock::now());
  return e;
}

Json EventJSON(const Event& e) {
  Json j = Json::object();
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    const std::string& v = e.*kKeys[i].field;
    // An empty OS is still written as "os": "", while an empty Email leaves no "email" key at all.
    if (i < kAlwaysWritten || !v.empty()) j[kKeys[i].json] = v;
  }
  return j;
}

Result<std::string> EncodeEvents(const std::vector<Event>& events) {
  Json list = Json::array();
  for (const auto& e : events) list.push_back(EventJSON(e));
  return cloud::codec::WriteJSON(list);
}

Result<std::vector<Event>> DecodeEvents(std::string_view text) {
  return cloud::codec::DecodeList<Event>(text, "the outbox",
                                         [](const auto& item) { return DecodeEvent(item); });
}

Status Send(const Context& ctx, const Event& event) { return Send(ctx, event, BuiltInRelay()); }

Status Send(const Context& ctx, const Event& event, const RelayConfig& relay) {
  if (relay.url.empty()) return Fail(kRelayNotConfigured);
  Json payload = Json::object();
  payload["token"] = relay.token;
  payload["event"] = EventJSON(event);
  auto body = cloud::codec::WriteJSON(payload);
  if (!body) return Fail(body.error());

  net::Options options = net::RelayOptions();
  options.connectTo = relay.connectTo;
  options.caFile = relay.caFile;
  const net::Client http(std::move(options));
  net::Request req;
  req.method = "POST";
  req.url = relay.url;
  // The relay takes JSON as plain text (a "simple" request for browsers too).
  req.headers.Set("Content-Type", "text/plain;charset=utf-8");
  req.body = std::move(*body);
  auto resp = http.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // The body is read whatever the status, because a refusal explains itself there. Close comes
  // before the check, so a failed read releases the response too.
  auto answer = resp->body.ReadAll(kMaxAnswer);
  resp->body.Close();
  if (!answer) return Fail(answer.error());

  // Stays false unless the answer is a JSON object that says otherwise, so a status of 200 alone
  // doesn't count as delivered.
  bool ok = false;
  std::string message;
  if (auto doc = cloud::codec::ParseJSON(*answer); doc && doc->is_object()) {
    if (!cloud::codec::ReadBool(*doc, "ok", ok)) ok = false;
    if (!cloud::codec::ReadString(*doc, "error", message)) message.clear();
  }
  if (resp->status == 200 && ok) return Ok();
  if (message.empty()) message = answer->substr(0, kAnswerExcerpt);
  std::string text = fmt::format("relay answered {}: {}", resp->status, message);
  // A 403, or a 200 without "ok" true, is final. 408, 429, 3xx and 5xx are not, and the message
  // may be sent again.
  const bool refused =
      (resp->status >= 400 && resp->status < 500 && resp->status != 408 && resp->status != 429) ||
      (resp->status >= 200 && resp->status < 300);
  // Outbox::Flush looks for this tag to drop the message; the untagged error below keeps it queued
  // and ends the flush.
  if (refused) return Fail(Error(kRelayRefused).WrapAs(std::move(text)));
  return Fail(Error(std::move(text)));
}

}  // namespace solvane::feedback
