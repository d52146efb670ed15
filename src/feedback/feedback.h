// Messages to the support relay: install reports and support requests, sent
// as {"token": ..., "event": ...}; the relay forwards them to the maker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/codec.h"

namespace solvane::feedback {

// Send of a build without a relay address. Callers recognise it and don't log it.
inline constexpr ErrorTag kRelayNotConfigured{"relay not configured"};
// The relay refused the message for good (a 4xx other than 408 or 429, or an
// answer of "ok": false): sending it again can't help.
inline constexpr ErrorTag kRelayRefused{"relay refused the message"};

// One relay message; the last seven fields are left out of the JSON when empty.
struct Event {
  std::string Type;
  std::string InstallID;
  std::string AppVersion;
  std::string OS;
  std::string Time;
  std::string Source;
  std::string PrevVersion;
  std::string Name;
  std::string Email;
  std::string Topic;
  std::string Message;
  std::string Details;
};

// Where the relay is. The built-in form comes from the build configuration;
// tests pass their own, with the loopback seam.
struct RelayConfig {
  std::string url;
  std::string token;
  std::vector<std::string> connectTo;
  std::string caFile;
};
RelayConfig BuiltInRelay();

// 32 lower-case hex digits from 16 bytes of the system's secure random source.
std::string NewID();

// An event with those fields, OS from OSVersion and the local time now.
Event NewEvent(std::string_view type, std::string_view installId, std::string_view appVersion);

// One relay request (25 s overall, redirects followed). None only when the
// relay answered 200 with "ok" true; otherwise "relay not configured", the
// transport's error, or "relay answered <status>: <its error text, or the
// first 120 bytes of its answer>".
Status Send(const Context& ctx, const Event& event);
Status Send(const Context& ctx, const Event& event, const RelayConfig& relay);

// The JSON forms: one event, and the outbox file (a compact array).
cloud::codec::Json EventJSON(const Event& e);
Result<std::string> EncodeEvents(const std::vector<Event>& events);
// Anything but a well-formed array of events is an error.
Result<std::vector<Event>> DecodeEvents(std::string_view text);

}  // namespace solvane::feedback
