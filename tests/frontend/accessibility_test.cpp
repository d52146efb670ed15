// Accessibility of every screen, measured with axe-core in the real window:
// one sweep per theme over the first run, the terms update, the empty state,
// the drawer, the dialogs, the news panel and a job scanned, running and
// finished with failures. No violation of impact "serious" or "critical".
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "frontend/page_test_support.h"
#include "frontend/sample_job.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

// axe-core as installed by scripts/install-deps (npm ci in frontend/).
std::string AxeSource() {
  const auto file = std::filesystem::path(SOLVANE_TESTS_DIR) / ".." / "frontend" / "node_modules" /
                    "axe-core" / "axe.min.js";
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Screen {
  const char* name;
  const char* show;  // page statements that bring the screen up
  const char* hide;  // and put it away again
};

// In the order they are swept; each starts from the one before put away.
const Screen kScreens[] = {
    {"empty state", "setPhase('empty')", ""},
    {"first run, welcome", "openWelcome()", ""},
    {"first run, terms", "showObPage(2)", ""},
    {"first run, ready", "showObPage(3)", "$('welcome').hidden = true; onboarding(false)"},
    {"terms update", "openTermsUpdate()", "$('termsUpdate').hidden = true; onboarding(false)"},
    {"drawer", "openDrawer(); toggleAdvanced()", "toggleAdvanced(); closeDrawer()"},
    {"support form", "openSupport()", "closeSupport()"},
    {"legal viewer", "openDoc('terms')", "closeDoc()"},
    {"update dialog",
     "renderUpdate({state: 'available', version: '9.1.0', current: '1.0.0', size: 31457280, canInstall: "
     "true, "
     "notes: 'Faster scans.', mandatory: false}); openUpdate()",
     "closeUpdate(); renderUpdate({state: 'none', checked: true})"},
    {"news panel",
     "renderNotices([{id: 1, title: 'Maintenance tonight', body: 'Downloads may pause.', level: 'warning', "
     "dismissible: true, ctaLabel: 'Details', ctaUrl: 'https://solvane.example/m', seen: true}, "
     "{id: 2, title: 'New in 1.3', body: 'Faster scans.', level: 'success', dismissible: false, seen: "
     "true}]); "
     "toggleNews(true)",
     "toggleNews(false); renderNotices([])"},
    {"scanned job", nullptr, ""},
    {"speed-limit dialog", "openLimit()", "closeLimit()"},
    {"running job", nullptr, ""},
    {"finished job with failures", nullptr, ""},
};

class AccessibilityTest : public PageTest {
 protected:
  // Serious and critical violations on the page as it is, one a line.
  std::string Violations() {
    auto r = wd().Await(
        "axe.run(document, {resultTypes: ['violations']}).then((res) => res.violations"
        ".filter((v) => v.impact === 'serious' || v.impact === 'critical')"
        ".map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.map((n) => n.target.join(' ') + "
        "(n.failureSummary ? ' [' + n.failureSummary.replace(/\\s+/g, ' ') + ']' : '')).join(', '))"
        ".join('\\n'))");
    if (!r) return "axe failed: " + r.error().message();
    return r->is_string() ? r->get<std::string>() : r->dump();
  }

  // Waits until nothing slides or fades any more (endless spinners aside).
  void Settle() {
    EXPECT_TRUE(
        Until("document.getAnimations().every((a) => a.playState !== 'running' || "
              "a.effect.getComputedTiming().iterations === Infinity)",
              Millis(5'000)));
  }

  void Sweep(const std::string& theme) {
    const std::string axe = AxeSource();
    ASSERT_FALSE(axe.empty()) << "axe-core is missing: run scripts/install-deps (npm ci in frontend/)";
    ASSERT_TRUE(Open({.terms = Terms::kCurrent, .theme = theme}));
    ASSERT_TRUE(Until("S.settings !== null && document.documentElement.dataset.theme === '" + theme + "'"));
    // The page's policy forbids eval: the library goes in as a script body.
    ASSERT_TRUE(wd().Execute(axe + "\nreturn typeof window.axe;"));
    for (const Screen& s : kScreens) {
      SCOPED_TRACE(s.name);
      const std::string name = s.name;
      if (name == "scanned job") {
        ASSERT_EQ(Eval("(() => {" + std::string(kLoadJob) + "})()"), "job");
      } else if (name == "running job") {
        ASSERT_EQ(Eval("(() => {" + std::string(kRunning) + "})()"), "running");
      } else if (name == "finished job with failures") {
        ASSERT_EQ(Eval("(() => {" + std::string(kFailed) + "})()"), "done");
      } else {
        ASSERT_TRUE(Exec(std::string(s.show) + "; return 1;"));
      }
      if (name == "legal viewer") {
        ASSERT_TRUE(Until("'terms' in docCache && !!$('docBody').querySelector('h1')"));
      }
      Settle();
      EXPECT_EQ(Violations(), "") << "theme " << theme;
      std::string shot = "a11y-" + theme + "-" + name;
      for (char& c : shot) c = (c == ' ' || c == ',') ? '-' : c;
      Shot(shot);
      if (*s.hide) {
        ASSERT_TRUE(Exec(std::string(s.hide) + "; return 1;"));
      }
    }
  }
};

TEST_F(AccessibilityTest, EveryScreenInTheDarkTheme) { Sweep("dark"); }

TEST_F(AccessibilityTest, EveryScreenInTheLightTheme) { Sweep("light"); }

}  // namespace
}  // namespace solvane::testing
