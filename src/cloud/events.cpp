/*
 * Turns usage events into the JSON text of the queue file and back. EncodeEvents joins the text
 * EncodeEvent gives for each event, and DecodeEvents runs DecodeEvent on each list item. One event
 * that can't be written or read fails the whole call, so callers never get a partial queue.
 */
#include "cloud/events.h"

#include <array>

#include <fmt/format.h>

namespace solvane::cloud {
namespace {

constexpr std::array<std::string_view, 7> kEssential = {
    "update", "install", "support", "first_run", "reinstall", "stats_enabled", "stats_disabled"};

// Props keep the sorted key order of the written form.
nlohmann::json Sorted(const codec::Json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      // nlohmann::json keeps object keys in a sorted map, so inserting them is what sorts them;
      // the recursion does the same for nested objects, while arrays keep their order.
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = Sorted(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : j) out.push_back(Sorted(v));
      return out;
    }
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return j.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return j.get<uint64_t>();
    case nlohmann::json::value_t::number_float:
      return j.get<double>();
    // Null ends up here, as does any kind without a case above.
    default:
      return nullptr;
  }
}

Result<Event> DecodeEvent(const codec::Json& j) {
  // A null item is accepted as an event with an empty type, a default time and no props.
  if (j.is_null()) return Event{};
  if (!j.is_object()) return Fail(Error("json: an event is not an object"));
  Event e;
  SOLVANE_TRY(codec::ReadString(j, "type", e.Type));
  if (const auto* ts = codec::Field(j, "ts"); ts != nullptr && !ts->is_null()) {
    if (!ts->is_string()) return Fail(Error("json: cannot read \"ts\": not a string"));
    auto t = ParseRFC3339(ts->get_ref<const std::string&>());
    if (!t) return Fail(t.error());
    e.TS = *t;
  }
  if (const auto* props = codec::Field(j, "props"); props != nullptr && !props->is_null()) {
    if (!props->is_object()) return Fail(Error("json: cannot read \"props\": not an object"));
    e.Props = Sorted(*props);
  }
  return e;
}

}  // namespace

bool Essential(std::string_view type) {
  for (auto t : kEssential) {
    if (t == type) return true;
  }
  return false;
}

Result<std::string> EncodeEvent(const Event& e) {
  // Written piece by piece so the props keep their sorted order.
  codec::Json head = codec::Json::object();
  head["type"] = e.Type;
  head["ts"] = FormatRFC3339NanoUTC(e.TS);
  auto text = codec::WriteJSON(head);
  if (!text) return Fail(text.error());
  // Null and empty props are both left out, so an event read with "props":{} is written back
  // without them.
  if (e.Props.is_object() && !e.Props.empty()) {
    auto props = codec::WriteJSON(e.Props);
    if (!props) return Fail(props.error());
    // For example {"type":"update"} loses its brace, then gains ,"props":{"a":1} and a new brace.
    // The head always holds two keys, so the leading comma is valid.
    text->pop_back();  // the closing brace
    *text += ",\"props\":" + *props + "}";
  }
  return text;
}

// An empty list gives "[]".
Result<std::string> EncodeEvents(const std::vector<Event>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    auto text = EncodeEvent(events[i]);
    if (!text) return Fail(text.error());
    if (i > 0) out += ',';
    out += *text;
  }
  out += ']';
  return out;
}

Result<std::vector<Event>> DecodeEvents(std::string_view text) {
  return codec::DecodeList<Event>(text, "the queue", [](const auto& item) { return DecodeEvent(item); });
}

}  // namespace solvane::cloud
