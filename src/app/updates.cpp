// Update checks, announcements and the update installer.
#include <algorithm>
#include <filesystem>

#include "app/app.h"
#include "base/files.h"
#include "base/time.h"
#include "cloud/detached.h"
#include "cloud/update.h"
#include "install/install.h"

namespace solvane::app {

using namespace std::chrono_literals;

namespace {

constexpr const char* kDownloading = "downloading";
constexpr const char* kInstalling = "installing";

bool hasID(const settings::NoticeList& list, int64_t id) {
  return list && std::find(list->begin(), list->end(), id) != list->end();
}

// Whether a kept installer of `before` is the file `offer` announces: an
// offer re-signed at the same version may name other bytes.
bool sameInstaller(const cloud::Update& offer, const std::optional<cloud::Update>& before) {
  return before && offer.Version == before->Version && offer.Size == before->Size &&
         offer.SHA256 == before->SHA256 && offer.URL == before->URL;
}

bool busyInstalling(const cloud::UpdateInfo& info) {
  return info.State == kDownloading || info.State == kInstalling;
}

// The state as the page sees it. An offer this copy can't install (or whose
// installation failed) never locks the window: it can always be put off.
cloud::UpdateInfo visible(cloud::UpdateInfo info, bool canInstall) {
  info.CanInstall = canInstall;
  if (!canInstall || info.State == "failed") info.Mandatory = false;
  return info;
}

}  // namespace

bool App::installedCopy() const {
  const install::Record record = install::Read();
  if (!record.PerUser || record.InstallDir.empty() || !cfg_.executable) return false;
  auto exe = cfg_.executable();
  if (!exe) return false;
  // Both resolved to their real paths; Linux file names are compared exactly.
  std::error_code ec;
  const auto running = std::filesystem::weakly_canonical(exe->parent_path(), ec);
  if (ec) return false;
  const auto recorded = std::filesystem::weakly_canonical(record.InstallDir, ec);
  if (ec) return false;
  return running == recorded;
}

bool App::packageManagerCopy() const {
  if (!cfg_.executable) return false;
  auto exe = cfg_.executable();
  if (!exe) return false;
  // The Debian package puts this mark beside its data (docs/packaging.md).
  std::error_code ec;
  return std::filesystem::exists(
      exe->parent_path().parent_path() / "share" / "solvane-downloader" / "package-manager", ec);
}

cloud::UpdateInfo App::freshInfoLocked() const {
  cloud::UpdateInfo info;
  info.State = "none";
  info.Current = cfg_.version;
  return info;
}

cloud::UpdateInfo App::GetUpdate() const {
  const bool canInstall = installedCopy();
  cloud::UpdateInfo info;
  {
    std::lock_guard lock(mu_);
    info = upd_.info.State.empty() ? freshInfoLocked() : upd_.info;
  }
  return visible(std::move(info), canInstall);
}

bool App::offerVerifies(std::optional<cloud::Update>& offer) {
  if (!offer) return true;
  auto form = offer->Verify(verifyOptions());
  if (!form) {
    diag_.add("update offer " + offer->Version, form.error());
    return false;
  }
  // The first signed form doesn't cover `mandatory`: anyone answering the
  // check could otherwise make an old offer impossible to put off.
  if (*form == cloud::Update::Form::kV1) offer->Mandatory = false;
  return true;
}

cloud::Update::VerifyOptions App::verifyOptions() const {
  return cloud::Update::VerifyOptions{cfg_.updateKey, cfg_.version, {}};
}

std::pair<cloud::UpdateInfo, std::optional<Error>> App::checkNow() {
  {
    std::lock_guard lock(mu_);
    if (upd_.checking)
      return {visible(upd_.info, upd_.info.CanInstall), std::nullopt};  // the running check answers for both
    upd_.checking = true;
  }
  const bool canInstall = installedCopy();
  auto [ctx, cancel] = WithTimeout(life_, 30s);
  auto answer = cloud_->Check(ctx);
  cancel();
  // An offer that doesn't verify is never shown.
  if (answer && !offerVerifies(answer->Update)) answer->Update.reset();

  std::optional<std::string> newOffer;
  cloud::UpdateInfo copy;
  {
    std::lock_guard lock(mu_);
    upd_.checking = false;
    if (answer) {
      upd_.notices = answer->Announcements;
      if (!busyInstalling(upd_.info)) {
        const std::optional<cloud::Update> before = upd_.offer;
        upd_.offer = answer->Update;
        if (!upd_.offer || !sameInstaller(*upd_.offer, before)) upd_.installer.clear();
        upd_.info = freshInfoLocked();
        upd_.info.CanInstall = canInstall;
        if (upd_.offer) {
          upd_.info.State = "available";
          upd_.info.Version = upd_.offer->Version;
          upd_.info.Notes = upd_.offer->Notes;
          upd_.info.Mandatory = upd_.offer->Mandatory;
          upd_.info.Size = upd_.offer->Size;
          if (upd_.offer->Version != upd_.offered) {
            upd_.offered = upd_.offer->Version;
            newOffer = upd_.offered;
          }
        }
      }
      upd_.info.Checked = FormatRFC3339Local(std::chrono::system_clock::now());
    }
    copy = visible(upd_.info, canInstall);
  }
  if (!answer) {
    if (!answer.error().Is(cloud::kNotConfigured)) diag_.add("checking for updates", answer.error());
    return {copy, answer.error()};
  }
  if (newOffer) track("update_offered", {{"version", *newOffer}});
  emitUpdate();
  emitNotices();
  return {copy, std::nullopt};
}

void App::checkLoop(const Context& ctx) {
  if (!ctx.Sleep(cfg_.firstCheckDelay)) return;
  do {
    (void)checkNow();
  } while (ctx.Sleep(cfg_.checkEvery));
}

Result<cloud::UpdateInfo> App::CheckForUpdates() {
  feature("check_updates");
  auto [info, err] = checkNow();
  if (err) {
    if (err->Is(cloud::kNotConfigured))
      return Fail(err->WrapAs("Update checks aren't available in this copy."));
    return Fail(err->WrapAs("Couldn't check for updates. Check your internet connection and try again."));
  }
  return info;
}

std::vector<cloud::Notice> App::GetNotices() const {
  std::lock_guard lock(mu_);
  std::vector<cloud::Notice> out;
  out.reserve(upd_.notices.size());
  for (const auto& a : upd_.notices) {
    out.push_back(
        cloud::Notice{a, hasID(settings_.SeenNotices, a.ID), hasID(settings_.DismissedNotices, a.ID)});
  }
  return out;
}

bool App::knownNoticeLocked(int64_t id) const {
  return std::any_of(upd_.notices.begin(), upd_.notices.end(), [id](const auto& a) { return a.ID == id; });
}

void App::MarkNoticesSeen(const std::vector<int64_t>& ids) {
  std::lock_guard command(cmdMu_);
  std::vector<int64_t> added;
  {
    std::lock_guard lock(mu_);
    for (int64_t id : ids) {
      if (!knownNoticeLocked(id) || hasID(settings_.SeenNotices, id)) continue;
      settings_.SeenNotices = settings::AddNotice(settings_.SeenNotices, id);
      added.push_back(id);
    }
  }
  if (added.empty()) return;
  (void)persist();  // logged there; the page isn't told
  for (int64_t id : added) track("announcement_seen", {{"id", id}});
  emitNotices();
}

void App::DismissNotice(int64_t id) {
  std::lock_guard command(cmdMu_);
  {
    std::lock_guard lock(mu_);
    if (!knownNoticeLocked(id)) return;
    settings_.DismissedNotices = settings::AddNotice(settings_.DismissedNotices, id);
    settings_.SeenNotices = settings::AddNotice(settings_.SeenNotices, id);
  }
  (void)persist();
  track("announcement_dismissed", {{"id", id}});
  emitNotices();
}

Status App::OpenNotice(int64_t id) {
  std::string url;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : upd_.notices) {
      if (a.ID == id) url = a.CTAURL;  // the last one with this identifier wins
    }
  }
  if (!url.starts_with("https://")) return Ok();
  track("announcement_clicked", {{"id", id}});
  return openURL(url, "the page");
}

void App::emitUpdate() {
  if (shell() == nullptr) return;
  emit("cloud:update", WriteJSON(cloud::ToJSON(GetUpdate())));
}

void App::emitNotices() {
  if (shell() == nullptr) return;
  Json list = Json::array();
  for (const auto& n : GetNotices()) list.push_back(cloud::ToJSON(n));
  emit("cloud:notices", WriteJSON(list));
}

void App::setUpdate(const std::function<void(cloud::UpdateInfo&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(upd_.info);
  }
  emitUpdate();
}

Status App::InstallUpdate() {
  std::lock_guard command(cmdMu_);
  std::optional<cloud::Update> offer;
  std::filesystem::path ready;
  {
    std::lock_guard lock(mu_);
    offer = upd_.offer;
    ready = upd_.installer;
    if (offer && busyInstalling(upd_.info)) return Ok();  // the running installation goes on
  }
  if (!offer) return Fail("There's no update to install right now.");

  if (!installedCopy() && packageManagerCopy()) {
    // Opening the per-user installer's address would put a second copy
    // beside the package manager's, shadowing it in menus and on the PATH.
    return Fail("This copy was installed by your package manager. Update it with your package manager.");
  }
  if (!installedCopy()) {
    // A copy that can't replace itself only opens the verified address.
    if (auto st = offer->Verify(verifyOptions()); !st) {
      diag_.add("update", st.error());
      return Fail(st.error().WrapAs("This update couldn't be verified, so it wasn't opened."));
    }
    return openURL(offer->URL, "the update's download");
  }
  if (mgr_->Busy()) return Fail("Finish or stop the current download first, then update.");
  {
    // Checked and claimed in one step, so two calls can't start two installers.
    std::lock_guard lock(mu_);
    if (busyInstalling(upd_.info)) return Ok();
    upd_.info.State = kDownloading;
    upd_.info.Progress = 0;
    upd_.info.Error.clear();
  }
  emitUpdate();
  track("update_started", {{"version", offer->Version}});
  tasks_.Go(life_, [this, offer = *offer, ready](const Context& ctx) { installerTask(ctx, offer, ready); });
  return Ok();
}

void App::installerTask(const Context& life, const cloud::Update& offer, const std::filesystem::path& ready) {
  Result<std::filesystem::path> path = ready;
  // Only a kept file that is still the offered one is reused; otherwise (or
  // if it changed since) it is fetched again.
  if (ready.empty() || !cloud::fileMatches(ready, offer)) {
    auto [ctx, cancel] = WithTimeout(life, 30min);
    cloud::Update::DownloadOptions options;
    options.transport = cfg_.service;
    options.publicKey = cfg_.updateKey;
    options.running = cfg_.version;
    path = offer.Download(
        ctx, cloud::updatesDir(),
        [this](int64_t done, int64_t total) {
          const double percent =
              100.0 * static_cast<double>(done) / static_cast<double>(std::max<int64_t>(total, 1));
          setUpdate([percent](cloud::UpdateInfo& info) { info.Progress = percent; });
        },
        options);
    cancel();
  }
  if (!path) {
    updateFailed(offer.Version, path.error());
    return;
  }
  // The download may have taken minutes: a job started meanwhile is never
  // ended unasked. "No" keeps the verified installer for when the job ends.
  if (mgr_->Busy()) {
    Shell* sh = shell();
    Result<bool> answer =
        sh != nullptr ? sh->AskYesNo(std::string(kAppName), kCloseQuestion) : Result<bool>(Fail("no window"));
    if (!answer || !*answer) {
      {
        std::lock_guard lock(mu_);
        upd_.installer = *path;
        upd_.info.State = "available";
        upd_.info.Progress = 0;
        upd_.info.Error.clear();
      }
      emitUpdate();
      return;
    }
    mgr_->Stop();  // partial files stay
  }
  setUpdate([](cloud::UpdateInfo& info) {
    info.State = kInstalling;
    info.Progress = 100;
  });

  {
    std::lock_guard lock(mu_);
    settings_.PendingUpdate = offer.Version;
  }
  (void)persist();
  {
    auto [flushCtx, flushCancel] = WithTimeout(life, 4s);
    (void)cloud_->Flush(flushCtx);
  }

  if (auto st = cloud::startDetached(*path, cloud::kInstallerArgs, offer); !st) {
    {
      std::lock_guard lock(mu_);
      settings_.PendingUpdate.clear();
    }
    (void)persist();
    updateFailed(offer.Version, st.error());
    return;
  }
  quitting.store(true);
  if (Shell* sh = shell()) sh->Quit();
}

void App::updateFailed(const std::string& version, const Error& err) {
  diag_.add("updating to " + version, err);
  std::string kind = "download";
  std::string message = "The download stopped. Check your internet connection and try again.";
  if (err.Is(cloud::kUpdateRejected)) {
    kind = "verify";
    message = "The update didn't pass its security check, so it wasn't installed.";
  } else if (err.As<cloud::PathError>() != nullptr) {
    kind = "save";
    message = "Couldn't save the update on this computer.";
  }
  setUpdate([&message](cloud::UpdateInfo& info) {
    info.State = "failed";
    info.Error = message;
  });
  track("update_failed", {{"version", version}, {"error", kind}});
  sendSoon();
}

}  // namespace solvane::app
