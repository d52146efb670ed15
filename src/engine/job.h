// The job's vocabulary: job states, file statuses, options and the progress
// report formats sent to the front ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace solvane::engine {

enum class State { Idle, Ready, Running, Paused, Stopped, Done };
// "idle", "ready", "running", "paused", "stopped", "done".
std::string_view String(State s);

enum class Status { Queued, Active, Retrying, Paused, Done, Skipped, Failed, Excluded, NA };
// "queued", "active", "retrying", "paused", "done", "skipped", "failed", "excluded", "na".
std::string_view String(Status s);
// A run picks up exactly the pending files.
inline bool pending(Status s) { return s == Status::Queued || s == Status::Paused; }

struct Options {
  std::string Dir;       // local root folder
  int Parallel = 0;      // files at once
  int64_t LimitBps = 0;  // all transfers together; 0 or less: no limit
  bool Overwrite = false;
  int Retries = 0;  // extra attempts after a retryable failure
  // Check finished files against the MD5 Drive lists for them (API scans only).
  bool Verify = true;
  // Sync each finished file's data before it takes its name, and the
  // folders' entries after (batched). Off for measurements and for a run
  // that asks for speed over surviving a power cut (solvane-get --no-sync).
  bool Durable = true;
  // Large files may be fetched over several connections (within Parallel).
  bool Split = true;
};

// Per-status counts of a job's files.
struct Counts {
  int64_t Total = 0;  // neither excluded nor na
  int64_t Done = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  int64_t Active = 0;  // active and retrying
  int64_t Queued = 0;  // queued, paused
  int64_t Excluded = 0;
  int64_t NA = 0;

  friend bool operator==(const Counts&, const Counts&) = default;
};

// One changed file of a tick.
struct FileUpdate {
  int I = 0;
  Status St = Status::Queued;
  int64_t Done = 0;
  int64_t Size = -1;
  double Speed = 0;
  std::string Err;
  // Only for files named by the server: the new name and its "/" path.
  std::optional<std::string> Name;
  std::optional<std::string> Path;
};

struct Tick {
  State St = State::Idle;
  double Speed = 0;
  int64_t Limit = 0;
  int Parallel = 0;
  int64_t DoneBytes = 0;
  int64_t TotalBytes = 0;
  int64_t UnknownSize = 0;
  double Percent = 0;
  double ETA = 0;
  bool ETAApprox = false;
  double Elapsed = 0;
  Counts Files;
  std::vector<FileUpdate> Updates;  // empty is sent as null
  std::string Dir;
};

// Figures for the usage statistics.
struct Summary {
  State St = State::Idle;
  Counts Files;
  double Elapsed = 0;
  int64_t Limit = 0;
  int Parallel = 0;
};

// JSON forms, keys in the order the page expects.
void to_json(nlohmann::ordered_json& j, const Counts& c);
void to_json(nlohmann::ordered_json& j, const FileUpdate& u);
void to_json(nlohmann::ordered_json& j, const Tick& t);

inline constexpr std::string_view kEventTick = "job:tick";
inline constexpr std::string_view kEventFinished = "job:finished";

// An engine event: "job:tick" carries a Tick, "job:finished" the Counts.
struct Event {
  std::string_view Name;
  std::variant<Tick, Counts> Payload;
};
// {"event": name, ...} is the caller's business; this is the payload alone.
nlohmann::ordered_json PayloadJSON(const Event& e);

// The same payload as compact text, exactly what WriteJSON(PayloadJSON(e))
// prints (HTML-safe escapes included), written straight into a string: a
// full Snapshot of a big job would otherwise build a tree of a million nodes.
std::string PayloadText(const Event& e);
void AppendJSON(std::string& out, const Tick& t);
void AppendJSON(std::string& out, const Counts& c);
void AppendJSON(std::string& out, const FileUpdate& u);

}  // namespace solvane::engine
