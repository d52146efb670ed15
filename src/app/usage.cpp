// Usage tracking: the session, heartbeats, features, scans and jobs. No report
// carries a link, a name, a path or file contents.
#include <algorithm>
#include <filesystem>

#include "app/app.h"
#include "cloud/update.h"
#include "engine/errors.h"
#include "gdrive/errors.h"

namespace solvane::app {

using namespace std::chrono_literals;

// A copy without the service has nobody to send events to: none are queued.
void App::track(std::string_view type, nlohmann::json props) {
  // Without this check, events would pile up in a queue that no flush could empty.
  if (!cloud_->Configured()) return;
  cloud_->Track(type, std::move(props));
}

bool App::canSendMessages() const { return cloud_->Configured() || !cfg_.relay.url.empty(); }

// Flushes the queue on a background task tied to life_, so the caller never waits on the network.
// Each attempt gets at most 120 seconds, and an empty queue starts no task.
void App::sendSoon() {
  if (cloud_->Len() == 0) return;
  tasks_.Go(life_, [this](const Context& life) {
    auto [ctx, cancel] = WithTimeout(life, 120s);
    const Status st = cloud_->Flush(ctx);
    if (!st && !st.error().Is(cloud::kNotConfigured)) diag_.add("sending usage stats", st.error());
  });
}

void App::feature(const std::string& name) {
  bool added = false;
  {
    std::lock_guard lock(usage_.mu);
    // insert().second is true only for a name not seen before, so a feature is reported once
    // however often it is used. track() runs after the lock is released.
    added = usage_.features.insert(name).second;
  }
  if (added) track("feature", {{"name", name}});
}

// Runs until ctx ends: Sleep then returns an error, which reads as false and leaves the loop. The
// first heartbeat comes one full interval after the session start.
void App::sessionLoop(const Context& ctx) {
  initIdentity();
  loops_.Go(life_, [this](const Context& c) { checkLoop(c); });
  beginSession();
  while (ctx.Sleep(cfg_.heartbeatEvery)) heartbeat();
}

void App::beginSession() {
  {
    std::lock_guard lock(usage_.mu);
    usage_.started = std::chrono::steady_clock::now();
  }
  // Chosen under mu_ but sent after it is released, once the cleared settings have been saved.
  std::optional<std::pair<std::string, nlohmann::json>> followUp;
  bool needSave = false;
  // Only the copy that installs updates started the one pending: another
  // copy sharing the settings (the package manager's, a portable one) that
  // starts meanwhile leaves it for that copy to report.
  const bool updatesItself = installedCopy();
  {
    std::lock_guard lock(mu_);
    const std::string pending = updatesItself ? settings_.PendingUpdate : std::string();
    // With "1.5.0" pending, a copy running 1.5.0 reports update_installed, while one still running
    // 1.4.0 reports update_failed. LastVersion must be read here, before it is overwritten below.
    if (!pending.empty() && pending == cfg_.version) {
      followUp = {{"update_installed", {{"version", cfg_.version}, {"from", settings_.LastVersion}}}};
    } else if (!pending.empty()) {
      followUp = {{"update_failed", {{"version", pending}, {"error", "not_installed"}}}};
    }
    // Worked out before the two assignments below, which would hide the difference. An unchanged
    // version with nothing pending skips the write.
    needSave = !pending.empty() || settings_.LastVersion != cfg_.version;
    if (updatesItself) settings_.PendingUpdate.clear();
    settings_.LastVersion = cfg_.version;
  }
  if (needSave) (void)persist();
  if (followUp) {
    track(followUp->first, followUp->second);
    if (followUp->first == "update_installed") {
      std::error_code ec;
      // The error_code overload keeps a failed deletion from throwing and ending the session
      // start.
      std::filesystem::remove_all(cloud::updatesDir(), ec);
    }
  }
  track("session_start");
  sendSoon();
}

// The two locks are taken one after the other, never nested. A speed is sent only while running or
// paused; otherwise bps stays 0, even if lastSpeed still holds an old figure.
void App::heartbeat() {
  std::string state;
  {
    std::lock_guard lock(mu_);
    state = lastState_;
  }
  double speed = 0;
  {
    std::lock_guard lock(usage_.mu);
    speed = usage_.lastSpeed;
  }
  std::string reported = "idle";
  int64_t bps = 0;
  if (state == "running" || state == "paused") {
    reported = state == "running" ? "downloading" : "paused";
    bps = static_cast<int64_t>(speed);
  }
  track("heartbeat", {{"state", reported}, {"bps", bps}});
  sendSoon();
}

void App::endSession() { endSession(Context::Background()); }

// The open job is closed first, so that its event is queued ahead of session_end and can go out
// with the last flush. That flush blocks the caller for up to 5 seconds, or less when until ends
// sooner.
void App::endSession(const Context& until) {
  finishJob("stopped");
  std::optional<std::chrono::steady_clock::time_point> started;
  {
    std::lock_guard lock(usage_.mu);
    started = usage_.started;
  }
  // Empty when beginSession() never ran; a session that did not start reports no end.
  if (started) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *started);
    track("session_end", {{"durationSec", static_cast<int64_t>(secs.count())}});
  }
  auto [ctx, cancel] = WithTimeout(until, 5s);
  (void)cloud_->Flush(ctx);
}

void App::trackScan(const std::vector<gdrive::Link>& links, const gdrive::ScanOutput* result,
                    const Error* err, std::chrono::steady_clock::duration elapsed) {
  nlohmann::json kinds = nlohmann::json::object();
  for (const auto& l : links) {
    const char* kind = "other";
    switch (l.Kind) {
      case gdrive::LinkFolder:
        kind = "folder";
        break;
      case gdrive::LinkFile:
        kind = "file";
        break;
      case gdrive::LinkGoogleDoc:
        kind = "google_doc";
        break;
      default:
        break;
    }
    // Counts links per kind: two folders and one file give {"folder": 2, "file": 1}.
    kinds[kind] = kinds.value(kind, 0) + 1;
  }
  nlohmann::json props = nlohmann::json::object();
  props["ok"] = err == nullptr;
  props["links"] = links.size();
  props["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // One distinct kind is named; several, or an empty list, give "mixed". This has to read kinds
  // before the next line moves it away.
  props["kind"] = kinds.size() == 1 ? kinds.begin().key() : std::string("mixed");
  props["kinds"] = std::move(kinds);
  // An error takes precedence: the figures of a result passed along with it are not reported.
  if (err != nullptr) {
    props["errorKind"] = std::string(gdrive::String(gdrive::KindOf(*err)));
  } else if (result != nullptr) {
    int64_t files = 0;
    int64_t bytes = 0;
    bool sizesKnown = true;
    for (const auto& n : result->Nodes) {
      if (n->IsFolder()) continue;
      ++files;
      // A negative size means unknown. It is left out of the sum, so bytes is only a lower bound
      // when sizesKnown is false.
      if (n->Size >= 0) {
        bytes += n->Size;
      } else {
        sizesKnown = false;
      }
    }
    props["files"] = files;
    props["bytes"] = bytes;
    props["sizesKnown"] = sizesKnown;
    props["api"] = result->UsingAPI;
  }
  track("scan", std::move(props));
  sendSoon();
}

// Stores the manager's running totals as a baseline that finishJob() subtracts later. Returns true
// only when this call opened the job, and without opts it takes the limit and parallelism now in
// force. The manager is queried before usage_.mu is taken.
bool App::startJob(const engine::Options* opts) {
  const engine::Summary s = mgr_->summary();
  const int64_t transferred = mgr_->Transferred();
  const int64_t limit = opts != nullptr ? opts->LimitBps : s.Limit;
  const int parallel = opts != nullptr ? std::max(opts->Parallel, 1) : s.Parallel;
  std::lock_guard lock(usage_.mu);
  if (usage_.job) return false;  // a resumed or restarted job keeps its first figures
  usage_.job = JobStats{std::chrono::steady_clock::now(), transferred, s.Elapsed, limit, parallel, {}};
  return true;
}

// Drops the open job without reporting it; a later finishJob() then finds nothing to send.
void App::abandonJob() {
  std::lock_guard lock(usage_.mu);
  usage_.job.reset();
}

void App::jobError(const Error& err) {
  const std::string kind = engine::ErrorKind(err);
  std::lock_guard lock(usage_.mu);
  // Errors are tallied per kind and sent as totals when the job finishes; those arriving with no
  // job open are not counted.
  if (usage_.job) ++usage_.job->errors[kind];
}

void App::onJobState(const engine::Tick& tick) {
  {
    std::lock_guard lock(usage_.mu);
    usage_.lastSpeed = tick.Speed;
  }
  switch (tick.St) {
    case engine::State::Done:
      finishJob("done");
      break;
    case engine::State::Idle:
    case engine::State::Ready:
    case engine::State::Stopped:
      finishJob("stopped");
      break;
    // Any other state leaves the job open, so a pause does not split it in two.
    default:
      return;
  }
  // An installer that waited for the job is offered again now.
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    waiting = !upd_.installer.empty();
  }
  if (waiting) emitUpdate();
}

// Taking the job out under the lock lets just one caller report it, so a Stopped tick followed by
// endSession() yields a single event. Figures are differences from the baseline: Elapsed 160 with
// elapsed0 100 gives 60 seconds.
void App::finishJob(std::string result) {
  std::optional<JobStats> job;
  {
    std::lock_guard lock(usage_.mu);
    job = std::exchange(usage_.job, std::nullopt);
  }
  if (!job) return;
  const engine::Summary s = mgr_->summary();
  const double duration = std::max(0.0, s.Elapsed - job->elapsed0);
  const int64_t bytes = mgr_->Transferred() - job->bytes0;
  const auto& c = s.Files;
  // Three files done and one failed make "partial"; two failed with none done or skipped make
  // "failed". A "stopped" result is kept whatever the counts.
  if (result == "done" && c.Failed > 0) result = c.Done + c.Skipped > 0 ? "partial" : "failed";
  nlohmann::json props = {{"result", result},
                          {"filesDone", c.Done},
                          {"filesFailed", c.Failed},
                          {"filesSkipped", c.Skipped},
                          {"filesTotal", c.Total},
                          {"bytes", bytes},
                          {"durationSec", static_cast<int64_t>(duration)},
                          {"limitBps", job->limit},
                          {"parallel", job->parallel}};
  // Under one second the average is left out, which also avoids dividing by zero.
  if (duration >= 1) props["avgBps"] = static_cast<int64_t>(static_cast<double>(bytes) / duration);
  track("job", std::move(props));
  for (const auto& [kind, count] : job->errors) track("error", {{"kind", kind}, {"count", count}});
  sendSoon();
}

}  // namespace solvane::app
