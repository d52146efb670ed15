// The application object: owns the download engine, the Drive client, the
// settings, the support outbox and the usage client for the life of the
// process, answers the page's commands and runs the background tasks. It
// knows no window toolkit; everything it needs of the window goes through
// the Shell it is given at start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell.h"
#include "app/tasks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/check.h"
#include "cloud/client.h"
#include "cloud/transport.h"
#include "engine/manager.h"
#include "feedback/diag_log.h"
#include "feedback/feedback.h"
#include "feedback/outbox.h"
#include "gdrive/client.h"
#include "settings/settings.h"

namespace solvane::app {

inline constexpr std::string_view kAppName = "Solvane Downloader";

// The question asked before a running or paused job would end.
inline constexpr const char* kCloseQuestion =
    "Downloads are still in progress.\n\nQuit anyway? Unfinished files will continue from where they "
    "stopped next time you download the same link.";

// Everything fixed when the program is built, and the seams tests use to
// reach fake servers and to shorten the background tasks' pauses.
struct Config {
  std::string version;       // the application version
  std::string termsVersion;  // the terms the user must accept
  std::string slogan;
  std::string copyright;
  cloud::ServiceConfig service;
  feedback::RelayConfig relay;
  std::string updateKey;        // base64 Ed25519 key that signs update offers
  gdrive::ClientOptions drive;  // Drive clients made by the application
  // Where the application keeps its files (events.json, outbox.json);
  // empty: <user configuration folder>/SolvaneDownloader when it is known.
  std::filesystem::path dataDir;
  // The running program's file, for the installed-copy test.
  std::function<Result<std::filesystem::path>()> executable;

  // Whether startup starts the background tasks (tests drive them by hand).
  bool startTasks = true;
  std::chrono::milliseconds firstCheckDelay{std::chrono::seconds(4)};
  std::chrono::milliseconds checkEvery{std::chrono::hours(4)};
  std::chrono::milliseconds heartbeatEvery{std::chrono::seconds(300)};
  std::chrono::milliseconds outboxEvery{std::chrono::seconds(600)};
};

// The build's configuration.
Config BuiltInConfig();

// A support request from the page's form.
struct SupportRequest {
  std::string Name;
  std::string Email;
  std::string Topic;
  std::string Message;
  bool IncludeDetails = false;
};

class App {
 public:
  explicit App(Config config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- lifecycle hooks of the shell ----
  // Stores the shell, applies the theme and starts the background tasks.
  void startup(Shell& shell);
  // startup in two steps, for a window whose start may still fail: attach
  // stores the shell and applies the theme; startTasks (once the page has
  // loaded) starts the background tasks. A start that fails in between has
  // recorded and sent nothing.
  void attach(Shell& shell);
  void startTasks();
  // True keeps the window open. Asks the close question while a job runs or
  // is paused; "Yes" stops the job. Does no other slow work: the window goes
  // first, the rest happens in shutdown.
  bool beforeClose();
  // After the window has gone (closed, or the session ends): stops a job
  // still running (partial files stay), gives keep-awake back, records the
  // session's end and writes and sends the queues, all by the deadline of
  // `until` (4 s without one). An engine whose stop overruns gets half of the
  // time left and is left stopping; the session's end is recorded anyway.
  void shutdown();
  void shutdown(const Context& until);
  // Ends the work running under the application's life: a scan, a key test,
  // a support message being sent, the background loops. For the window's
  // going, so that page calls still running return at once.
  void cancelWork();
  void onSecondInstance(const std::vector<std::string>& args, const std::string& workingDir);
  void applyTheme(const std::string& theme);

  // ---- scan and download commands ----
  Result<settings::Settings> AcceptTerms();
  Result<Json> Scan(const std::string& input);
  void CancelScan();
  Status Start(std::optional<std::vector<int>> indices);
  void Pause();
  void Resume();
  void Stop();
  Status RetryFailed();
  Status SetSpeedLimit(int64_t kb);
  Status SetParallel(int64_t n);
  // The job loaded now, as Scan answered it but with the engine's current
  // figures; null when none is loaded. A page brought back after its process
  // died shows the running job with it.
  Json GetJob();

  // ---- settings and desktop commands ----
  settings::Settings GetSettings() const;
  Result<settings::Settings> SaveSettings(const settings::Settings& incoming);
  Result<std::string> ChooseFolder();
  Result<std::string> TestAPIKey(const std::string& key);
  Status OpenDownloadFolder();
  Status OpenPath(const std::string& path);
  void RevealFile(int64_t index);
  Status OpenURL(const std::string& url);
  std::string ClipboardLink();
  // Whatever text the clipboard holds, trimmed and cut to a length a link
  // field takes (the Paste button; Scan says what is wrong with it).
  std::string ClipboardText();
  Json AppInfo() const;

  // ---- updates and news ----
  cloud::UpdateInfo GetUpdate() const;
  Result<cloud::UpdateInfo> CheckForUpdates();
  std::vector<cloud::Notice> GetNotices() const;
  void MarkNoticesSeen(const std::vector<int64_t>& ids);
  void DismissNotice(int64_t id);
  Status OpenNotice(int64_t id);
  Status InstallUpdate();

  // ---- support ----
  Result<std::string> SendSupport(const SupportRequest& request);

  // ---- internals, reachable for the tests ----
  void initIdentity();
  std::pair<cloud::UpdateInfo, std::optional<Error>> checkNow();
  void heartbeat();
  // startSession's one-time part (everything before the heartbeat loop).
  void beginSession();
  void endSession();
  // The same, sending what is queued until the deadline of `until` (5 s at most).
  void endSession(const Context& until);
  std::string diagnostics() const;
  bool installedCopy() const;
  // This copy came with the package manager (the Debian package): updates
  // are its business, and no per-user copy is offered instead.
  bool packageManagerCopy() const;
  void flushOutbox();
  void flushBeforeExit();
  void flushBeforeExit(const Context& until);
  // Waits until the short-lived background tasks (flushes, the installer
  // task) have ended; the long-lived loops are not counted.
  void waitIdle();

  engine::Manager& manager() { return *mgr_; }
  cloud::Client& usageClient() { return *cloud_; }
  feedback::Outbox& outbox() { return *outbox_; }
  const feedback::DiagLog& diag() const { return diag_; }
  const Config& config() const { return cfg_; }

  // Set by the update installer just before it quits: no close question.
  std::atomic<bool> quitting{false};

 private:
  struct UpdateState {
    std::optional<cloud::Update> offer;
    cloud::UpdateInfo info;
    std::vector<cloud::Announcement> notices;
    std::string offered;
    bool checking = false;
    // A verified installer of the offer that waited for a running job.
    std::filesystem::path installer;
  };
  struct JobStats {
    std::chrono::steady_clock::time_point started;
    int64_t bytes0 = 0;
    double elapsed0 = 0;
    int64_t limit = 0;
    int parallel = 0;
    std::map<std::string, int64_t> errors;
  };
  struct Usage {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> started;
    std::set<std::string> features;
    std::optional<JobStats> job;
    double lastSpeed = 0;
  };

  Shell* shell() const { return shell_.load(); }
  void emit(std::string_view name, std::string payload);
  Status requireSetup() const;
  // Stops the engine, waiting for it at most half of the time `until` leaves.
  void stopBefore(const Context& until);
  // Writes the live settings as they are now (not an earlier copy), one
  // writer at a time, so the file ends equal to what is in effect whatever
  // order the writers ran in. A failure is logged and reported once per run.
  Status persist();
  void onEngineEvent(const engine::Event& e);
  Status openDownloadFolder();
  // Whether this copy has anyone to send a support message to (the maker's
  // service or the relay, as built).
  bool canSendMessages() const;
  // Open with the user's programs; a failure is logged and given back with a
  // sentence for the page. `what` names the page in that sentence.
  Status openFolder(const std::filesystem::path& dir);
  Status openURL(const std::string& url, std::string_view what);
  std::shared_ptr<const gdrive::Client> newDriveClient(const std::string& key) const;

  // Updates.
  cloud::UpdateInfo freshInfoLocked() const;
  void emitUpdate();
  void emitNotices();
  bool knownNoticeLocked(int64_t id) const;
  void setUpdate(const std::function<void(cloud::UpdateInfo&)>& change);
  void updateFailed(const std::string& version, const Error& err);
  void installerTask(const Context& ctx, const cloud::Update& offer, const std::filesystem::path& ready);
  // False for an offer that doesn't verify (never offered). A verified offer
  // signed the old way loses `mandatory`.
  bool offerVerifies(std::optional<cloud::Update>& offer);
  cloud::Update::VerifyOptions verifyOptions() const;
  void checkLoop(const Context& ctx);

  // Usage tracking.
  void track(std::string_view type, nlohmann::json props = nullptr);
  void feature(const std::string& name);
  void trackScan(const std::vector<gdrive::Link>& links, const gdrive::ScanOutput* result, const Error* err,
                 std::chrono::steady_clock::duration elapsed);
  // Begins tracking a job unless one is tracked, before the engine starts it
  // (a quick run may end before the start returns); true when it began one.
  // opts: the options of a fresh start, else the engine's current ones.
  bool startJob(const engine::Options* opts);
  void abandonJob();
  void jobError(const Error& err);
  void onJobState(const engine::Tick& tick);
  void finishJob(std::string result);
  void sendSoon();
  void sessionLoop(const Context& ctx);

  // Support.
  void retryOutbox(const Context& ctx);

  const Config cfg_;
  std::atomic<Shell*> shell_{nullptr};
  // Engine event handlers running now; the destructor waits for them after
  // taking the shell away, so none can reach a manager that is going.
  std::atomic<int> handlingEvents_{0};
  feedback::DiagLog diag_;
  Usage usage_;

  // Held over each whole command that changes the settings, the job or the
  // update state, so two of them never interleave; taken before mu_, never
  // while holding it. Disk and engine work may happen under it.
  std::mutex cmdMu_;
  // One settings writer at a time (see persist).
  std::mutex saveMu_;
  std::atomic<bool> saveWarned_{false};
  std::atomic<bool> identityDone_{false};
  std::atomic<bool> tasksStarted_{false};

  mutable std::mutex mu_;
  settings::Settings settings_;                       // guarded by mu_
  std::optional<CancelFunc> scanCancel_;              // guarded by mu_
  std::shared_ptr<const gdrive::ScanOutput> loaded_;  // guarded by mu_: the job's scan
  std::string lastState_;                             // guarded by mu_
  std::string lastTitle_;                             // guarded by mu_
  UpdateState upd_;                                   // guarded by mu_

  std::unique_ptr<feedback::Outbox> outbox_;
  std::unique_ptr<cloud::Client> cloud_;
  std::string os_;  // taken once for the usage identity

  // Background work: every task runs under life_, which the destructor ends.
  Context life_ = Context::Background();
  CancelFunc endLife_;
  TaskGroup loops_;  // the loops that live as long as the application
  TaskGroup tasks_;  // short-lived senders and the installer task

  // Last: engine events reach everything above while it winds down.
  std::unique_ptr<engine::Manager> mgr_;
};

// Builds the application: settings loaded, outbox opened, usage client,
// engine and Drive client made. Nothing is started before startup.
std::unique_ptr<App> NewApp(Config config = BuiltInConfig());

// The headless install report the installer runs ("--report-install"); an
// error when the install record couldn't be written.
Status reportInstall(const Config& config = BuiltInConfig());

// The title of the window for a job state and percentage.
std::string WindowTitle(engine::State state, double percent);

// A limit in KiB/s as bytes per second, saturating instead of overflowing.
int64_t KiBToBytes(int64_t kb);

// The e-mail check of the support form.
bool ValidEmail(std::string_view email);

// The version without one trailing ".0": 1.3.0 gives 1.3, 2.0 gives 2.
std::string ShortVersion(std::string_view version);

}  // namespace solvane::app
