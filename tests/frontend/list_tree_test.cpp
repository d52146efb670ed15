// The file list as a person works with it: the filter and the tabs, the
// select-all box and folder boxes with their mixed state, opening and closing
// folders, how much of a tree opens by itself, and a folder of nothing but
// unavailable items.
#include <cstdio>
#include <string>

#include "fake-google/scenario.h"
#include "frontend/job_flow.h"
#include "frontend/sample_job.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoot = "fldTreRoot00000000001";
constexpr const char* kRootLink = "https://drive.google.com/drive/folders/fldTreRoot00000000001";

fakegoogle::Scenario Reports() {
  fakegoogle::Scenario s;
  s.name = "reports";
  s.AddFolder("", kRoot, "Office");
  s.AddFile(kRoot, "filTreRep000000000001", "Report final.pdf", 40000);
  s.AddFile(kRoot, "filTreNot000000000001", "notes.txt", 900);
  s.AddFolder(kRoot, "fldTreYear0000000001", "2024");
  s.AddFile("fldTreYear0000000001", "filTreRep000000000002", "report-q1.xlsx", 12000);
  s.AddFile("fldTreYear0000000001", "filTreImg000000000001", "chart.png", 3000);
  s.AddFolder(kRoot, "fldTreForm0000000001", "Forms");
  s.AddDoc("fldTreForm0000000001", "docTreForm0000000001", "Sign-up", fakegoogle::kFormMime);
  s.AddDoc("fldTreForm0000000001", "docTreForm0000000002", "Feedback", fakegoogle::kFormMime);
  return s;
}

using ListTreeTest = JobFlowTest;

std::string ShownPaths() { return "S.rows.map((i) => pathOf(i)).join('|')"; }

TEST_F(ListTreeTest, FilterTabsAndSelection) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = Reports()}));
  ASSERT_TRUE(ScanToJob(kRootLink));
  const int year = Node("Office/2024");
  const int forms = Node("Office/Forms");
  const int q1 = Node("Office/2024/report-q1.xlsx");
  const int root = Node("Office");
  ASSERT_GE(q1, 0);

  // A folder of forms only: "Empty", its box can't be ticked.
  EXPECT_EQ(RowText(forms, ".c-status"), "Empty");
  EXPECT_TRUE(Eval(RowExpr(forms) + ".querySelector('.box').disabled"));
  EXPECT_EQ(RowText(forms, ".c-size"), "—");

  // "report" in the All tab: a flat list of the matching files, each with its folder under the name.
  ASSERT_TRUE(wd().SendKeys(*wd().Find("#filterInput"), "report"));
  ASSERT_TRUE(Until("S.search === 'report'"));
  EXPECT_EQ(Str(ShownPaths()), "Office/2024/report-q1.xlsx|Office/Report final.pdf");
  EXPECT_EQ(RowText(q1, ".where"), "Office/2024");
  EXPECT_EQ(RowText(Node("Office/Report final.pdf"), ".where"), "Office");
  EXPECT_EQ(Eval(RowExpr(q1) + ".querySelector('.chev')"), nullptr);
  Shot("list-filter");

  ASSERT_TRUE(wd().SendKeys(*wd().Find("#filterInput"), "zzz"));
  ASSERT_TRUE(Until("S.search === 'reportzzz'"));
  EXPECT_TRUE(Shown("#listEmpty"));
  EXPECT_EQ(Str("$('listEmpty').textContent"), "No files match your filter");
  ASSERT_TRUE(wd().Clear(*wd().Find("#filterInput")));
  ASSERT_TRUE(wd().SendKeys(*wd().Find("#filterInput"), std::string("x") + keys::kBackspace));
  ASSERT_TRUE(Until("S.search === ''"));
  EXPECT_FALSE(Shown("#listEmpty"));

  // Tabs with their counts and their empty texts.
  EXPECT_EQ(Str("[...document.querySelectorAll('#tabs .tab')].map((t) => t.textContent).join(',')"),
            "All4,Downloading0,Queued4,Completed0,Failed0");
  struct TabCase {
    const char* tab;
    const char* rows;
    const char* empty;
  };
  for (const TabCase& c :
       {TabCase{"failed", "", "No failed files"}, TabCase{"active", "", "Nothing downloading right now"},
        TabCase{"done", "", "Nothing here"},
        TabCase{"queued",
                "Office/2024/chart.png|Office/2024/report-q1.xlsx|Office/notes.txt|"
                "Office/Report final.pdf",
                ""}}) {
    ASSERT_TRUE(Click(std::string("#tabs [data-tab='") + c.tab + "']"));
    EXPECT_TRUE(Eval(std::string("S.tab === '") + c.tab + "'"));
    EXPECT_EQ(Str(ShownPaths()), c.rows) << c.tab;
    if (*c.empty) {
      EXPECT_EQ(Str("$('listEmpty').textContent"), c.empty) << c.tab;
    }
    EXPECT_EQ(Shown("#listEmpty"), *c.empty != '\0') << c.tab;
  }
  ASSERT_TRUE(Click("#tabs [data-tab='all']"));

  // One file of 2024 unticked: the folder and the top are mixed, and so is select-all.
  ASSERT_TRUE(ClickRowPart(q1, ".box"));
  EXPECT_EQ(Str(RowExpr(year) + ".querySelector('.box').getAttribute('aria-checked')"), "mixed");
  EXPECT_EQ(Str(RowExpr(root) + ".querySelector('.box').getAttribute('aria-checked')"), "mixed");
  EXPECT_EQ(Str("$('selectAll').getAttribute('aria-checked')"), "mixed");
  EXPECT_EQ(RowText(year, ".c-status"), "1 of 2 files");
  EXPECT_TRUE(Eval(RowExpr(q1) + ".classList.contains('dim')"));
  // A mixed folder's box selects the rest.
  ASSERT_TRUE(ClickRowPart(year, ".box"));
  EXPECT_EQ(Str(RowExpr(year) + ".querySelector('.box').getAttribute('aria-checked')"), "true");
  EXPECT_EQ(Str("$('selectAll').getAttribute('aria-checked')"), "true");

  // Select-all clears everything (Start can't be pressed), and selects it all again.
  ASSERT_TRUE(Click("#selectAll"));
  EXPECT_EQ(Str("$('selectAll').getAttribute('aria-checked')"), "false");
  EXPECT_EQ(Str("$('selLine').textContent"), "0 of 4 files selected");
  EXPECT_TRUE(Eval("document.querySelector(\"#jobActions [data-act='start']\").disabled"));
  ASSERT_TRUE(Click("#selectAll"));
  // Public folders list no sizes, so the line has none.
  EXPECT_EQ(Str("$('selLine').textContent"), "All 4 files selected");
  EXPECT_FALSE(Eval("document.querySelector(\"#jobActions [data-act='start']\").disabled"));

  // A folder row opens and closes on a click; Collapse all keeps only the top open.
  ASSERT_TRUE(ClickRowPart(year, ".nm"));
  EXPECT_EQ(Eval("S.expanded[" + std::to_string(year) + "]"), 0);
  EXPECT_EQ(Str(ShownPaths()),
            "Office|Office/2024|Office/Forms|Office/Forms/Feedback|Office/Forms/Sign-up|"
            "Office/notes.txt|Office/Report final.pdf");
  ASSERT_TRUE(Click("#expandAll"));
  EXPECT_EQ(Eval("S.rows.length"), 9);
  ASSERT_TRUE(Click("#collapseAll"));
  EXPECT_EQ(Str(ShownPaths()), "Office|Office/2024|Office/Forms|Office/notes.txt|Office/Report final.pdf");
  ASSERT_TRUE(ClickRowPart(year, ".chev"));
  EXPECT_EQ(Eval("S.rows.length"), 7);
  EXPECT_EQ(Str(RowExpr(year) + ".querySelector('.chev').title"), "Collapse");
}

// A root with `files` files in it, and a folder two levels down.
fakegoogle::Scenario Wide(int files) {
  fakegoogle::Scenario s;
  s.name = "wide";
  s.AddFolder("", kRoot, "Wide");
  s.AddFolder(kRoot, "fldTreLvl100000000001", "Level 1");
  s.AddFolder("fldTreLvl100000000001", "fldTreLvl200000000001", "Level 2");
  s.AddFile("fldTreLvl100000000001", "filTreLvl100000000001", "one.txt", 10);
  s.AddFile("fldTreLvl200000000001", "filTreLvl200000000001", "two.txt", 10);
  for (int i = 0; i < files; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "filTreWide%011d", i);
    s.AddFile(kRoot, id, "f" + std::to_string(i) + ".txt", 10);
  }
  return s;
}

TEST_F(ListTreeTest, FourHundredNodesOpenEveryFolderOneMoreOnlyTheTop) {
  // 1 root + 2 folders + 2 files + 395 = 400 nodes.
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = Wide(395)}));
  ASSERT_TRUE(ScanToJob(kRootLink));
  ASSERT_EQ(Eval("NODES.count"), 400);
  EXPECT_EQ(Eval("[...NODES.folder.keys()].filter((i) => NODES.folder[i]).map((i) => S.expanded[i])"),
            Json::array({1, 1, 1}));
  EXPECT_EQ(Eval("S.rows.length"), 400);

  // One file more, scanned again: 401 nodes, only the top folder open.
  window().google().Update(
      [](fakegoogle::Scenario& s) { s.AddFile(kRoot, "filTreWideExtra00001", "extra.txt", 10); });
  ASSERT_TRUE(TypeLink(kRootLink));
  ASSERT_TRUE(Until("S.phase === 'job' && NODES.count === 401", 20s));
  EXPECT_EQ(Eval("[...NODES.folder.keys()].filter((i) => NODES.folder[i]).map((i) => S.expanded[i])"),
            Json::array({1, 0, 0}));
  EXPECT_EQ(Eval("S.rows.length"), 398);  // everything but the inside of Level 1
  EXPECT_EQ(Eval("$('listScroll').scrollTop"), 0);
}

// In a window of the default size the job fits without scrolling the main
// area: the list card takes the height the cards above it leave. A main area
// that scrolls flashes its scroll bar each time the list's height changes,
// and the whole page repaints every frame while the bar fades.
TEST_F(ListTreeTest, TheJobFitsTheWindowWithTheListTakingWhatIsLeft) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = Reports()}));
  ASSERT_TRUE(ScanToJob(kRootLink));
  const std::string main = "document.querySelector('.main')";
  EXPECT_EQ(Eval(main + ".scrollHeight <= " + main + ".clientHeight"), true);
  // The card reaches down to the main area's bottom padding.
  const Json gap = Eval("(() => { const m = " + main +
                        ".getBoundingClientRect(); const c = document.querySelector('.list-card')"
                        ".getBoundingClientRect(); return m.bottom - c.bottom; })()");
  ASSERT_TRUE(gap.is_number()) << gap;
  EXPECT_LE(gap.get<double>(), 40.0);
  EXPECT_GE(Eval("document.querySelector('.list-card').offsetHeight").get<int>(), 210);
}

// Rows are pooled and redraw only the parts that changed, so a row that
// showed a folder, then a file, then a search hit must end up exactly as a
// row drawn afresh for its node; and the name cell keeps its shape.
TEST_F(ListTreeTest, ReusedRowsShowWhatANewRowWould) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  Eval("(() => {" + std::string(kAsSent) + R"JS(
    // Three levels of folders with files of every status between them.
    const nodes = [];
    const ups = [];
    const sts = ['queued', 'active', 'done', 'failed', 'excluded', 'na', 'paused', 'skipped'];
    const add = (p, name, f, d, path) => {
      const i = nodes.length;
      nodes.push({i, p, n: name, f, s: f ? -1 : 1000 + i, m: f ? 'application/vnd.google-apps.folder' : '', d, path});
      if (!f) ups.push({i, st: sts[i % sts.length], d: (i % 3) * 300, s: 1000 + i, sp: 4096 * (i % 5),
                        e: i % sts.length === 3 ? 'Server said no' : ''});
      return i;
    };
    const root = add(-1, 'Top', true, 0, 'Top');
    for (let a = 0; a < 6; a++) {
      const fa = add(root, 'Part ' + a, true, 1, 'Top/Part ' + a);
      for (let k = 0; k < 7; k++) add(fa, 'a' + k + (k % 2 ? '.jpg' : '.pdf'), false, 2, 'Top/Part ' + a + '/a' + k);
      const fb = add(fa, 'Inner', true, 2, 'Top/Part ' + a + '/Inner');
      for (let k = 0; k < 9; k++) add(fb, 'b' + k + '.txt', false, 3, 'Top/Part ' + a + '/Inner/b' + k + '.txt');
    }
    loadJob(asSent({title: 'Top', usingAPI: false, warnings: null, nodes, tick: null}));
    applyTick({state: 'paused', speed: 0, limit: 0, parallel: 3, doneBytes: 0, totalBytes: 0, unknownSize: 0,
               percent: 0, eta: 0, etaApprox: false, elapsed: 1, files: {total: ups.length}, updates: ups});
    expandAll();
    return 0;
  })())JS");
  ASSERT_TRUE(Until("S.phase === 'job' && S.rows.length > 100"));

  // Every shown row against a row drawn afresh for the same node.
  const std::string same = R"JS((() => {
    renderList();
    const bad = [];
    for (const el of $('listScroll').querySelectorAll('.row:not([hidden])')) {
      const d = document.createElement('div');
      renderRow(d, el._i, flatList(), canEdit());
      if (d.className !== el.className || d.innerHTML !== el.innerHTML) bad.push(pathOf(el._i));
    }
    return bad.join(', ');
  })())JS";
  const auto scrollTo = [&](const char* where) {
    Eval(std::string("($('listScroll').scrollTop = ") + where + ", renderList(), 0)");
  };
  EXPECT_EQ(Str(same), "");
  scrollTo("$('listScroll').scrollHeight / 2");
  EXPECT_EQ(Str(same), "");
  scrollTo("$('listScroll').scrollHeight");
  EXPECT_EQ(Str(same), "");
  // The flat list of search hits, with where each one is.
  Eval("(S.search = 'b', S.rowsDirty = true, renderList(), 0)");
  ASSERT_TRUE(Until("flatList() && S.rows.length > 0"));
  EXPECT_EQ(Str(same), "");
  Eval("(S.search = '', S.rowsDirty = true, renderList(), 0)");
  scrollTo("0");
  EXPECT_EQ(Str(same), "");
  Eval("(toggleOpen(S.rows[1]), renderList(), 0)");
  EXPECT_EQ(Str(same), "");

  // The parts of a folder's name cell have their own sizes.
  EXPECT_EQ(Eval(R"JS((() => {
    const row = [...$('listScroll').querySelectorAll('.row')].find((el) => !el.hidden && el._i === S.rows[0]);
    const w = (css) => Math.round(row.querySelector(css).getBoundingClientRect().width);
    return [w('.chev'), w('.box'), w('.kind')];
  })())JS"),
            Json::array({20, 18, 28}));
}

}  // namespace
}  // namespace solvane::testing
