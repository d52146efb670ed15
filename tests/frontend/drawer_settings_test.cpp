// The settings drawer as the user meets it: every preference saved the moment
// it changes and back after a restart, the API key with its test, and what
// happens when a save fails.
#include <chrono>
#include <string>
#include <thread>

#include "frontend/service_page_support.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGoodKey = "AIzaGoodKeyForTheWindowTests0000000000";
constexpr const char* kBadKey = "AIzaBadKeyTheWindowTestsUse00000000000";
constexpr const char* kCantSave = "Couldn't save your settings. Please try again.";

class DrawerTest : public ServicePageTest {
 protected:
  static fakegoogle::Scenario WithKeys() {
    auto s = DefaultScenario();
    s.apiKeys[kGoodKey] = fakegoogle::KeyState::kValid;
    s.apiKeys[kBadKey] = fakegoogle::KeyState::kInvalid;
    return s;
  }

  ::testing::AssertionResult ShowAdvanced() {
    if (Eval("$('advBody').hidden") == true) {
      if (auto r = ClickInView("#advToggle"); !r) return r;
    }
    return Until("!$('advBody').hidden");
  }

  // The value of the selected button of a drawer switch ("" when none is).
  std::string Selected(const std::string& field) {
    return Str("(document.querySelector('#drawer .seg[data-setting=\"" + field +
               "\"] .selected') || { dataset: {} }).dataset.value || ''");
  }

  ::testing::AssertionResult ClickSeg(const std::string& field, const std::string& value) {
    return ClickInView("#drawer .seg[data-setting=\"" + field + "\"] [data-value=\"" + value + "\"]");
  }

  // Picks an entry of a drop-down list as a user would: the value changes
  // and the list reports the change.
  void Choose(const std::string& id, const std::string& value) {
    Eval(
        "(() => { const s = $(arguments[0]); s.value = arguments[1]; "
        "s.dispatchEvent(new Event('change', { bubbles: true })); return 0; })()",
        Json::array({id, value}));
  }

  Json OnFile(const std::string& key) {
    Json s = SettingsFile();
    return s.is_object() && s.contains(key) ? s[key] : Json();
  }

  // Waits until the settings file holds `want` under `key`.
  ::testing::AssertionResult UntilOnFile(const std::string& key, const Json& want,
                                         Millis limit = Millis(5'000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Json got = OnFile(key);
      if (got == want) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() >= until) {
        return ::testing::AssertionFailure()
               << key << " on file is " << got.dump() << ", not " << want.dump();
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Ends the program the way the driver does and starts it again on the same
  // user folders, then waits for the page to have its settings.
  ::testing::AssertionResult Restart() {
    // The driver may report the window gone while it closes it; what counts
    // is that the program ends.
    (void)wd().DeleteSession();
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (window().ProgramPid()) {
      if (std::chrono::steady_clock::now() >= until)
        return ::testing::AssertionFailure() << "the program didn't end";
      std::this_thread::sleep_for(100ms);
    }
    if (auto st = wd().NewSession(DefaultProgram()); !st) {
      return ::testing::AssertionFailure() << st.error().message();
    }
    return Until(
        "document.readyState === 'complete' && typeof S === 'object' && S.settings && $('aboutVersion')."
        "textContent",
        Millis(20'000));
  }

  std::string KeyResult() {
    return Eval("$('keyResult').hidden") == true ? "" : Str("$('keyResult').textContent");
  }
};

TEST_F(DrawerTest, EveryPreferenceIsSavedAtOnceAndComesBackAfterARestart) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = WithKeys()}));
  ASSERT_TRUE(OpenDrawer());
  Shot("drawer-dark");

  // What a first start shows.
  EXPECT_EQ(Selected("overwrite"), "false");
  EXPECT_EQ(Selected("docsFormat"), "office");
  EXPECT_EQ(Selected("theme"), "dark");
  EXPECT_EQ(Eval("$('setRetries').value"), "3");
  EXPECT_EQ(Eval("$('setPreventSleep').checked"), true);
  EXPECT_EQ(Eval("$('setOpenWhenDone').checked"), false);
  EXPECT_EQ(Str("$('drawerDir').textContent"), Str("S.settings.downloadDir"));
  EXPECT_TRUE(Eval("$('setLanguage').disabled"));
  EXPECT_EQ(Str("$('aboutVersion').textContent"), "Version 1.3 · English");

  // Each change reaches the file on its own, without a step to confirm it.
  ASSERT_TRUE(ClickSeg("overwrite", "true"));
  EXPECT_TRUE(UntilOnFile("overwrite", true));
  EXPECT_TRUE(Until("$('savedNote').classList.contains('show')"));
  EXPECT_EQ(Selected("overwrite"), "true");

  ASSERT_TRUE(ClickSeg("docsFormat", "pdf"));
  EXPECT_TRUE(UntilOnFile("docsFormat", "pdf"));
  // On the empty screen there is no scan to tell about.
  EXPECT_EQ(Eval("document.querySelectorAll('.toast').length"), 0);

  Choose("setRetries", "5");
  EXPECT_TRUE(UntilOnFile("retries", 5));

  ASSERT_TRUE(ClickInView("#setPreventSleep"));
  EXPECT_TRUE(UntilOnFile("preventSleep", false));
  ASSERT_TRUE(ClickInView("#setOpenWhenDone"));
  EXPECT_TRUE(UntilOnFile("openWhenDone", true));

  ASSERT_TRUE(ClickSeg("theme", "light"));
  EXPECT_EQ(Eval("document.documentElement.dataset.theme"), "light");
  EXPECT_TRUE(UntilOnFile("theme", "light"));
  EXPECT_EQ(Str("$('themeBtn').title"), "Switch to dark theme");
  Shot("drawer-light");

  // The key is saved on its own button, and never in plain text.
  ASSERT_TRUE(ShowAdvanced());
  EXPECT_EQ(Str("$('advMore').textContent"), "Hide");
  ASSERT_TRUE(Type("#apiKey", std::string("  ") + kGoodKey + "  "));
  ASSERT_TRUE(ClickInView("#keySave"));
  EXPECT_TRUE(Until("$('keyResult').textContent === 'Saved. It will be used from the next scan.'"));
  EXPECT_EQ(Eval("S.settings.apiKey"), kGoodKey);
  EXPECT_EQ(Eval("$('apiKey').value"), kGoodKey);
  {
    Json key = OnFile("apiKey");
    ASSERT_TRUE(key.is_string());
    EXPECT_FALSE(key.get<std::string>().empty());
    EXPECT_EQ(key.get<std::string>().find(kGoodKey), std::string::npos) << "the key is on disk in plain text";
  }

  // The speed card's two settings go through the same routine.
  Eval("saveSettings({ speedLimitKB: 2048, parallel: 5 }), 0");
  EXPECT_TRUE(UntilOnFile("parallel", 5));
  EXPECT_EQ(OnFile("speedLimitKB"), 2048);
  // The installation's own records are untouched by the page's saves.
  EXPECT_EQ(OnFile("termsAccepted"), CurrentTermsVersion());

  ASSERT_TRUE(Restart());
  EXPECT_EQ(Eval("document.documentElement.dataset.theme"), "light");
  Json s = Eval("S.settings");
  EXPECT_EQ(s["overwrite"], true);
  EXPECT_EQ(s["docsFormat"], "pdf");
  EXPECT_EQ(s["retries"], 5);
  EXPECT_EQ(s["preventSleep"], false);
  EXPECT_EQ(s["openWhenDone"], true);
  EXPECT_EQ(s["theme"], "light");
  EXPECT_EQ(s["apiKey"], kGoodKey);
  EXPECT_EQ(s["speedLimitKB"], 2048);
  EXPECT_EQ(s["parallel"], 5);

  ASSERT_TRUE(OpenDrawer());
  EXPECT_EQ(Selected("overwrite"), "true");
  EXPECT_EQ(Selected("docsFormat"), "pdf");
  EXPECT_EQ(Selected("theme"), "light");
  EXPECT_EQ(Eval("$('setRetries').value"), "5");
  EXPECT_EQ(Eval("$('setPreventSleep').checked"), false);
  EXPECT_EQ(Eval("$('setOpenWhenDone').checked"), true);
  EXPECT_EQ(Eval("$('apiKey').value"), kGoodKey);
  EXPECT_EQ(Eval("$('apiKey').type"), "password");
  // The advanced section starts collapsed in every run.
  EXPECT_TRUE(Eval("$('advBody').hidden"));
}

TEST_F(DrawerTest, RetriesTheListDoesNotOfferShowAsThreeAndStayStored) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .settings = {{"retries", 4}}}));
  ASSERT_TRUE(OpenDrawer());
  EXPECT_EQ(Eval("$('setRetries').value"), "3");
  EXPECT_EQ(Eval("S.settings.retries"), 4);

  // "3 times" again is no change: nothing is saved.
  Choose("setRetries", "3");
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(Eval("$('savedNote').classList.contains('show')"));
  EXPECT_EQ(OnFile("retries"), 4);

  Choose("setRetries", "2");
  EXPECT_TRUE(UntilOnFile("retries", 2));
  EXPECT_EQ(Eval("$('setRetries').value"), "2");
}

TEST_F(DrawerTest, TestingAKeyGivesOneOfThreeAnswersAndSavesNothing) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = WithKeys()}));
  ASSERT_TRUE(OpenDrawer());
  ASSERT_TRUE(ShowAdvanced());

  struct Case {
    std::string typed;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      {"   ", false, "Enter an API key first."},
      {kBadKey, false,
       "Google doesn't accept this API key. Check that you copied all of it, with nothing added."},
      {std::string(" ") + kGoodKey + " ", true,
       "Key works. Large folders will now be listed with exact sizes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_TRUE(Type("#apiKey", c.typed));
    Eval("($('keyResult').hidden = true, 0)");
    ASSERT_TRUE(ClickInView("#keyTest"));
    ASSERT_TRUE(Until("!$('keyResult').hidden", Millis(40'000)));
    EXPECT_EQ(KeyResult(), c.answer);
    EXPECT_EQ(Eval("$('keyResult').classList.contains('ok')"), c.ok);
    EXPECT_TRUE(Until("$('keyTest').textContent === 'Test' && !$('keyTest').disabled"));
  }
  Shot("drawer-key-works");
  // Testing stores nothing.
  EXPECT_EQ(Eval("S.settings.apiKey || ''"), "");
  EXPECT_EQ(OnFile("apiKey").is_string() ? OnFile("apiKey") : Json(""), "");

  // Google out of reach.
  window().google().Stop();
  ASSERT_TRUE(ClickInView("#keyTest"));
  EXPECT_TRUE(Until("$('keyTest').disabled || !$('keyResult').classList.contains('ok')", Millis(5'000)));
  ASSERT_TRUE(Until("!$('keyTest').disabled && !$('keyResult').classList.contains('ok')", Millis(60'000)));
  EXPECT_EQ(KeyResult(), "Couldn't reach Google. Check your internet connection and try again.");
  Shot("drawer-key-unreachable");
}

TEST_F(DrawerTest, KeyFieldMasksShowsAndForgetsWhatWasNotSaved) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .settings = {{"apiKey", kGoodKey}}}));
  ASSERT_TRUE(OpenDrawer());
  ASSERT_TRUE(ShowAdvanced());
  EXPECT_EQ(Eval("$('apiKey').value"), kGoodKey);
  EXPECT_EQ(Eval("$('apiKey').type"), "password");
  EXPECT_EQ(Str("$('keyShow').title"), "Show");
  EXPECT_EQ(Eval("$('apiKey').spellcheck"), false);
  EXPECT_EQ(Str("$('apiKey').autocomplete"), "off");

  ASSERT_TRUE(ClickInView("#keyShow"));
  EXPECT_EQ(Eval("$('apiKey').type"), "text");
  EXPECT_EQ(Str("$('keyShow').title"), "Hide");
  ASSERT_TRUE(ClickInView("#keyShow"));
  EXPECT_EQ(Eval("$('apiKey').type"), "password");

  // Typed, not saved, drawer closed: reopening shows the saved key again.
  ASSERT_TRUE(Type("#apiKey", "typo", false));
  ASSERT_TRUE(Press({keys::kEscape}));
  ASSERT_TRUE(Until("!drawerOpen()"));
  ASSERT_TRUE(OpenDrawer());
  EXPECT_EQ(Eval("$('apiKey').value"), kGoodKey);
  EXPECT_TRUE(Eval("$('keyResult').hidden"));

  // An empty key removes it.
  ASSERT_TRUE(Type("#apiKey", ""));
  ASSERT_TRUE(ClickInView("#keySave"));
  EXPECT_TRUE(Until("$('keyResult').textContent === 'Key removed.'"));
  EXPECT_TRUE(UntilOnFile("apiKey", ""));
  EXPECT_EQ(Eval("S.settings.apiKey"), "");
}

TEST_F(DrawerTest, AnInvalidSavedKeyFallsBackToThePublicPagesWithAWarning) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = WithKeys()}));
  ASSERT_TRUE(OpenDrawer());
  ASSERT_TRUE(ShowAdvanced());
  ASSERT_TRUE(Type("#apiKey", kBadKey));
  ASSERT_TRUE(ClickInView("#keySave"));
  ASSERT_TRUE(Until("$('keyResult').textContent === 'Saved. It will be used from the next scan.'"));

  auto scan = Api("Scan", Json::array({kDefaultFolderLink}));
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ((*scan)["usingAPI"], false);
  ASSERT_TRUE((*scan)["warnings"].is_array() && !(*scan)["warnings"].empty()) << scan->dump();
  EXPECT_EQ((*scan)["warnings"][0],
            "Your API key isn't valid. Check it in Settings. Continuing without the API key.");
  // The tree is there all the same, from the public pages.
  EXPECT_EQ((*scan)["title"], "Holiday");
}

TEST_F(DrawerTest, FailedSavesSayWhyAndTheControlsShowWhatIsStored) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(OpenDrawer());
  BreakSettingsFile();
  // A page record gone stale: after the failed save the page shows what the
  // application has in effect again.
  auto inEffect = Api("GetSettings");
  ASSERT_TRUE(inEffect) << inEffect.error().message();
  const Json retries = (*inEffect)["retries"];
  ASSERT_TRUE(retries.is_number_integer() && retries != 9) << retries;
  Eval("(S.settings.retries = 9, 0)");

  ASSERT_TRUE(ClickSeg("overwrite", "true"));
  ASSERT_TRUE(Until("document.querySelector('.toast-err')"));
  EXPECT_EQ(Str("document.querySelector('.toast-err .toast-title').textContent"), "Could not save settings");
  EXPECT_EQ(Str("document.querySelector('.toast-err .toast-msg').textContent"), kCantSave);
  EXPECT_EQ(Selected("overwrite"), "false");
  EXPECT_EQ(Eval("S.settings.overwrite"), false);
  EXPECT_TRUE(Until("S.settings.retries === " + retries.dump()));
  // The application says once why nothing lasts.
  ASSERT_TRUE(Until("document.querySelector('.toast-warn')"));
  EXPECT_EQ(Str("document.querySelector('.toast-warn .toast-title').textContent"), "Settings can't be saved");

  // The theme changes the page at once and stays until the theme is drawn
  // again; the switch goes back to what is stored.
  ASSERT_TRUE(ClickSeg("theme", "light"));
  ASSERT_TRUE(Until("document.querySelectorAll('.toast-err').length >= 2"));
  EXPECT_EQ(Eval("document.documentElement.dataset.theme"), "light");
  EXPECT_EQ(Selected("theme"), "dark");
  // No second one (the first may have timed out by now).
  EXPECT_LE(Eval("document.querySelectorAll('.toast-warn').length").get<int>(), 1);
}

TEST_F(DrawerTest, PdfWhileAJobIsShownAppliesToTheNextScan) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(Api("Scan", Json::array({kDefaultFolderLink})));
  Eval("(S.phase === 'job' || setPhase('job'), 0)");
  ASSERT_TRUE(OpenDrawer());
  ASSERT_TRUE(ClickSeg("docsFormat", "pdf"));
  ASSERT_TRUE(Until("document.querySelector('.toast-info')"));
  EXPECT_EQ(Str("document.querySelector('.toast-info .toast-title').textContent"),
            "Applies to the next scan");
  EXPECT_EQ(Str("document.querySelector('.toast-info .toast-msg').textContent"),
            "Scan the link again to save Docs in the new format.");
  EXPECT_TRUE(UntilOnFile("docsFormat", "pdf"));
}

TEST_F(DrawerTest, HowToLinksOpenInTheBrowserAndLeaveThePage) {
  ASSERT_TRUE(Open(WithOpener({.terms = Terms::kCurrent})));
  ASSERT_TRUE(OpenDrawer());
  ASSERT_TRUE(ShowAdvanced());
  ASSERT_TRUE(ClickInView(".howto summary"));
  ASSERT_TRUE(Until("document.querySelector('.howto').open"));
  Shot("drawer-howto");
  const std::string page = Str("location.href");
  ASSERT_TRUE(ClickInView(".howto a[data-url*='projectcreate']"));
  ASSERT_TRUE(ClickInView(".howto a[data-url*='credentials']"));
  EXPECT_TRUE(UntilOpened(
      "https://console.cloud.google.com/projectcreate\nhttps://console.cloud.google.com/apis/credentials\n"));
  EXPECT_EQ(Str("location.href"), page);
  EXPECT_TRUE(Eval("drawerOpen()"));
}

TEST_F(DrawerTest, TheFolderPickerChangesTheFolderAndCancellingChangesNothing) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(OpenDrawer());
  const std::string before = Str("S.settings.downloadDir");
  const auto chosen = dir_ / "Chosen folder";
  std::filesystem::create_directories(chosen);

  // The picker is the window's own dialog; the keyboard drives it.
  auto picker = [&]() -> std::string {
    auto r =
        window().RunTool({"xdotool", "search", "--sync", "--name", "^Choose where to save downloads$"}, 20s);
    if (!r || r->code != 0) return "";
    std::string id = r->out.substr(0, r->out.find('\n'));
    return id;
  };

  ASSERT_TRUE(ClickInView("#drawerDirChange"));
  std::string id = picker();
  ASSERT_FALSE(id.empty()) << "no folder picker";
  ASSERT_TRUE(
      window().RunTool({"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "Escape"}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Str("S.settings.downloadDir"), before);
  EXPECT_EQ(Eval("document.querySelectorAll('.toast').length"), 0);

  ASSERT_TRUE(ClickInView("#drawerDirChange"));
  id = picker();
  ASSERT_FALSE(id.empty()) << "no folder picker";
  ASSERT_TRUE(
      window().RunTool({"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "ctrl+l"}));
  // A folder at a time, each given time to load: the chooser completes what
  // is typed from the folder's listing once it has it, and a completion that
  // comes in after later keys garbles the path.
  const std::string path = chosen.string() + "/";
  for (size_t from = 0; from < path.size();) {
    const size_t to = path.find('/', from) + 1;
    ASSERT_TRUE(window().RunTool({"xdotool", "type", "--delay", "20", path.substr(from, to - from)}));
    std::this_thread::sleep_for(300ms);
    from = to;
  }
  ASSERT_TRUE(window().RunTool({"xdotool", "key", "--clearmodifiers", "Return"}));
  ASSERT_TRUE(Until("S.settings.downloadDir !== " + Json(before).dump(), Millis(20'000)));
  EXPECT_EQ(Str("S.settings.downloadDir"), chosen.string());
  EXPECT_EQ(Str("$('drawerDir').textContent"), chosen.string());
  EXPECT_EQ(OnFile("downloadDir"), chosen.string());
}

TEST_F(DrawerTest, SectionsLeadToSupportDocumentsAndCredits) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(OpenDrawer());
  EXPECT_EQ(Str("$('drawerClose').title"), "Close");
  EXPECT_EQ(Str("$('setLanguage').title"), "More languages are coming");

  // Keyboard users land in the drawer.
  EXPECT_TRUE(Until("$('drawer').contains(document.activeElement)"));

  const std::pair<const char*, const char*> docs[] = {
      {"terms", "Terms and Conditions"},
      {"privacy", "Privacy Policy"},
      {"disclaimer", "Disclaimer"},
      {"licenses", "Open-source licences"},
  };
  for (const auto& [name, title] : docs) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ClickInView(std::string(".legal-grid [data-doc='") + name + "']"));
    ASSERT_TRUE(
        WaitPage("return !$('docDialog').hidden && docShown === arguments[0] && "
                 "$('docBody').querySelector('h1') && $('docBody').querySelector('h1').textContent === "
                 "arguments[1]",
                 Millis(5'000), Json::array({name, title})));
    // Escape closes the viewer and leaves the drawer open.
    ASSERT_TRUE(Press({keys::kEscape}));
    EXPECT_FALSE(Shown("#docDialog"));
    EXPECT_TRUE(Eval("drawerOpen()"));
  }

  ASSERT_TRUE(ClickInView("#drawerSupport"));
  EXPECT_TRUE(Shown("#supportDialog"));
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Shown("#supportDialog"));
  EXPECT_TRUE(Eval("drawerOpen()"));

  // Five taps on the logo, each soon after the last, show the credits.
  EXPECT_FALSE(Shown("#credits"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ClickInView("#about .about-logo"));
  EXPECT_FALSE(Shown("#credits"));
  ASSERT_TRUE(ClickInView("#about .about-logo"));
  EXPECT_TRUE(Until("!$('credits').hidden"));

  // A click on the scrim closes the drawer; focus returns to the settings button.
  ASSERT_TRUE(ClickInView("#drawerClose"));
  EXPECT_TRUE(Until("!drawerOpen() && !$('scrim').classList.contains('show')"));
  EXPECT_EQ(Eval("document.activeElement === $('settingsBtn')"), true);
  ASSERT_TRUE(Until("getComputedStyle($('drawer')).visibility === 'hidden'"));
  ASSERT_TRUE(OpenDrawer());
  Eval("($('scrim').click(), 0)");
  EXPECT_TRUE(Until("!drawerOpen()"));
}

}  // namespace
}  // namespace solvane::testing
