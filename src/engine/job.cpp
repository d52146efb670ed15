/*
 * Turns the engine's states, counts and ticks into JSON in two ways that have to agree byte for
 * byte. The to_json overloads build an ordered tree, and PayloadJSON picks the one for the event's
 * payload. The AppendJSON overloads write the same keys in the same order straight into a string,
 * and PayloadText starts them. Both ways take their status words from the String functions, so a
 * key added, moved or left out on one side needs the same change on the other.
 */
#include "engine/job.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/json_text.h"

namespace solvane::engine {

std::string_view String(State s) {
  switch (s) {
    case State::Idle:
      return "idle";
    case State::Ready:
      return "ready";
    case State::Running:
      return "running";
    case State::Paused:
      return "paused";
    case State::Stopped:
      return "stopped";
    case State::Done:
      return "done";
  }
  // Reached only by a value outside the enum, such as one cast from an integer; the switch has no
  // default, so compilers can warn when a new state lacks a case.
  return "idle";
}

std::string_view String(Status s) {
  switch (s) {
    case Status::Queued:
      return "queued";
    case Status::Active:
      return "active";
    case Status::Retrying:
      return "retrying";
    case Status::Paused:
      return "paused";
    case Status::Done:
      return "done";
    case Status::Skipped:
      return "skipped";
    case Status::Failed:
      return "failed";
    case Status::Excluded:
      return "excluded";
    case Status::NA:
      return "na";
  }
  return "queued";
}

// nlohmann finds these overloads by argument type, which is why they sit in the namespace of the
// structs. ordered_json keeps insertion order, so the order of the assignments is the order of the
// keys.
void to_json(nlohmann::ordered_json& j, const Counts& c) {
  j = nlohmann::ordered_json::object();
  j["total"] = c.Total;
  j["done"] = c.Done;
  j["skipped"] = c.Skipped;
  j["failed"] = c.Failed;
  j["active"] = c.Active;
  j["queued"] = c.Queued;
  j["excluded"] = c.Excluded;
  j["na"] = c.NA;
}

void to_json(nlohmann::ordered_json& j, const FileUpdate& u) {
  j = nlohmann::ordered_json::object();
  j["i"] = u.I;
  j["st"] = String(u.St);
  j["d"] = u.Done;
  j["s"] = u.Size;
  j["sp"] = u.Speed;
  // The key is left out when there is no error, so a reader has to take a missing "e" as none.
  if (!u.Err.empty()) j["e"] = u.Err;
  // "n" and "path" appear together or not at all: Name decides for both, and a Path set without a
  // Name is dropped.
  if (u.Name) {
    j["n"] = *u.Name;
    j["path"] = u.Path.value_or("");
  }
}

void to_json(nlohmann::ordered_json& j, const Tick& t) {
  j = nlohmann::ordered_json::object();
  j["state"] = String(t.St);
  j["speed"] = t.Speed;
  j["limit"] = t.Limit;
  j["parallel"] = t.Parallel;
  j["doneBytes"] = t.DoneBytes;
  j["totalBytes"] = t.TotalBytes;
  j["unknownSize"] = t.UnknownSize;
  j["percent"] = t.Percent;
  j["eta"] = t.ETA;
  j["etaApprox"] = t.ETAApprox;
  j["elapsed"] = t.Elapsed;
  j["files"] = t.Files;
  // An empty vector would convert to [], so null has to be set by hand.
  if (t.Updates.empty()) {
    j["updates"] = nullptr;
  } else {
    j["updates"] = t.Updates;
  }
  j["dir"] = t.Dir;
}

nlohmann::ordered_json PayloadJSON(const Event& e) {
  // The parentheses matter: with braces, nlohmann may take the value as a one-element list and
  // wrap the payload in an array.
  return std::visit([](const auto& p) { return nlohmann::ordered_json(p); }, e.Payload);
}

// ---- the text forms ----
//
// Each piece below prints what nlohmann's dump followed by WriteJSON's
// HTML-safe pass prints for the same value; the engine tests compare the two
// on awkward names and numbers.

namespace {

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars can't run out of
  // room and its error code needs no check.
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
}

// The tree form prints doubles with the shortest text that reads back the
// same (its Grisu2 printer), and non-finite ones as null.
void appendDouble(std::string& out, double v) {
  // Has to come first, as nlohmann's printer accepts finite values only.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf{};
  // A whole number keeps a fraction here: 0 prints as 0.0 and 5 as 5.0, where std::to_chars would
  // give 0 and 5 and break the match with the tree form. No terminator is written, so the length
  // comes from the returned end.
  const char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), static_cast<size_t>(end - buf.data()));
}

void appendString(std::string& out, std::string_view s) { AppendJSONString(out, s); }

// `"key":` for the fixed ASCII keys of these records.
void appendKey(std::string& out, std::string_view key, bool first = false) {
  // The comma belongs to the key that follows it, so optional fields can be skipped without
  // leaving a stray one. Only the key right after an opening brace passes first = true.
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
}

}  // namespace

void AppendJSON(std::string& out, const Counts& c) {
  out.push_back('{');
  appendKey(out, "total", true);
  appendInt(out, c.Total);
  appendKey(out, "done");
  appendInt(out, c.Done);
  appendKey(out, "skipped");
  appendInt(out, c.Skipped);
  appendKey(out, "failed");
  appendInt(out, c.Failed);
  appendKey(out, "active");
  appendInt(out, c.Active);
  appendKey(out, "queued");
  appendInt(out, c.Queued);
  appendKey(out, "excluded");
  appendInt(out, c.Excluded);
  appendKey(out, "na");
  appendInt(out, c.NA);
  out.push_back('}');
}

void AppendJSON(std::string& out, const FileUpdate& u) {
  out.push_back('{');
  appendKey(out, "i", true);
  appendInt(out, u.I);
  appendKey(out, "st");
  appendString(out, String(u.St));
  appendKey(out, "d");
  appendInt(out, u.Done);
  appendKey(out, "s");
  appendInt(out, u.Size);
  appendKey(out, "sp");
  appendDouble(out, u.Speed);
  if (!u.Err.empty()) {
    appendKey(out, "e");
    appendString(out, u.Err);
  }
  if (u.Name) {
    appendKey(out, "n");
    appendString(out, *u.Name);
    appendKey(out, "path");
    // A missing path prints as "", the same as value_or("") in the tree form, but without copying
    // the string.
    appendString(out, u.Path ? std::string_view(*u.Path) : std::string_view());
  }
  out.push_back('}');
}

void AppendJSON(std::string& out, const Tick& t) {
  out.push_back('{');
  appendKey(out, "state", true);
  appendString(out, String(t.St));
  appendKey(out, "speed");
  appendDouble(out, t.Speed);
  appendKey(out, "limit");
  appendInt(out, t.Limit);
  appendKey(out, "parallel");
  appendInt(out, t.Parallel);
  appendKey(out, "doneBytes");
  appendInt(out, t.DoneBytes);
  appendKey(out, "totalBytes");
  appendInt(out, t.TotalBytes);
  appendKey(out, "unknownSize");
  appendInt(out, t.UnknownSize);
  appendKey(out, "percent");
  appendDouble(out, t.Percent);
  appendKey(out, "eta");
  appendDouble(out, t.ETA);
  appendKey(out, "etaApprox");
  out += t.ETAApprox ? "true" : "false";
  appendKey(out, "elapsed");
  appendDouble(out, t.Elapsed);
  appendKey(out, "files");
  AppendJSON(out, t.Files);
  appendKey(out, "updates");
  if (t.Updates.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < t.Updates.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJSON(out, t.Updates[i]);
    }
    out.push_back(']');
  }
  appendKey(out, "dir");
  appendString(out, t.Dir);
  out.push_back('}');
}

std::string PayloadText(const Event& e) {
  std::string out;
  // The reserve is only a guess: 1000 updates and a 20-character folder give 256 + 64000 + 20 =
  // 64276 bytes, and longer names just make the string grow.
  if (const auto* t = std::get_if<Tick>(&e.Payload)) {
    // A row is some 50 bytes with a typical name; one allocation for most ticks.
    out.reserve(256 + t->Updates.size() * 64 + t->Dir.size());
    AppendJSON(out, *t);
  } else {
    // With two alternatives, what isn't a Tick is a Counts. A third one added to the variant would
    // still compile here and throw std::bad_variant_access when run.
    AppendJSON(out, std::get<Counts>(e.Payload));
  }
  return out;
}

}  // namespace solvane::engine
