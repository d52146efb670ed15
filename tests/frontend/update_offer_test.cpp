// Update offers from the service as the user meets them: the pill, the toast
// once per version, the dialog in its states, installing, and the refusal
// while a download runs.
#include <chrono>
#include <string>
#include <thread>

#include "frontend/service_page_support.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInstaller = "#!/bin/sh\nexit 0\n";

class UpdateTest : public ServicePageTest {
 protected:
  // The service offers this update on every check.
  cloud::Update OfferOnEveryCheck(const std::string& version, bool mandatory = false,
                                  const std::string& notes = "Faster scans.\nFewer retries.") {
    auto offer = service_.Offer(version, kInstaller);
    offer.Notes = notes;
    offer.Mandatory = mandatory;
    service_.Sign(offer);  // `mandatory` is signed
    cloud::CheckResult r;
    r.Update = offer;
    service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(r));
    return offer;
  }

  int ToastsTitled(const std::string& title) {
    Json n = Exec(
                 "return [...document.querySelectorAll('.toast:not(.leaving) .toast-title')]"
                 ".filter((t) => t.textContent === arguments[0]).length;",
                 Json::array({title}))
                 .value_or(Json(-1));
    return n.is_number() ? n.get<int>() : -1;
  }

  std::string ErrorLine() {
    return Eval("$('updError').hidden") == true ? "" : Str("$('updError').textContent.trim()");
  }
};

TEST_F(UpdateTest, AnOfferShowsThePillOneToastAndTheDialog) {
  OfferOnEveryCheck("1.4.0");
  ASSERT_TRUE(Open(WithOpener(WithService({.terms = Terms::kCurrent}))));

  ASSERT_TRUE(Until("!$('updatePill').hidden", Millis(20'000)));
  EXPECT_EQ(Str("$('updatePillText').textContent"), "Update to 1.4.0");
  EXPECT_EQ(Str("$('updatePill').title"), "Update available");
  EXPECT_EQ(Str("$('updStatus').textContent"), "Version 1.4.0 is available");

  // One toast for the version, with its way to the dialog.
  ASSERT_TRUE(Until("document.querySelector('.toast-info .toast-action')"));
  EXPECT_EQ(ToastsTitled("Version 1.4.0 is available"), 1);
  EXPECT_EQ(Str("document.querySelector('.toast-info .toast-msg').textContent"),
            "Update in one click. Your downloads and settings stay as they are.");
  EXPECT_EQ(Str("document.querySelector('.toast-info .toast-action').textContent"), "See what's new");
  Shot("update-toast");
  ASSERT_TRUE(Click(".toast-info .toast-action"));
  ASSERT_TRUE(Until("!$('updateDialog').hidden"));

  EXPECT_EQ(Str("$('updTitle').textContent"), "Version 1.4.0 is available");
  EXPECT_EQ(Str("$('updSub').textContent"), "You have version 1.3.0 · download 17 B");
  EXPECT_EQ(Str("$('updNotes').textContent"), "Faster scans.\nFewer retries.");
  EXPECT_EQ(Eval(LineCount("$('updNotes')")), 2);
  EXPECT_TRUE(Shown("#updLater"));
  EXPECT_FALSE(Shown("#updProgress"));
  EXPECT_FALSE(Shown("#updError"));
  // Not the installed copy: the installer is fetched by the browser.
  EXPECT_EQ(Str("$('updGo').textContent"), "Download");
  Shot("update-dialog");

  ASSERT_TRUE(Click("#updLater"));
  EXPECT_FALSE(Shown("#updateDialog"));

  // Asking again brings the same version: the dialog, and no second toast.
  ASSERT_TRUE(OpenDrawer());
  const size_t checks = service_.Count(Route::kCheck);
  ASSERT_TRUE(ClickInView("#updCheck"));
  ASSERT_TRUE(Until("!$('updateDialog').hidden", Millis(20'000)));
  EXPECT_GT(service_.Count(Route::kCheck), checks);
  EXPECT_FALSE(Eval("$('updCheck').disabled"));
  // The first toast went with its action; none came for the same version.
  EXPECT_EQ(ToastsTitled("Version 1.4.0 is available"), 0);
  // Escape closes the dialog first, the drawer next.
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Shown("#updateDialog"));
  EXPECT_TRUE(Eval("drawerOpen()"));
  ASSERT_TRUE(Press({keys::kEscape}));
  ASSERT_TRUE(Until("getComputedStyle($('drawer')).visibility === 'hidden'"));

  // The portable copy hands the installer's address to the browser.
  ASSERT_TRUE(Click("#updatePill"));
  ASSERT_TRUE(Click("#updGo"));
  ASSERT_TRUE(
      Until("$('updateDialog').hidden && document.querySelector('.toast-info .toast-title') && "
            "[...document.querySelectorAll('.toast-title')].some((t) => t.textContent === "
            "'Downloading the update')"));
}

TEST_F(UpdateTest, NoOfferSaysUpToDateAndAFailedCheckSaysWhy) {
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent})));
  ASSERT_TRUE(UntilRequests(Route::kCheck, 1));
  ASSERT_TRUE(OpenDrawer());
  // Once the first check is in, the row says so.
  EXPECT_TRUE(Until("$('updStatus').textContent === \"You're up to date\"", Millis(10'000)));
  EXPECT_TRUE(Eval("$('updatePill').hidden"));

  ASSERT_TRUE(ClickInView("#updCheck"));
  ASSERT_TRUE(
      Until("[...document.querySelectorAll('.toast-ok .toast-title')].some((t) => t.textContent === "
            "\"You're up to date\")",
            Millis(20'000)));
  EXPECT_EQ(Str("document.querySelector('.toast-ok .toast-msg').textContent"),
            "Version 1.3.0 is the latest.");
  EXPECT_FALSE(Shown("#updateDialog"));
  ASSERT_TRUE(Click(".toast-ok .toast-close"));
  ASSERT_TRUE(Until("!document.querySelector('.toast')"));

  service_.SetDefault(Route::kCheck, FakeService::Json(500, {{"error", "down"}}));
  ASSERT_TRUE(ClickInView("#updCheck"));
  EXPECT_TRUE(
      Until("$('updStatus').textContent === "
            "\"Couldn't check for updates. Check your internet connection and try again.\"",
            Millis(40'000)));
  EXPECT_TRUE(Until("!$('updCheck').disabled"));
}

TEST_F(UpdateTest, MandatoryUpdateOpensByItselfAndCanBeClosedOnlyAfterItFailed) {
  auto offer = OfferOnEveryCheck("1.4.0", true, "");
  // What the service hands out isn't what it signed.
  service_.ServeFile(std::filesystem::path(offer.URL).filename().string(), "other bytes!!!!!!");
  // Installed from the start: a portable copy is never pressed to update.
  ASSERT_TRUE(Open(WithInstalledCopy(WithService({.terms = Terms::kCurrent}))));

  ASSERT_TRUE(Until("!$('updateDialog').hidden", Millis(20'000)));
  EXPECT_EQ(Str("$('updTitle').textContent"), "Please update to version 1.4.0");
  EXPECT_EQ(Str("$('updNotes').textContent"), "Improvements and fixes.");
  EXPECT_TRUE(Eval("$('updNotes').classList.contains('muted')"));
  EXPECT_FALSE(Shown("#updLater"));
  EXPECT_EQ(ToastsTitled("Version 1.4.0 is available"), 0);
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_TRUE(Shown("#updateDialog"));
  Shot("update-mandatory");

  ASSERT_TRUE(Until("$('updGo').textContent === 'Update now'"));
  ASSERT_TRUE(Click("#updGo"));
  ASSERT_TRUE(Until("U.info.state === 'failed'", Millis(30'000)));
  EXPECT_EQ(ErrorLine(), "The update didn't pass its security check, so it wasn't installed.");
  EXPECT_EQ(Str("$('updGo').textContent"), "Try again");
  EXPECT_FALSE(Eval("$('updGo').disabled"));
  Shot("update-failed");
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Shown("#updateDialog"));
}

TEST_F(UpdateTest, InstallIsRefusedWhileADownloadRunsAndGoesAheadAfterIt) {
  auto scenario = DefaultScenario();
  // A file that keeps the download running: its body stops early for a while.
  scenario.AddFile(kDefaultFolderId, "filWinSlow00000000001", "slow.bin", 4 << 20);
  auto& slow = *scenario.Find("filWinSlow00000000001");
  slow.faults.stallAt = 64 << 10;
  slow.faults.stallTimes = -1;
  slow.faults.stallMs = 15'000;
  OfferOnEveryCheck("1.4.0");
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent, .scenario = scenario})));
  ASSERT_TRUE(MakeInstalledCopy());
  ASSERT_TRUE(Until("!$('updatePill').hidden", Millis(20'000)));
  ASSERT_TRUE(Api("CheckForUpdates"));
  ASSERT_TRUE(Until("U.info.canInstall === true"));

  ASSERT_TRUE(Api("Scan", Json::array({kDefaultFolderLink})));
  ASSERT_TRUE(Api("Start", Json::array({nullptr})));

  ASSERT_TRUE(Click("#updatePill"));
  ASSERT_TRUE(Until("!$('updateDialog').hidden"));
  EXPECT_EQ(Str("$('updGo').textContent"), "Update now");
  ASSERT_TRUE(Click("#updGo"));
  ASSERT_TRUE(Until("!$('updError').hidden"));
  EXPECT_EQ(ErrorLine(), "Finish or stop the current download first, then update.");
  EXPECT_EQ(Eval("U.info.state"), "available");
  EXPECT_FALSE(Eval("$('updGo').disabled"));
  Shot("update-refused");

  // Once the download is stopped the update goes ahead: the installer is
  // fetched, the pending version noted, and the program hands over and ends.
  ASSERT_TRUE(Api("Stop"));
  window().google().ReleaseStalls();
  ASSERT_TRUE(Click("#updGo"));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (window().ProgramPid() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(window().ProgramPid()) << "the program still runs";
  EXPECT_EQ(SettingsFile().value("pendingUpdate", ""), "1.4.0");
  EXPECT_GE(service_.Count(Route::kFile), 1u);
}

TEST_F(UpdateTest, WhileTheInstallerDownloadsTheDialogFollowsAndStaysOpen) {
  auto offer = OfferOnEveryCheck("1.4.0");
  // The installer comes slowly.
  fakes::Reply slow;
  slow.status = 0;
  slow.delay = 4s;
  service_.Script(Route::kFile, {slow});
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent})));
  ASSERT_TRUE(MakeInstalledCopy());
  ASSERT_TRUE(Until("!$('updatePill').hidden", Millis(20'000)));
  ASSERT_TRUE(Api("CheckForUpdates"));
  ASSERT_TRUE(Until("U.info.canInstall === true"));
  ASSERT_TRUE(Click("#updatePill"));
  ASSERT_TRUE(Until("!$('updateDialog').hidden"));
  ASSERT_TRUE(Click("#updGo"));

  ASSERT_TRUE(Until("U.info.state === 'downloading'"));
  EXPECT_TRUE(Shown("#updProgress"));
  EXPECT_EQ(Str("$('updProgText').textContent"), "Downloading… 0%");
  EXPECT_TRUE(Eval("$('updGo').disabled"));
  EXPECT_EQ(Str("$('updatePillText').textContent"), "Updating 0%");
  Shot("update-downloading");
  // Nothing closes it meanwhile.
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_TRUE(Shown("#updateDialog"));
  ASSERT_TRUE(Click("#updLater"));
  EXPECT_TRUE(Shown("#updateDialog"));

  // Then the installer starts and the program hands over to it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (window().ProgramPid() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(window().ProgramPid()) << "the program still runs";
  EXPECT_EQ(SettingsFile().value("pendingUpdate", ""), offer.Version);
}

TEST_F(UpdateTest, ReleaseNotesWithMarkupAreShownAsText) {
  const std::string notes =
      "<img src=x onerror=\"window.__ran=1\"><b>bold?</b>\n<script>window.__ran=2</script>";
  OfferOnEveryCheck("1.4.0", false, notes);
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent})));
  ASSERT_TRUE(Until("!$('updatePill').hidden", Millis(20'000)));
  ASSERT_TRUE(Click("#updatePill"));
  ASSERT_TRUE(Until("!$('updateDialog').hidden"));
  EXPECT_EQ(Str("$('updNotes').textContent"), notes);
  EXPECT_EQ(Eval("$('updNotes').children.length"), 0);
  EXPECT_EQ(Eval("typeof window.__ran"), "undefined");
}

}  // namespace
}  // namespace solvane::testing

namespace solvane::testing {
namespace {

using FirstRunUpdateTest = UpdateTest;

// No dialog opens under the first run: a mandatory offer waits for its end.
TEST_F(FirstRunUpdateTest, AMandatoryUpdateWaitsUntilTheFirstRunEnds) {
  OfferOnEveryCheck("1.4.0", true, "");
  // Installed from the start: only then is an offer mandatory.
  ASSERT_TRUE(Open(WithInstalledCopy(WithService({.terms = Terms::kUnset}))));
  ASSERT_TRUE(Until("U.info && U.info.state === 'available'", Millis(20'000)));
  EXPECT_FALSE(Shown("#updateDialog"));
  EXPECT_TRUE(Shown("#welcome"));

  ASSERT_TRUE(Click("#obStart"));
  ASSERT_TRUE(Click("#obAgree"));
  ASSERT_TRUE(Click("#obContinue"));
  ASSERT_TRUE(Until("OB.page === 3", Millis(10'000)));
  EXPECT_FALSE(Shown("#updateDialog"));
  ASSERT_TRUE(Click("#obDone"));
  EXPECT_TRUE(Until("!$('updateDialog').hidden && $('welcome').hidden"));
  EXPECT_EQ(Str("$('updTitle').textContent"), "Please update to version 1.4.0");
}

}  // namespace
}  // namespace solvane::testing
