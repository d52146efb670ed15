// The page from the keyboard: Tab stays inside a modal dialog, closing one
// gives the focus back to what opened it, the focus stays on a control that a
// redraw replaces, the recent links open with the arrow keys, and Ctrl+V
// reaches the link field only from the main screen.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frontend/page_test_support.h"
#include "frontend/sample_job.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

// The tests save this link first and kRecentB second, so kRecentB has index 1 in the recent list.
// That is why two presses of Down and then Enter are expected to fill in kRecentB, and why Up from
// the field is expected to mark recent-1.
constexpr const char* kRecentA = "https://drive.google.com/drive/folders/fldKeyRecentA000000001";
constexpr const char* kRecentB = "https://drive.google.com/drive/folders/fldKeyRecentB000000001";

// Puts every overlay away and the focus nowhere, so each case starts on the
// main screen.
constexpr const char* kReset =
    "if (docOpen()) closeDoc(); $('supportDialog').hidden = true; $('limitDialog').hidden = true; "
    "$('updateDialog').hidden = true; U.info = null; if (drawerOpen()) closeDrawer(); toggleNews(false); "
    "$('linkInput').value = ''; hideRecent(); if (document.activeElement) document.activeElement.blur(); "
    "return 1;";

// Wraps page statements in a function that is called at once, so names the body declares stay
// local and several bodies can run in one script. The closing semicolon lets results be joined, as
// in Job(kLoadJob) + Job(kRunning), or followed by more statements.
std::string Job(std::string_view body) { return "(() => {" + std::string(body) + "})();"; }

// One keyboard scenario as data. RunCase pastes the strings into page scripts, so setup and after
// must be statements, while start and end must be single expressions.
struct KeyCase {
  const char* name;
  std::string setup;                             // page statements before the focus is placed
  std::string start;                             // page expression: the element focused first
  // Each inner list is one Press call: {{Shift, Tab}} is a single chord of two keys, {{Tab},
  // {Tab}} is two presses in a row. An empty list sends no keys.
  std::vector<std::vector<std::string>> chords;  // pressed one after another
  std::string after;                             // page statements after the keys ("" for none)
  std::string end;                               // page expression that must become true
};

class KeyboardTest : public PageTest {
 protected:
  // A failed ASSERT here returns from this function only, so the caller's loop still goes on to
  // the next case.
  void RunCase(const KeyCase& c) {
    SCOPED_TRACE(c.name);
    // The reset comes before the case, not after it, so a case that stopped halfway can't leave
    // its dialog open for the next one.
    ASSERT_TRUE(Exec(kReset));
    // Waits for the drawer's computed visibility, since asking it to close doesn't prove that it
    // is already gone from the screen.
    ASSERT_TRUE(Until("getComputedStyle($('drawer')).visibility === 'hidden'"));
    if (!c.setup.empty()) {
      ASSERT_TRUE(Exec(c.setup + "; return 1;"));
    }
    // Let opening dialogs place their own focus first.
    std::this_thread::sleep_for(200ms);
    // focus() does nothing, without an error, on an element that can't take it. Comparing with
    // activeElement catches that, and a missing element gives false, so no keys are sent to the
    // wrong place.
    ASSERT_TRUE(Eval("(() => { const el = " + c.start + "; if (!el) return false; el.focus(); " +
                     "return document.activeElement === el; })()"))
        << "could not focus " << c.start;
    for (const auto& chord : c.chords) {
      ASSERT_TRUE(Press(chord));
      // Gives the page time to act on one chord before the next: in the Enter, Escape cases the
      // dialog must be open before Escape arrives.
      std::this_thread::sleep_for(150ms);
    }
    if (!c.after.empty()) {
      ASSERT_TRUE(Exec(c.after + "; return 1;"));
    }
    EXPECT_TRUE(Until(c.end, 3s))
        << "focus is on "
        << Str("document.activeElement ? document.activeElement.outerHTML.slice(0, 120) : "
               "'nothing'");
  }
};

TEST_F(KeyboardTest, FocusGoesWhereTheUserExpects) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent,
                    .theme = "dark",
                    .settings = {{"recentLinks", Json::array({kRecentA, kRecentB})}}}));
  ASSERT_TRUE(Until("S.settings !== null"));
  // Deliberately left open: a case appends the node index and two closing brackets, as in row +
  // "4))". It matches on _i, not on the position among the row elements, and passes over hidden
  // ones.
  const std::string row = "([...$('listScroll').querySelectorAll('.row')].find((r) => !r.hidden && r._i === ";
  // Cases about giving the focus back open the dialog by pressing Enter on its control instead of
  // calling the page's function in setup, so there is an opener to return to. The last case
  // presses nothing: its after step applies a paused tick while Pause has the focus.
  const KeyCase cases[] = {
      {"Tab after the support form's last control wraps to its first",
       "openSupport()",
       "$('supSend')",
       {{keys::kTab}},
       "",
       "document.activeElement === tabbables($('supportDialog'))[0]"},
      {"Shift+Tab before its first control wraps to its last",
       "openSupport()",
       "tabbables($('supportDialog'))[0]",
       {{keys::kShift, keys::kTab}},
       "",
       "document.activeElement === $('supSend')"},
      {"Escape closes the support form and gives the focus back to Help",
       "",
       "$('helpBtn')",
       {{keys::kEnter}, {keys::kEscape}},
       "",
       "$('supportDialog').hidden && document.activeElement === $('helpBtn')"},
      {"Tab stays inside the legal viewer",
       "openDoc('terms')",
       "$('docClose')",
       {{keys::kTab}, {keys::kTab}},
       "",
       "$('docDialog').contains(document.activeElement)"},
      {"Escape closes the legal viewer and gives the focus back to its link",
       "",
       "document.querySelector(\".legal-links [data-doc='privacy']\")",
       {{keys::kEnter}, {keys::kEscape}},
       "",
       "$('docDialog').hidden && document.activeElement === "
       "document.querySelector(\".legal-links [data-doc='privacy']\")"},
      {"Tab stays inside the drawer",
       "openDrawer()",
       "$('drawerClose')",
       {{keys::kShift, keys::kTab}},
       "",
       "$('drawer').contains(document.activeElement)"},
      {"Arrow keys and Enter take a recent link",
       "",
       "$('linkInput')",
       {{keys::kDown}, {keys::kDown}, {keys::kEnter}},
       "",
       "$('linkInput').value === '" + std::string(kRecentB) + "' && $('recentList').hidden"},
      {"Arrow up from the field marks the last recent link",
       "",
       "$('linkInput')",
       {{keys::kUp}},
       "",
       "!$('recentList').hidden && $('recentList').querySelector('.active').dataset.recent === '1' && "
       "$('linkInput').getAttribute('aria-activedescendant') === 'recent-1'"},
      {"Escape closes the speed-limit dialog and gives the focus back to the limit",
       Job(kLoadJob),
       "$('limitLabel')",
       {{keys::kEnter}, {keys::kEscape}},
       "",
       "$('limitDialog').hidden && document.activeElement === $('limitLabel')"},
      {"Space on a row's box keeps the focus on that box",
       Job(kLoadJob),
       row + "4)).querySelector('.box')",
       {{keys::kSpace}},
       "",
       "S.checked[4] === 0 && document.activeElement.classList.contains('box') && "
       "document.activeElement.closest('.row')._i === 4"},
      {"Space on a folder's chevron keeps the focus on that chevron",
       Job(kLoadJob),
       row + "1)).querySelector('.chev')",
       {{keys::kSpace}},
       "",
       "S.expanded[1] === 0 && document.activeElement.classList.contains('chev') && "
       "document.activeElement.closest('.row')._i === 1"},
      {"Space on a tab keeps the focus on that tab",
       Job(kLoadJob),
       "$('tabs').querySelector(\"[data-tab='done']\")",
       {{keys::kSpace}},
       "",
       "S.tab === 'done' && document.activeElement.dataset.tab === 'done'"},
      {"Pause turning into Resume keeps the focus on the job's button",
       Job(kLoadJob) + Job(kRunning),
       "$('jobActions').querySelector(\"[data-act='pause']\")",
       {},
       "applyTick(Object.assign({}, S.tick, {state: 'paused', updates: []}))",
       "document.activeElement.dataset.act === 'resume'"},
  };
  for (const auto& c : cases) RunCase(c);
}

// The field holds a marker text while each layer is open. If the text and the focus both stay as
// they were, the shortcut didn't get through to the field.
TEST_F(KeyboardTest, CtrlVReachesTheLinkFieldOnlyFromTheMainScreen) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .theme = "dark"}));
  ASSERT_TRUE(Until("S.settings !== null"));
  struct Layer {
    const char* name;
    std::string open;
    std::string focus;
  };
  const Layer layers[] = {
      {"drawer", "openDrawer()", "$('drawerClose')"},
      {"speed-limit dialog", Job(kLoadJob) + "openLimit()", "$('limitCancel')"},
      {"update dialog",
       "renderUpdate({state: 'available', version: '9.1.0', current: '1.0.0', canInstall: true}); "
       "openUpdate()",
       "$('updLater')"},
      {"legal viewer", "openDoc('terms')", "$('docClose')"},
  };
  for (const auto& l : layers) {
    SCOPED_TRACE(l.name);
    ASSERT_TRUE(Exec(kReset));
    ASSERT_TRUE(Until("getComputedStyle($('drawer')).visibility === 'hidden'"));
    // The marker must be set after kReset, which empties the field.
    ASSERT_TRUE(Exec("$('linkInput').value = 'typed before'; " + l.open + "; return 1;"));
    std::this_thread::sleep_for(200ms);
    // The layer must really hold the focus, or the key press would not be testing that layer.
    ASSERT_TRUE(
        Eval("(() => { " + l.focus + ".focus(); return document.activeElement === " + l.focus + "; })()"));
    ASSERT_TRUE(Press({keys::kControl, "v"}));
    // The checks below expect that nothing happens, so there is no condition to wait for; a fixed
    // pause gives a wrong reaction time to show.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Str("$('linkInput').value"), "typed before");
    EXPECT_FALSE(Eval("document.activeElement === $('linkInput')"));
  }
  // The main screen: the field is emptied and takes the focus, so the paste lands there.
  ASSERT_TRUE(Exec(kReset));
  ASSERT_TRUE(Until("getComputedStyle($('drawer')).visibility === 'hidden'"));
  // The speed-limit layer loaded a job and kReset doesn't remove it, so the phase is set back to
  // empty here.
  ASSERT_TRUE(Exec("setPhase('empty'); $('linkInput').value = 'typed before'; return 1;"));
  ASSERT_TRUE(Press({keys::kControl, "v"}));
  // Asks only that the marker is gone, not what replaced it, so the test also passes with an empty
  // clipboard.
  EXPECT_TRUE(Until("document.activeElement === $('linkInput') && $('linkInput').value !== 'typed before'"));
}

}  // namespace
}  // namespace solvane::testing
