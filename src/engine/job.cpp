#include "engine/job.h"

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
  if (!u.Err.empty()) j["e"] = u.Err;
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
  if (t.Updates.empty()) {
    j["updates"] = nullptr;
  } else {
    j["updates"] = t.Updates;
  }
  j["dir"] = t.Dir;
}

nlohmann::ordered_json PayloadJSON(const Event& e) {
  return std::visit([](const auto& p) { return nlohmann::ordered_json(p); }, e.Payload);
}

}  // namespace solvane::engine
