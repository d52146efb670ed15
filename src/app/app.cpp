// The application object's construction, lifecycle hooks and background loops.
#include "app/app.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/app_config.h"
#include "cloud/build_config.h"
#include "feedback/os_version.h"
#include "install/install.h"
#include "platform/desktop.h"
#include "platform/dirs.h"
#include "power/power.h"

namespace solvane::app {

using namespace std::chrono_literals;

namespace {

// A configured folder wins. When the user's configuration folder isn't known either, the result is
// empty, and fileIn passes that on.
std::filesystem::path dataDirOf(const Config& cfg) {
  if (!cfg.dataDir.empty()) return cfg.dataDir;
  auto dir = platform::ConfigDir();
  if (!dir) return {};
  return *dir / "SolvaneDownloader";
}

// Joining a name to an empty folder would give a relative path, and the file would land in
// whatever the current directory is.
std::filesystem::path fileIn(const std::filesystem::path& dir, const char* name) {
  return dir.empty() ? std::filesystem::path() : dir / name;
}

}  // namespace

// The match is exact, and any other value, an empty one included, gives the dark theme.
Theme ThemeFor(std::string_view setting) {
  if (setting == "light") return Theme::Light;
  if (setting == "system") return Theme::System;
  return Theme::Dark;
}

Config BuiltInConfig() {
  Config c;
  c.version = std::string(cloud::build::kAppVersion);
  c.termsVersion = std::string(cloud::build::kTermsVersion);
  c.slogan = std::string(build::kSlogan);
  c.copyright = std::string(build::kCopyright);
  c.service = cloud::BuiltInService();
  c.relay = feedback::BuiltInRelay();
  c.updateKey = std::string(cloud::build::kUpdatePublicKey);
  c.executable = platform::ExecutablePath;
  return c;
}

App::App(Config config) : cfg_(std::move(config)) {
  auto [life, end] = WithCancel(Context::Background());
  life_ = life;
  endLife_ = end;

  settings_ = settings::Load();
  const auto dir = dataDirOf(cfg_);
  outbox_ = feedback::OpenOutbox(fileIn(dir, "outbox.json"), cfg_.relay);
  outbox_->OnDropped([this](const feedback::Event& e, const Error& err) {
    diag_.add("message refused by the relay (" + e.Type + ")", err);
  });

  os_ = feedback::OSVersion();
  // Read once here and copied into the callback below, so the source stays the same for the whole
  // run.
  const std::string source = install::Read().InstallID.empty() ? "portable" : "installer";
  cloud_ = cloud::Open(
      fileIn(dir, "events.json"),
      [this, source] {
        cloud::Identity id;
        {
          // The ID is read at each call because initIdentity may set it after the client is
          // opened. Code that makes the client ask for the identity must not hold mu_, or it would
          // deadlock.
          std::lock_guard lock(mu_);
          id.InstallID = settings_.InstallID;
        }
        id.Version = cfg_.version;
        id.OS = os_;
        id.Source = source;
        id.Stats = true;  // usage statistics are always on
        return id;
      },
      cfg_.service);

  mgr_ = std::make_unique<engine::Manager>([this](const engine::Event& e) { onEngineEvent(e); });
  mgr_->OnFileError = [this](const std::string& relPath, const Error& err) {
    diag_.add("download " + relPath, err);
    jobError(err);
  };
  mgr_->SetClient(newDriveClient(settings_.APIKey));
}

App::~App() {
  // Events from here on are dropped; handlers already running finish first.
  shell_.store(nullptr);
  while (handlingEvents_.load() != 0) std::this_thread::yield();
  // The order matters. Ending life_ tells the work to finish. The loops are waited for before the
  // tasks because a loop can still start one, as retryOutbox does through flushOutbox. The manager
  // goes last because a task from stopBefore may still be using it.
  endLife_();
  loops_.Wait();
  tasks_.Wait();
  mgr_.reset();
}

std::unique_ptr<App> NewApp(Config config) { return std::make_unique<App>(std::move(config)); }

std::shared_ptr<const gdrive::Client> App::newDriveClient(const std::string& key) const {
  return gdrive::NewClient(key, cfg_.drive);
}

void App::emit(std::string_view name, std::string payload) {
  if (Shell* sh = shell()) sh->Emit(name, std::move(payload));
}

void App::startup(Shell& shell) {
  attach(shell);
  startTasks();
}

void App::attach(Shell& shell) {
  shell_.store(&shell);
  applyTheme(GetSettings().Theme);
}

void App::startTasks() {
  // With startTasks off the flag isn't touched; otherwise the exchange lets only the first call
  // start the loops.
  if (!cfg_.startTasks || tasksStarted_.exchange(true)) return;
  loops_.Go(life_, [this](const Context& ctx) { sessionLoop(ctx); });
  loops_.Go(life_, [this](const Context& ctx) { retryOutbox(ctx); });
}

bool App::beforeClose() {
  // The update installer sets quitting, which skips both the question and the stop here; shutdown
  // still stops a busy engine.
  if (!quitting.load() && mgr_->Busy()) {
    Shell* sh = shell();
    Result<bool> answer =
        sh != nullptr ? sh->AskYesNo(std::string(kAppName), kCloseQuestion) : Result<bool>(Fail("no window"));
    // A question that can't be shown counts as "Yes".
    if (answer && !*answer) return true;
    mgr_->Stop();
    power::Release();
  }
  return false;
}

void App::shutdown() {
  auto [until, cancel] = WithTimeout(Context::Background(), 4s);
  shutdown(until);
}

// Stopping the engine comes first, so that the session's end is recorded after the job's. Each
// step takes from the same deadline.
void App::shutdown(const Context& until) {
  if (mgr_->Busy()) stopBefore(until);  // partial files stay
  power::Release();
  // One deadline for everything that talks to the network on the way out.
  endSession(until);
  flushBeforeExit(until);
}

void App::stopBefore(const Context& until) {
  // The engine's stop waits for every transfer to return. It runs on a task
  // (the destructor waits for it) and gets half of the time left, so the
  // session's end and the queues always have their turn.
  struct Stopping {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
  };
  // Shared ownership is needed because this function may give up waiting and return while the task
  // still has to lock the mutex and set done.
  auto st = std::make_shared<Stopping>();
  tasks_.Go(life_, [this, st](const Context&) {
    mgr_->Stop();
    std::lock_guard lock(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
  Clock::time_point half = Clock::now() + 2s;
  // With 4 s left the engine gets 2 s, the same as the fallback used when there is no deadline.
  if (auto d = until.Deadline()) half = Clock::now() + (*d - Clock::now()) / 2;
  std::unique_lock lock(st->mu);
  // The predicate catches a stop that finished before the wait began. An error and a plain false
  // both count as not stopped in time.
  auto stopped = until.WaitUntil(lock, st->cv, half, [&] { return st->done; });
  if (!stopped || !*stopped) diag_.add("stopping the download", Error("the download didn't stop in time"));
}

// Only signals the end and doesn't wait; the destructor does the waiting. life_ isn't renewed, so
// work started under it later finds it already ended.
void App::cancelWork() {
  CancelScan();
  endLife_();
}

void App::onSecondInstance(const std::vector<std::string>& /*args*/, const std::string& /*workingDir*/) {
  if (Shell* sh = shell()) sh->Show();
}

void App::applyTheme(const std::string& theme) {
  if (Shell* sh = shell()) sh->SetTheme(ThemeFor(theme));
}

void App::waitIdle() { tasks_.Wait(); }

}  // namespace solvane::app
