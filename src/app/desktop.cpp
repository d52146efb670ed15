// The settings and desktop commands.
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "base/files.h"
#include "base/strings.h"
#include "feedback/os_version.h"
#include "gdrive/errors.h"
#include "gdrive/links.h"
#include "platform/desktop.h"

namespace solvane::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCantSave = "Couldn't save your settings. Please try again.";
// Counted in bytes after trimming. ClipboardLink refuses a longer text, while ClipboardText cuts
// it.
constexpr size_t kMaxClipboardLink = 4000;

bool isFolder(const fs::path& p) {
  // With an error code the check doesn't throw; a path that can't be examined counts as no folder.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::string ShortVersion(std::string_view version) {
  // Drops one ".0" at most: "1.2.0" becomes "1.2", "2.0.0" becomes "2.0", and "1.10" stays.
  return std::string(HasSuffix(version, ".0") ? version.substr(0, version.size() - 2) : version);
}

Status App::persist() {
  // Taken before the settings are copied, so that saves follow each other and an older copy can't
  // overwrite a newer one. mu_ is held only inside GetSettings, not during the write; callers let
  // go of it before they come here.
  std::lock_guard writer(saveMu_);
  settings::Settings copy = GetSettings();
  auto st = settings::Save(copy);
  if (st) return Ok();
  // Recorded at every failure, unlike the toast. The toast names the folder and the cause, while
  // the error returned at the end carries the short sentence.
  diag_.add("saving settings", st.error());
  // Said once per run: the choices still apply until the program ends.
  if (!saveWarned_.exchange(true)) {
    std::string where;
    if (auto path = settings::Path(); path) where = path->parent_path().string();
    Json toast = Json::object();
    toast["kind"] = "warn";
    toast["title"] = "Settings can't be saved";
    toast["text"] = fmt::format(
        "Solvane Downloader can't write its settings in {} ({}). Your choices apply until you close it.",
        where.empty() ? std::string("the configuration folder") : where, st.error().message());
    emit("app:toast", WriteJSON(toast));
  }
  return Fail(st.error().WrapAs(kCantSave));
}

settings::Settings App::GetSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Result<settings::Settings> App::SaveSettings(const settings::Settings& incoming) {
  // Held to the end, so that storing, applying, saving and undoing can't mix with ChooseFolder's
  // change. mu_ is taken inside it and only briefly.
  std::lock_guard command(cmdMu_);
  settings::Settings stored = incoming.Normalize();
  settings::Settings before;
  {
    // The old settings are read and replaced under one lock, so no change made elsewhere can slip
    // in between and be lost.
    std::lock_guard lock(mu_);
    before = settings_;
    stored = stored.KeepIdentity(settings_);
    settings_ = stored;
  }
  // Serves both directions, the change and its undoing. The old settings are passed along so that
  // a new client is made only when the key differs.
  auto apply = [this](const settings::Settings& s, const settings::Settings& old) {
    mgr_->SetLimit(KiBToBytes(s.SpeedLimitKB));
    mgr_->SetParallel(s.Parallel);
    if (s.APIKey != old.APIKey) mgr_->SetClient(newDriveClient(s.APIKey));
    applyTheme(s.Theme);
  };
  apply(stored, before);
  if (auto st = persist(); !st) {
    // What couldn't be saved doesn't take effect: the page keeps showing the
    // values it had, and they are the ones the engine uses.
    settings::Settings now;
    {
      std::lock_guard lock(mu_);
      // mu_ was free during the save, so the old values are combined with the settings as they are
      // now instead of simply being put back.
      settings_ = before.KeepIdentity(settings_);
      now = settings_;
    }
    // The engine runs on stored by now, so that is the old side here: if the key went from A to B,
    // comparing A with B brings back a client for A.
    apply(now, stored);
    return Fail(st.error());
  }
  return stored;
}

Result<std::string> App::ChooseFolder() {
  const std::string current = GetSettings().DownloadDir;
  // The picker opens in the nearest folder that still exists.
  fs::path start = current;
  // Climbs one level at a time: for /data/films/new with only /data left, it stops at /data. A
  // root is its own parent, so without the test below a missing root would loop forever; the start
  // is then left empty.
  while (!start.empty() && !isFolder(start)) {
    fs::path parent = start.parent_path();
    if (parent == start) {
      start.clear();
      break;
    }
    start = parent;
  }
  Shell* sh = shell();
  auto picked = sh != nullptr ? sh->ChooseFolder("Choose where to save downloads", start)
                              : Result<std::string>(Fail("no window"));
  if (!picked) {
    diag_.add("folder picker", picked.error());
    return Fail(picked.error().WrapAs("Couldn't open the folder picker. Please try again."));
  }
  // An empty path means nothing was picked, which leaves the settings alone and isn't an error.
  if (picked->empty()) return current;
  // Taken only once the picker has closed, so an open dialog doesn't hold up SaveSettings.
  std::lock_guard command(cmdMu_);
  std::string before;
  {
    std::lock_guard lock(mu_);
    // The old folder is read here and not taken from current, which may be out of date after the
    // picker's wait.
    before = std::exchange(settings_.DownloadDir, *picked);
  }
  if (auto st = persist(); !st) {
    std::lock_guard lock(mu_);
    // Puts back the folder alone, so other settings changed meanwhile stay.
    settings_.DownloadDir = before;
    return Fail(st.error());
  }
  return *picked;
}

Result<std::string> App::TestAPIKey(const std::string& key) {
  const std::string trimmed(TrimSpace(key));
  if (trimmed.empty()) return Fail("Enter an API key first.");
  auto client = newDriveClient(trimmed);
  // Bounds the wait for an answer to 30 seconds; cancel is called below before the result is
  // looked at, so it runs on success and failure alike.
  auto [ctx, cancel] = WithTimeout(life_, std::chrono::seconds(30));
  auto st = client->TestKey(ctx);
  cancel();
  if (!st) {
    diag_.add("testing API key", st.error());
    if (const auto* d = st.error().As<gdrive::DriveError>();
        d != nullptr && d->Kind == gdrive::ErrBadAPIKey) {
      // The check runs in the settings: say what is wrong, not where to go.
      if (d->Msg == gdrive::kKeyInvalidMsg) {
        return Fail(st.error().WrapAs(
            "Google doesn't accept this API key. Check that you copied all of it, with nothing added."));
      }
      // Other errors of the bad-key kind already carry a message fit for the page.
      return Fail(st.error().WrapAs(d->Msg));
    }
    return Fail(st.error().WrapAs("Couldn't reach Google. Check your internet connection and try again."));
  }
  feature("api_key");
  return std::string("Key works. Large folders will now be listed with exact sizes.");
}

Status App::OpenDownloadFolder() {
  feature("open_folder");
  return openDownloadFolder();
}

// The folder is chosen in steps: the job's, else the one in the settings, and in place of either
// the job's top folder if that is on disk.
Status App::openDownloadFolder() {
  fs::path dir = mgr_->Dir();
  if (dir.empty()) dir = GetSettings().DownloadDir;
  // The job's own top folder, once it exists.
  if (auto top = mgr_->LocalPath(0); top && isFolder(*top)) dir = *top;
  (void)MakeDirs(dir, 0755);
  // The result of MakeDirs is dropped, so opening the folder alone decides the answer.
  return openFolder(dir);
}

Status App::openFolder(const fs::path& dir) {
  Shell* sh = shell();
  // Without a window there is nothing to open with, and that counts as success; openURL does the
  // same.
  if (sh == nullptr) return Ok();
  if (auto st = sh->OpenPath(dir); !st) {
    diag_.add("opening a folder", st.error());
    return Fail(st.error().WrapAs("Couldn't open the folder " + dir.string() +
                                  ". Open it in your file manager instead."));
  }
  return Ok();
}

// what is put into the error sentence, as in "Couldn't open the page in your browser."
Status App::openURL(const std::string& url, std::string_view what) {
  Shell* sh = shell();
  if (sh == nullptr) return Ok();
  if (auto st = sh->OpenURL(url); !st) {
    diag_.add("opening a web page", st.error());
    return Fail(
        st.error().WrapAs("Couldn't open " + std::string(what) + " in your browser. Its address is " + url));
  }
  return Ok();
}

Status App::OpenPath(const std::string& path) {
  const fs::path dir = path.empty() ? fs::path(GetSettings().DownloadDir) : fs::path(path);
  // Only existing folders named by an absolute path, and nothing is created:
  // the page's text is outside input.
  if (auto st = platform::CheckFolderToOpen(dir); !st) {
    diag_.add("opening a folder", st.error());
    // A refused folder is recorded, but the page is told nothing of it.
    return Ok();
  }
  return openFolder(dir);
}

void App::RevealFile(int64_t index) {
  // Checked before the cast to int, where 4294967296 would typically turn into 0 and reveal the
  // wrong row.
  if (index < 0 || index > std::numeric_limits<int>::max()) return;
  auto path = mgr_->LocalPath(static_cast<int>(index));
  if (!path) return;
  feature("reveal_file");
  Shell* sh = shell();
  if (sh == nullptr) return;
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    (void)openFolder(fs::path(*path).parent_path());  // where it will be saved
  } else {
    sh->RevealPath(*path);
  }
}

Status App::OpenURL(const std::string& url) {
  if (!HasPrefix(url, "https://")) return Ok();
  return openURL(url, "the page");
}

std::string App::ClipboardLink() {
  Shell* sh = shell();
  if (sh == nullptr) return {};
  auto text = sh->ClipboardText();
  if (!text) return {};
  std::string trimmed(TrimSpace(*text));
  if (trimmed.size() > kMaxClipboardLink) return {};
  // A quick search for the two hosts spares other text the parse below, which then has to find at
  // least one link. The answer is the whole trimmed text, not the links found.
  if (!Contains(trimmed, gdrive::kDriveHost) && !Contains(trimmed, gdrive::kDocsHost)) return {};
  if (gdrive::ParseLinks(trimmed).Links.empty()) return {};
  return trimmed;
}

std::string App::ClipboardText() {
  Shell* sh = shell();
  if (sh == nullptr) return {};
  auto text = sh->ClipboardText();
  if (!text) return {};
  std::string trimmed(TrimSpace(*text));
  if (trimmed.size() > kMaxClipboardLink) {
    // Cut on a character boundary, never inside a UTF-8 sequence.
    size_t cut = kMaxClipboardLink;
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
    // If a three-byte character starts at byte 3999, byte 4000 is its second, so the cut moves
    // back to 3999 and the character is dropped whole.
    trimmed.resize(cut);
  }
  return trimmed;
}

Json App::AppInfo() const {
  Json j = Json::object();
  j["name"] = std::string(kAppName);
  j["company"] = "Solvane Tech";
  j["slogan"] = cfg_.slogan;
  j["copyright"] = cfg_.copyright;
  j["language"] = "English";
  j["edition"] = "Personal use";
  j["termsVersion"] = cfg_.termsVersion;
  j["version"] = cfg_.version;
  j["shortVersion"] = ShortVersion(cfg_.version);
  j["os"] = os_;
  // Sent as text, not as a JSON boolean, and "true" only when the service has both an address and
  // a key.
  j["cloud"] = !cfg_.service.baseURL.empty() && !cfg_.service.key.empty() ? "true" : "false";
  return j;
}

}  // namespace solvane::app
