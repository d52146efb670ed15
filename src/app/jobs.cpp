// The scan and download commands, the terms gate and the engine's events.
#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bridge.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "gdrive/errors.h"
#include "gdrive/links.h"
#include "power/power.h"

namespace solvane::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kProgressEvery = 120ms;
constexpr size_t kMaxPastedShown = 200;  // characters of a pasted text in the problem list
constexpr const char* kNoDrive = "Couldn't reach Google Drive. Check your internet connection and try again.";

}  // namespace

int64_t KiBToBytes(int64_t kb) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1024;
  return std::min(kb, kMax) * 1024;
}

std::string WindowTitle(engine::State state, double percent) {
  const auto whole = static_cast<int64_t>(percent);  // toward zero
  switch (state) {
    case engine::State::Paused:
      return fmt::format("Paused {}% \u00b7 {}", whole, kAppName);
    case engine::State::Running:
      return fmt::format("{}% \u00b7 {}", whole, kAppName);
    default:
      return std::string(kAppName);
  }
}

Status App::requireSetup() const {
  std::string accepted;
  {
    std::lock_guard lock(mu_);
    accepted = settings_.TermsAccepted;
  }
  if (accepted != cfg_.termsVersion) return Fail("Please finish setting up Solvane Downloader first.");
  return Ok();
}

Result<settings::Settings> App::AcceptTerms() {
  std::lock_guard command(cmdMu_);
  {
    std::lock_guard lock(mu_);
    settings_.TermsAccepted = cfg_.termsVersion;
  }
  track("setting", {{"name", "terms_accepted"}, {"value", cfg_.termsVersion}});
  // Accepted for this run even when it can't be saved (persist says so once):
  // a configuration folder that can't be written must not keep the user out.
  (void)persist();
  return GetSettings();
}

Result<Json> App::Scan(const std::string& input) {
  SOLVANE_TRY(requireSetup());
  if (mgr_->Busy()) return Fail("A download is in progress. Stop it before opening another link.");
  auto parsed = gdrive::ParseLinks(input);
  if (parsed.Links.empty()) return Fail(parsed.Err ? *parsed.Err : Error("No Google Drive link was found."));

  auto [ctx, cancel] = WithCancel(life_);
  std::optional<CancelFunc> older;
  settings::Settings copy;
  {
    std::lock_guard lock(mu_);
    older = std::exchange(scanCancel_, cancel);
    copy = settings_;
  }
  if (older) (*older)();  // the scan still running ends with "scan cancelled"
  // Every way out releases the token; scanCancel_ keeps it until the next scan.
  struct Release {
    CancelFunc fn;
    ~Release() { fn(); }
  } release{cancel};

  auto client = newDriveClient(copy.APIKey);
  const auto started = std::chrono::steady_clock::now();
  struct {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> last;
  } progress;
  auto onProgress = [this, &progress](const gdrive::ScanProgress& p) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(progress.mu);
      if (progress.last && now - *progress.last <= kProgressEvery) return;
      progress.last = now;
    }
    Json j = Json::object();
    j["folders"] = p.Folders;
    j["files"] = p.Files;
    j["current"] = p.Current;
    emit("scan:progress", WriteJSON(j));
  };

  auto res = client->Scan(ctx, parsed.Links, copy.DocsFormat, onProgress);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!res) {
    const Error& err = res.error();
    if (ctx.Done() && IsCancellation(err)) return Fail("scan cancelled");
    trackScan(parsed.Links, nullptr, &err, elapsed);
    // The pasted text may be anything of any length: the problem list keeps
    // its start only.
    const std::string_view pasted = TrimSpace(input);
    std::string shown(TruncateRunes(pasted, kMaxPastedShown));
    if (shown.size() < pasted.size()) shown += "\u2026";
    diag_.add("scanning " + shown, err);
    if (const auto* d = err.As<gdrive::DriveError>(); d != nullptr && d->Kind != gdrive::ErrNetwork) {
      return Fail(err.WrapAs(d->Msg));
    }
    return Fail(err.WrapAs(kNoDrive));
  }

  trackScan(parsed.Links, &*res, nullptr, elapsed);
  auto result = std::make_shared<gdrive::ScanOutput>(std::move(*res));
  mgr_->SetClient(client);
  SOLVANE_TRY(mgr_->Load(result));
  {
    std::lock_guard lock(mu_);
    loaded_ = result;
    settings_.AddRecent(TrimSpace(input));
  }
  (void)persist();  // a lost recent-links entry isn't worth a message of its own
  return PageJob(*result, mgr_->Snapshot());
}

Json App::GetJob() {
  {
    std::lock_guard lock(mu_);
    if (!loaded_) return nullptr;
  }
  // The engine renames and sizes nodes while it runs: read them as a copy
  // taken under its lock, not from the shared job.
  auto scan = mgr_->LoadedCopy();
  if (!scan) return nullptr;
  return PageJob(*scan, mgr_->Snapshot());
}

void App::CancelScan() {
  std::optional<CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(scanCancel_, std::nullopt);
  }
  if (cancel) (*cancel)();
}

Status App::Start(std::optional<std::vector<int>> indices) {
  std::lock_guard command(cmdMu_);
  SOLVANE_TRY(requireSetup());
  const auto s = GetSettings();
  if (auto made = MakeDirs(s.DownloadDir, 0755); !made) {
    diag_.add("download folder", made.error());
    return Fail(made.error().WrapAs(
        fmt::format("Can't save files in {}. Choose a different download folder.", s.DownloadDir)));
  }
  engine::Options opts;
  opts.Dir = s.DownloadDir;
  opts.Parallel = s.Parallel;
  opts.LimitBps = KiBToBytes(s.SpeedLimitKB);
  opts.Overwrite = s.Overwrite;
  opts.Retries = s.Retries;
  const bool began = startJob(&opts);
  if (auto st = mgr_->Start(opts, std::move(indices)); !st) {
    if (began) abandonJob();
    diag_.add("starting download", st.error());
    if (st.error().As<engine::FolderError>() != nullptr) {
      return Fail(st.error().WrapAs(
          fmt::format("Can't create folders in {}. Choose a different download folder.", s.DownloadDir)));
    }
    return Fail(st.error());
  }
  return Ok();
}

void App::Pause() {
  {
    std::lock_guard command(cmdMu_);
    mgr_->Pause();
  }
  feature("pause");
}

void App::Resume() {
  {
    std::lock_guard command(cmdMu_);
    mgr_->Resume();
  }
  feature("resume");
}

void App::Stop() {
  {
    std::lock_guard command(cmdMu_);
    mgr_->Stop();
  }
  feature("stop");
}

Status App::RetryFailed() {
  std::lock_guard command(cmdMu_);
  // Nothing failed: the engine starts nothing, so no job is tracked.
  const bool began = mgr_->summary().Files.Failed > 0 && startJob(nullptr);
  if (auto st = mgr_->RetryFailed(); !st) {
    if (began) abandonJob();
    diag_.add("retrying", st.error());
    return Fail(st.error());
  }
  feature("retry_failed");
  return Ok();
}

Status App::SetSpeedLimit(int64_t kb) {
  std::lock_guard command(cmdMu_);
  settings::Settings copy;
  {
    std::lock_guard lock(mu_);
    settings_.SpeedLimitKB = std::max<int64_t>(kb, 0);
    copy = settings_;
  }
  mgr_->SetLimit(KiBToBytes(copy.SpeedLimitKB));
  if (copy.SpeedLimitKB > 0) feature("speed_limit");
  // In effect for this run even when it can't be saved (persist says so once).
  (void)persist();
  return Ok();
}

Status App::SetParallel(int64_t n) {
  std::lock_guard command(cmdMu_);
  settings::Settings copy;
  {
    std::lock_guard lock(mu_);
    settings_.Parallel = static_cast<int32_t>(
        std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    settings_ = settings_.Normalize();
    copy = settings_;
  }
  mgr_->SetParallel(copy.Parallel);
  feature("parallel");
  (void)persist();
  return Ok();
}

void App::onEngineEvent(const engine::Event& e) {
  ++handlingEvents_;
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{handlingEvents_};
  Shell* sh = shell();
  if (sh == nullptr) return;  // the window hasn't started yet, or the application is going

  if (e.Name == engine::kEventTick) {
    const auto& tick = std::get<engine::Tick>(e.Payload);
    const std::string state(engine::String(tick.St));
    std::string previous;
    bool preventSleep = false;
    {
      std::lock_guard lock(mu_);
      previous = std::exchange(lastState_, state);
      preventSleep = settings_.PreventSleep;
    }
    {
      std::lock_guard lock(usage_.mu);
      usage_.lastSpeed = tick.Speed;
    }
    if (state != previous) {
      onJobState(tick);
      if (tick.St != engine::State::Running) {
        power::Release();
      } else if (preventSleep) {
        power::Keep();
      }
    }
    const std::string title = WindowTitle(tick.St, tick.Percent);
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      changed = title != lastTitle_;
      lastTitle_ = title;
    }
    if (changed) sh->SetTitle(title);
  } else if (e.Name == engine::kEventFinished) {
    bool open = false;
    {
      std::lock_guard lock(mu_);
      open = settings_.OpenWhenDone;
    }
    if (open) (void)openDownloadFolder();  // a failure is in the diagnostics
  }
  sh->Emit(e.Name, engine::PayloadText(e));
}

}  // namespace solvane::app
