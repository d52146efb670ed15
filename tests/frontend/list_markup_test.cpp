// Names from Drive are text: markup in a file or folder name shows as typed
// and runs nothing, in the tree, the flat list, the job title, the warnings,
// error texts and tooltips.
#include <string>

#include "fake-google/scenario.h"
#include "frontend/job_flow.h"
#include "frontend/sample_job.h"

namespace solvane::testing {
namespace {

constexpr const char* kImg = "<img src=x onerror=window.__pwned=1>";
constexpr const char* kSvg = "\"><svg onload=window.__pwned=2>";
constexpr const char* kTitle = "<b onmouseover=window.__pwned=3>Plans</b> & 'more'";

using ListMarkupTest = JobFlowTest;

// Nothing of the page was parsed from a name, nothing ran.
constexpr const char* kNothingRan =
    "document.querySelectorAll('#main img:not(.empty-logo), #main svg:not(.ic), #progressCard b').length === "
    "0 && "
    "typeof window.__pwned === 'undefined'";

TEST_F(ListMarkupTest, AScannedNameWithMarkupRunsNothing) {
  fakegoogle::Scenario s;
  s.name = "markup";
  s.AddFolder("", "fldMarkRoot0000000001", kTitle);
  s.AddFile("fldMarkRoot0000000001", "filMarkImg00000000001", kImg, 1000);
  s.AddFolder("fldMarkRoot0000000001", "fldMarkSvg00000000001", kSvg);
  s.AddFile("fldMarkSvg00000000001", "filMarkIn000000000001", "inside onerror.txt", 10);
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = s}));
  ASSERT_TRUE(ScanToJob("https://drive.google.com/drive/folders/fldMarkRoot0000000001"));

  // The application hands over names made safe for a file system; each row
  // shows its node's name as text.
  const Json names = Eval("NODES.name");
  ASSERT_EQ(names.size(), 4U);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(RowText(static_cast<int>(i), ".nm"), names[i]);
  EXPECT_EQ(Eval("$('jobTitle').textContent === S.job.title"), true);
  ASSERT_TRUE(wd().SendKeys(*wd().Find("#filterInput"), "onerror"));
  ASSERT_TRUE(Until("S.search === 'onerror' && S.rows.length === 2"));
  EXPECT_TRUE(Eval(kNothingRan));
  Shot("list-markup");
}

TEST_F(ListMarkupTest, MarkupHandedToThePageStaysText) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  // A result as the loader takes it, with markup wherever text can come from.
  auto loaded = Exec(std::string(kAsSent) + R"JS(
    const [img, svg, title] = arguments;
    const n = (i, p, name, f, d, path, na) => Object.assign({i, p, n: name, f, s: 10, m: '', d, path}, na ? {na} : {});
    loadJob(asSent({title, usingAPI: false, warnings: [svg + ' could not be read'],
             nodes: [n(0, -1, title, true, 0, title), n(1, 0, img, false, 1, title + '/' + img),
                     n(2, 0, svg, true, 1, title + '/' + svg), n(3, 2, 'x.txt', false, 2, title + '/' + svg + '/x.txt'),
                     n(4, 0, 'form', false, 1, title + '/form', img)],
             tick: null}));
    applyTick({state: 'done', speed: 0, limit: 0, parallel: 3, doneBytes: 0, totalBytes: 30, unknownSize: 0,
               percent: 0, eta: 0, etaApprox: false, elapsed: 1,
               files: {total: 2, done: 0, skipped: 0, failed: 1, active: 0, queued: 1, excluded: 0, na: 1},
               updates: [{i: 1, st: 'failed', d: 0, s: 10, sp: 0, e: img},
                         {i: 3, st: 'retrying', d: 0, s: 10, sp: 0, e: svg}], dir: ''});
    return NODES.count;)JS",
                     Json::array({kImg, kSvg, kTitle}));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(RowText(1, ".nm"), kImg);
  EXPECT_EQ(RowText(2, ".nm"), kSvg);
  EXPECT_EQ(RowText(1, ".c-status"), kImg);
  EXPECT_EQ(Str(RowExpr(1) + ".querySelector('.st').title"), kImg);
  EXPECT_EQ(RowText(3, ".c-status"), kSvg);
  EXPECT_EQ(Str(RowExpr(4) + ".querySelector('.st').title"), kImg);
  EXPECT_EQ(Str(RowExpr(1) + ".querySelector('.nm').title"), std::string(kTitle) + "/" + kImg);
  EXPECT_EQ(Str("$('jobTitle').textContent"), kTitle);
  EXPECT_EQ(Str("$('warnStrip').querySelector('.warn-text').textContent"),
            std::string(kSvg) + " could not be read");
  // The flat list's folder line.
  ASSERT_TRUE(Exec("S.search = 'x.txt'; S.rowsDirty = true; renderList(); return 1;"));
  EXPECT_EQ(RowText(3, ".where"), std::string(kTitle) + "/" + kSvg);
  EXPECT_TRUE(Eval(kNothingRan));
}

}  // namespace
}  // namespace solvane::testing
