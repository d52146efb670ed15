// Usage events and the queue file "events.json".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cloud/codec.h"

namespace solvane::cloud {

// One usage event. Props is a JSON object, or null when there are none; its
// keys are written in sorted order.
struct Event {
  std::string Type;
  codec::SysTime TS{};
  nlohmann::json Props;
};

// Who is sending: asked for at every non-essential Track and every request.
struct Identity {
  std::string InstallID;
  std::string Version;
  std::string OS;
  std::string Source;
  bool Stats = false;
};

// Event types queued whatever the Stats flag says and never dropped by trimming.
bool Essential(std::string_view type);

// One event's JSON text ("props" left out when there are none).
Result<std::string> EncodeEvent(const Event& e);
// The queue file's form: a compact array, oldest first.
Result<std::string> EncodeEvents(const std::vector<Event>& events);
// Reads a queue file's bytes; anything but a well-formed array of events is an error.
Result<std::vector<Event>> DecodeEvents(std::string_view text);

}  // namespace solvane::cloud
