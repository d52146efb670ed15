// Overlays: the legal-document viewer (above everything, even the first run)
// and Escape closing only the topmost of the page's overlays.
#include <string>

#include "frontend/page_test_support.h"

namespace solvane::testing {
namespace {

class OverlayTest : public PageTest {
 protected:
  // Waits for the viewer to show a loaded document; its first heading.
  std::string ShownDocTitle() {
    if (!Until("!$('docDialog').hidden && $('docBody').querySelector('h1')")) return "";
    return Str("$('docBody').querySelector('h1').textContent");
  }
};

TEST_F(OverlayTest, LegalLinksOfTheFirstRunOpenTheViewerAboveIt) {
  ASSERT_TRUE(Open({.terms = Terms::kUnset}));
  ASSERT_TRUE(Until("!$('welcome').hidden"));
  ASSERT_TRUE(Click("#obStart"));

  ASSERT_TRUE(Click(".ob-page[data-page='2'] a[data-doc='privacy']"));
  EXPECT_EQ(ShownDocTitle(), "Privacy Policy");
  EXPECT_EQ(Eval("document.querySelector('.doc-tab.selected').dataset.doc"), "privacy");
  // The viewer is what the user sees in the middle of the window.
  EXPECT_TRUE(Eval("$('docDialog').contains(document.elementFromPoint(innerWidth / 2, innerHeight / 2))"));
  // The link sits in the agreement's label, yet following it ticks nothing.
  EXPECT_FALSE(Eval("$('obAgree').checked"));
  Shot("legal-over-first-run");

  // The tabs switch documents in place.
  ASSERT_TRUE(Click(".doc-tab[data-doc='licenses']"));
  EXPECT_TRUE(
      Until("$('docBody').querySelector('h1') && "
            "$('docBody').querySelector('h1').textContent === 'Open-source licences'"));
  EXPECT_EQ(Eval("document.querySelector('.doc-tab.selected').dataset.doc"), "licenses");

  // Escape closes the viewer and nothing else: the same page of the flow is back.
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Shown("#docDialog"));
  EXPECT_TRUE(Shown("#welcome"));
  EXPECT_EQ(Eval("OB.page"), 2);
  EXPECT_TRUE(Shown(".ob-page[data-page='2']"));

  // The flow itself can't be closed.
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_TRUE(Shown("#welcome"));
  EXPECT_EQ(Eval("OB.page"), 2);
}

TEST_F(OverlayTest, TermsDialogLinksOpenTheViewerToo) {
  ASSERT_TRUE(Open({.terms = Terms::kOlder}));
  ASSERT_TRUE(Until("!$('termsUpdate').hidden"));
  ASSERT_TRUE(Click("#termsUpdate a[data-doc='disclaimer']"));
  EXPECT_EQ(ShownDocTitle(), "Disclaimer");
  ASSERT_TRUE(Click("#docClose"));
  EXPECT_FALSE(Shown("#docDialog"));
  EXPECT_TRUE(Shown("#termsUpdate"));
}

TEST_F(OverlayTest, EveryDocumentCarriesItsTitleAndProductLine) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(Until("S.settings"));
  const std::pair<const char*, const char*> docs[] = {
      {"terms", "Terms and Conditions"},
      {"privacy", "Privacy Policy"},
      {"disclaimer", "Disclaimer"},
      {"licenses", "Open-source licences"},
  };
  for (const auto& [name, title] : docs) {
    SCOPED_TRACE(name);
    Eval("openDoc(arguments[0]), 0", Json::array({name}));
    ASSERT_TRUE(WaitPage("return arguments[0] in docCache && docShown === arguments[0]",
                         std::chrono::seconds(5), Json::array({name})));
    EXPECT_EQ(Str("$('docBody').querySelector('h1').textContent"), title);
    EXPECT_TRUE(
        Eval("$('docBody').querySelector('.doc-meta').textContent"
             ".startsWith('Solvane Downloader · Version 1.3.0')"));
    EXPECT_EQ(Eval("$('docBody').scrollTop"), 0);
  }
  // The terms have fourteen numbered sections.
  Eval("openDoc('terms'), 0");
  ASSERT_TRUE(Until("$('docBody').querySelectorAll('h2').length > 0"));
  EXPECT_EQ(
      Eval("[...$('docBody').querySelectorAll('h2')].map((h, i) => h.textContent.startsWith((i + 1) + '. '))"
           ".filter(Boolean).length"),
      14);
  // Opened from the empty state's links as well.
  Eval("closeDoc(), 0");
  ASSERT_TRUE(Click("#emptyState a[data-doc='terms']"));
  EXPECT_EQ(ShownDocTitle(), "Terms and Conditions");
  Shot("legal-terms");
}

TEST_F(OverlayTest, UnreadableDocumentSaysSoAndIsTriedAgain) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(Until("S.settings"));
  Eval("(window.realFetch = window.fetch, window.fetch = () => Promise.reject(new TypeError('gone')), 0)");
  ASSERT_TRUE(Click("#emptyState a[data-doc='disclaimer']"));
  ASSERT_TRUE(Until("$('docBody').querySelector('.doc-error')"));
  EXPECT_EQ(Str("$('docBody').textContent"),
            "This document could not be opened. Please reinstall Solvane Downloader.");
  EXPECT_FALSE(Eval("'disclaimer' in docCache"));

  Eval("(window.fetch = window.realFetch, closeDoc(), 0)");
  ASSERT_TRUE(Click("#emptyState a[data-doc='disclaimer']"));
  EXPECT_EQ(ShownDocTitle(), "Disclaimer");
  EXPECT_TRUE(Eval("'disclaimer' in docCache"));
}

TEST_F(OverlayTest, PressOutsideTheViewerClosesIt) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(Until("S.settings"));
  ASSERT_TRUE(Click("#emptyState a[data-doc='privacy']"));
  EXPECT_EQ(ShownDocTitle(), "Privacy Policy");
  // Inside the box: stays.
  ASSERT_TRUE(Eval("(() => { const r = document.querySelector('.doc-box').getBoundingClientRect();"
                   " return r.width < innerWidth - 30 && r.height < innerHeight - 30; })()")
                  .get<bool>())
      << "the viewer leaves no dimmed area in this window";
  Json box = Eval(
      "(() => { const r = document.querySelector('.doc-box').getBoundingClientRect();"
      " return [Math.round(r.left + 40), Math.round(r.top + 120)]; })()");
  ASSERT_TRUE(PressAt(box[0].get<int>(), box[1].get<int>()));
  EXPECT_TRUE(Shown("#docDialog"));
  // On the dimmed area: closes.
  ASSERT_TRUE(PressAt(8, 8));
  EXPECT_TRUE(Until("$('docDialog').hidden"));
}

TEST_F(OverlayTest, EscapeClosesOnlyTheTopmostOverlay) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(Until("S.settings && !setupNeeded()"));

  // Drawer, then a dialog above it (the drawer's support button will open it).
  ASSERT_TRUE(Click("#settingsBtn"));
  ASSERT_TRUE(Until("drawerOpen()"));
  Eval("openSupport(), 0");
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Shown("#supportDialog"));
  EXPECT_TRUE(Eval("drawerOpen()"));

  // The legal viewer above the drawer.
  Eval("openDoc('terms'), 0");
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Shown("#docDialog"));
  EXPECT_TRUE(Eval("drawerOpen()"));

  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Eval("drawerOpen()"));
  EXPECT_EQ(Str("$('drawer').getAttribute('aria-hidden')"), "true");
  ASSERT_TRUE(Until("getComputedStyle($('drawer')).visibility === 'hidden'"));

  // The news panel.
  ASSERT_TRUE(Click("#bellBtn"));
  EXPECT_TRUE(Shown("#newsPanel"));
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Shown("#newsPanel"));

  // The help button's dialog on its own; then Escape with nothing open is harmless.
  ASSERT_TRUE(Click("#helpBtn"));
  EXPECT_TRUE(Shown("#supportDialog"));
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Shown("#supportDialog"));
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_TRUE(Shown("#emptyState"));
}

TEST_F(OverlayTest, EscapeWithTheDrawerAndTheSpeedLimitDialogClosesTheDialog) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(Until("S.settings && !setupNeeded()"));
  ASSERT_TRUE(Click("#settingsBtn"));
  ASSERT_TRUE(Until("drawerOpen()"));
  Eval("openLimit(), 0");
  ASSERT_TRUE(Shown("#limitDialog"));
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Shown("#limitDialog"));
  EXPECT_TRUE(Eval("drawerOpen()"));
}

TEST_F(OverlayTest, CtrlVOutsideTextFieldsPastesIntoTheLinkField) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(Until("S.settings && !setupNeeded()"));
  const std::string stale = "https://example.com/old";
  auto reset = [&] {
    Eval("($('linkInput').value = arguments[0], document.activeElement && document.activeElement.blur(), 0)",
         Json::array({stale}));
  };

  // Nothing focused: the field is emptied and takes the focus, so the paste lands there.
  reset();
  ASSERT_TRUE(Press({keys::kControl, "v"}));
  EXPECT_TRUE(Until("document.activeElement === $('linkInput')"));
  EXPECT_NE(Eval("$('linkInput').value"), stale);

  // Typing in a text field (the link field itself): the key is left to the
  // field, which keeps what it holds.
  reset();
  Eval("($('linkInput').focus(), $('linkInput').setSelectionRange(0, 0), 0)");
  ASSERT_TRUE(Press({keys::kControl, "v"}));
  EXPECT_NE(Eval("$('linkInput').value").get<std::string>().find(stale), std::string::npos);

  // The support form is open: left alone.
  reset();
  Eval("(openSupport(), document.activeElement && document.activeElement.blur(), 0)");
  ASSERT_TRUE(Press({keys::kControl, "v"}));
  EXPECT_EQ(Eval("$('linkInput').value"), stale);
  EXPECT_FALSE(Eval("document.activeElement === $('linkInput')"));
}

TEST_F(OverlayTest, CtrlVDoesNothingDuringTheFirstRun) {
  ASSERT_TRUE(Open({.terms = Terms::kUnset}));
  ASSERT_TRUE(Until("!$('welcome').hidden"));
  Eval("($('linkInput').value = 'kept', document.activeElement.blur(), 0)");
  ASSERT_TRUE(Press({keys::kControl, "v"}));
  EXPECT_EQ(Eval("$('linkInput').value"), "kept");
  EXPECT_FALSE(Eval("document.activeElement === $('linkInput')"));
}

TEST_F(OverlayTest, DrawerClosesFromItsButtonAndTheScrim) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  ASSERT_TRUE(Until("S.settings && !setupNeeded()"));
  ASSERT_TRUE(OpenDrawer());
  EXPECT_EQ(Str("$('aboutVersion').textContent"), "Version " + Str("appInfo.shortVersion") + " · English");
  ASSERT_TRUE(Click("#drawerClose"));
  EXPECT_FALSE(Eval("drawerOpen()"));

  ASSERT_TRUE(OpenDrawer());
  ASSERT_TRUE(PressAt(40, 300));  // the scrim, left of the drawer
  EXPECT_TRUE(Until("!drawerOpen()"));
}

}  // namespace
}  // namespace solvane::testing
