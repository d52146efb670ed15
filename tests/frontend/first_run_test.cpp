// The terms gate as the user meets it: the first-run flow on a first start,
// the terms dialog after newer terms, and what each leaves in the settings file.
#include <chrono>
#include <thread>

#include "frontend/page_test_support.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSetupFirst = "Please finish setting up Solvane Downloader first.";
constexpr const char* kPleaseAccept =
    "Please accept the Terms and Conditions, Privacy Policy and Disclaimer to continue.";
constexpr const char* kCantSaveTitle = "Settings can't be saved";

class FirstRunTest : public PageTest {
 protected:
  // The text of a scan attempt's rejection, or "" when it went through.
  std::string ScanRefusal() {
    auto r = Api("Scan", Json::array({kDefaultFolderLink}));
    return r ? std::string() : r.error().message();
  }

  // The texts of the toasts that say the settings can't be saved.
  Json SaveWarnings() {
    return Eval(
        "[...document.querySelectorAll('#toasts .toast-warn')]"
        ".filter((t) => t.querySelector('.toast-title').textContent === \"" +
        std::string(kCantSaveTitle) + "\").map((t) => t.querySelector('.toast-msg').textContent)");
  }

  // Once a toast says so, exactly one, naming the folder the settings live in.
  void ExpectOneSaveWarning() {
    ASSERT_TRUE(Until("document.querySelector('#toasts .toast-warn') !== null"));
    std::this_thread::sleep_for(300ms);
    const Json shown = SaveWarnings();
    ASSERT_EQ(shown.size(), 1U) << shown.dump();
    const std::string folder = window().SettingsFile().parent_path().string();
    EXPECT_NE(shown[0].get<std::string>().find(folder), std::string::npos) << shown[0] << " vs " << folder;
  }

  Json TermsOnFile() {
    Json s = SettingsFile();
    return s.is_object() && s.contains("termsAccepted") ? s["termsAccepted"] : Json(nullptr);
  }
};

TEST_F(FirstRunTest, FirstStartAcceptsTheTermsBeforeAnythingElse) {
  ASSERT_TRUE(Open({.terms = Terms::kUnset}));
  ASSERT_TRUE(Until("!$('welcome').hidden"));
  Shot("first-run-1");

  // Everything else is hidden; the flow starts on page 1 with its first dot current.
  EXPECT_TRUE(Shown("#welcome"));
  EXPECT_FALSE(Shown("#appbar"));
  EXPECT_FALSE(Shown("#main"));
  EXPECT_TRUE(Eval("setupNeeded()"));
  EXPECT_EQ(Eval("OB.page"), 1);
  EXPECT_TRUE(Shown(".ob-page[data-page='1']"));
  EXPECT_FALSE(Shown(".ob-page[data-page='2']"));
  EXPECT_EQ(Eval("[...document.querySelectorAll('.ob-dot')].map((d) => d.classList.contains('current'))"),
            Json::array({true, false, false}));
  EXPECT_TRUE(Until("document.activeElement === $('obStart')"));

  // The application refuses to scan until the terms are accepted.
  EXPECT_EQ(ScanRefusal(), kSetupFirst);

  ASSERT_TRUE(Click("#obStart"));
  EXPECT_TRUE(Shown(".ob-page[data-page='2']"));
  EXPECT_EQ(Eval("[...document.querySelectorAll('.ob-dot')].map((d) => d.classList.contains('current'))"),
            Json::array({false, true, false}));
  Shot("first-run-2");

  // "Continue" without the tick: the message, the marked line, and no acceptance.
  // Nothing on the page moves when the message appears (a second click would
  // land elsewhere).
  const char* kTops =
      "[...document.querySelectorAll('#obAgreeLine, #obBack, #obContinue')].map("
      "(e) => Math.round(e.getBoundingClientRect().top))";
  ASSERT_TRUE(Until("document.getAnimations().length === 0"));  // the page slides in
  const Json before = Eval(kTops);
  ASSERT_TRUE(Click("#obContinue"));
  EXPECT_TRUE(Shown("#obError"));
  EXPECT_EQ(Eval(kTops), before);
  EXPECT_EQ(Str("$('obError').textContent.trim()"), kPleaseAccept);
  EXPECT_TRUE(Eval("$('obAgreeLine').classList.contains('invalid')"));
  EXPECT_EQ(Eval("OB.page"), 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(TermsOnFile(), nullptr);
  EXPECT_EQ(Eval("S.settings.termsAccepted || ''"), "");
  EXPECT_EQ(ScanRefusal(), kSetupFirst);
  Shot("first-run-2-error");

  // Ticking clears the mark and the message.
  ASSERT_TRUE(Click("#obAgree"));
  EXPECT_FALSE(Shown("#obError"));
  EXPECT_FALSE(Eval("$('obAgreeLine').classList.contains('invalid')"));

  ASSERT_TRUE(Click("#obContinue"));
  ASSERT_TRUE(Until("OB.page === 3"));
  EXPECT_TRUE(Shown(".ob-page[data-page='3']"));
  EXPECT_EQ(Str("document.querySelector('.ob-page[data-page=\"3\"] h1').textContent"), "You're all set");
  EXPECT_FALSE(Eval("$('obContinue').disabled"));
  EXPECT_EQ(TermsOnFile(), CurrentTermsVersion());
  EXPECT_EQ(Eval("S.settings.termsAccepted"), CurrentTermsVersion());
  EXPECT_TRUE(Until("document.activeElement === $('obDone')"));
  Shot("first-run-3");

  // "Start downloading" leaves the flow for the page, which can now scan.
  ASSERT_TRUE(Click("#obDone"));
  EXPECT_FALSE(Shown("#welcome"));
  EXPECT_TRUE(Shown("#appbar"));
  EXPECT_TRUE(Shown("#emptyState"));
  EXPECT_FALSE(Eval("setupNeeded()"));
  EXPECT_FALSE(Eval("document.documentElement.classList.contains('onboarding')"));
  EXPECT_NE(ScanRefusal(), kSetupFirst);
}

TEST_F(FirstRunTest, BackReturnsToTheFirstPage) {
  ASSERT_TRUE(Open({.terms = Terms::kUnset}));
  ASSERT_TRUE(Until("!$('welcome').hidden"));
  ASSERT_TRUE(Click("#obStart"));
  ASSERT_TRUE(Click("#obBack"));
  EXPECT_EQ(Eval("OB.page"), 1);
  EXPECT_TRUE(Shown(".ob-page[data-page='1']"));
  EXPECT_FALSE(Shown(".ob-page[data-page='2']"));
}

TEST_F(FirstRunTest, SettingsThatCantBeSavedStillLetTheFirstRunFinish) {
  ASSERT_TRUE(Open({.terms = Terms::kUnset}));
  ASSERT_TRUE(Until("!$('welcome').hidden"));
  BreakSettingsFile();

  // The terms hold for this run: the flow goes on, and a toast says why
  // the choice won't last.
  ASSERT_TRUE(Click("#obStart"));
  ASSERT_TRUE(Click("#obAgree"));
  ASSERT_TRUE(Click("#obContinue"));
  ASSERT_TRUE(Until("OB.page === 3"));
  EXPECT_FALSE(Shown("#obError"));
  EXPECT_EQ(Eval("S.settings.termsAccepted"), CurrentTermsVersion());
  ExpectOneSaveWarning();
  EXPECT_EQ(TermsOnFile(), nullptr);

  ASSERT_TRUE(Click("#obDone"));
  EXPECT_FALSE(Shown("#welcome"));
  EXPECT_TRUE(Shown("#appbar"));
  EXPECT_FALSE(Eval("setupNeeded()"));
  EXPECT_NE(ScanRefusal(), kSetupFirst);
}

TEST_F(FirstRunTest, OlderTermsAskAgainWithTheTermsDialog) {
  ASSERT_TRUE(Open({.terms = Terms::kOlder}));
  ASSERT_TRUE(Until("!$('termsUpdate').hidden"));
  Shot("terms-update");

  EXPECT_FALSE(Shown("#welcome"));
  EXPECT_FALSE(Shown("#appbar"));
  EXPECT_TRUE(Eval("setupNeeded()"));
  EXPECT_TRUE(Until("document.activeElement === $('tuAccept')"));
  EXPECT_EQ(ScanRefusal(), kSetupFirst);

  // Escape can't skip it.
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_TRUE(Shown("#termsUpdate"));

  ASSERT_TRUE(Click("#tuAccept"));
  ASSERT_TRUE(Until("$('termsUpdate').hidden"));
  EXPECT_TRUE(Shown("#appbar"));
  EXPECT_FALSE(Eval("document.documentElement.classList.contains('onboarding')"));
  EXPECT_EQ(TermsOnFile(), CurrentTermsVersion());
  EXPECT_EQ(Eval("S.settings.termsAccepted"), CurrentTermsVersion());
  EXPECT_NE(ScanRefusal(), kSetupFirst);
}

TEST_F(FirstRunTest, SettingsThatCantBeSavedStillCloseTheTermsDialog) {
  ASSERT_TRUE(Open({.terms = Terms::kOlder}));
  ASSERT_TRUE(Until("!$('termsUpdate').hidden"));
  BreakSettingsFile();
  ASSERT_TRUE(Click("#tuAccept"));
  ASSERT_TRUE(Until("$('termsUpdate').hidden"));
  EXPECT_FALSE(Shown("#tuError"));
  EXPECT_TRUE(Shown("#appbar"));
  EXPECT_FALSE(Eval("setupNeeded()"));
  EXPECT_EQ(Eval("S.settings.termsAccepted"), CurrentTermsVersion());
  ExpectOneSaveWarning();
  EXPECT_NE(ScanRefusal(), kSetupFirst);
}

TEST_F(FirstRunTest, QuitClosesTheApplicationWithoutAccepting) {
  ASSERT_TRUE(Open({.terms = Terms::kOlder}));
  ASSERT_TRUE(Until("!$('termsUpdate').hidden"));
  ASSERT_TRUE(window().ProgramPid());

  // The program may be gone before the driver answers the click.
  (void)Click("#tuQuit");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (window().ProgramPid() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(window().ProgramPid()) << "the program still runs";
  EXPECT_EQ(TermsOnFile(), kOlderTermsVersion);
}

TEST_F(FirstRunTest, CurrentTermsGoStraightToThePage) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(Until("S.settings && S.settings.termsAccepted"));
  EXPECT_FALSE(Shown("#welcome"));
  EXPECT_FALSE(Shown("#termsUpdate"));
  EXPECT_TRUE(Shown("#appbar"));
  EXPECT_TRUE(Shown("#emptyState"));
  EXPECT_EQ(Eval("S.phase"), "empty");
  Shot("empty-dark");
}

}  // namespace
}  // namespace solvane::testing
