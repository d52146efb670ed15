// The page's list and transfer logic as tables, run in the page on a small
// scan result handed to its loader: subtree ends and shown rows, aggregates
// after ticks, status texts, limit stops, exact limits and the graph's scale.
#include <string>

#include "frontend/job_flow.h"
#include "frontend/sample_job.h"

namespace solvane::testing {
namespace {

// Root/            0
//   A/             1
//     a1.txt 100   2
//     a2.bin ?     3
//   B/             4
//     Form (na)    5
//   c.txt 50       6
constexpr const char* kLoad = R"JS(
  const node = (i, p, n, f, s, d, path, na) => {
    const r = {i, p, n, f, s, m: f ? 'application/vnd.google-apps.folder' : '', d, path};
    if (na) r.na = na;
    return r;
  };
  const nodes = [
    node(0, -1, 'Root', true, -1, 0, 'Root'),
    node(1, 0, 'A', true, -1, 1, 'Root/A'),
    node(2, 1, 'a1.txt', false, 100, 2, 'Root/A/a1.txt'),
    node(3, 1, 'a2.bin', false, -1, 2, 'Root/A/a2.bin'),
    node(4, 0, 'B', true, -1, 1, 'Root/B'),
    node(5, 4, 'Form', false, -1, 2, 'Root/B/Form', "Google Forms can't be downloaded."),
    node(6, 0, 'c.txt', false, 50, 1, 'Root/c.txt'),
  ];
  const up = (i, st, d, s, e) => Object.assign({i, st, d, s, sp: 0}, e ? {e} : {});
  loadJob(asSent({title: 'Root', usingAPI: false, warnings: null, nodes,
           tick: {state: 'ready', speed: 0, limit: 0, parallel: 0, doneBytes: 0, totalBytes: 150,
                  unknownSize: 1, percent: 0, eta: 0, etaApprox: false, elapsed: 0,
                  files: {total: 3, done: 0, skipped: 0, failed: 0, active: 0, queued: 3, excluded: 0, na: 1},
                  updates: [up(2, 'queued', 0, 100), up(3, 'queued', 0, -1),
                            up(5, 'na', 0, -1, "Google Forms can't be downloaded."), up(6, 'queued', 0, 50)],
                  dir: '/tmp/x'}}));
  return NODES.count;
)JS";

// Each test starts from the seven-node tree of kLoad, freshly loaded into an opened page, so row
// numbers such as 3 or 6 in the tests are node numbers of that tree. Ticks and selections made in
// one test don't reach the next.
class ListLogicTest : public JobFlowTest {
 protected:
  // A fatal failure here keeps the test body from running, so no test reads node 6 of a tree that
  // failed to load.
  void SetUp() override {
    ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
    // kLoad calls asSent without defining it, so the kAsSent text has to come first in the same
    // script.
    auto n = Exec(std::string(kAsSent) + kLoad);
    ASSERT_TRUE(n) << n.error().message();
    // The script returns NODES.count. A changed tree must change this number and the index tables
    // in the tests below.
    ASSERT_EQ(*n, 7);
  }

  // A tick in the given state with these rows ("updates").
  Json Tick(const std::string& state, const std::string& updates) {
    // The fields are laid over a copy of the last tick, so whatever isn't named here, such as the
    // totals and file counts, keeps its earlier value. The updates are pasted in as JavaScript
    // source, which is why "null" works as well as a list. The trailing true gives Eval a plain
    // value to return. The fixed speed of 2048 is what the speed history is compared with.
    return Eval("(applyTick(Object.assign({}, S.tick, {state: '" + state +
                "', speed: 2048, updates: " + updates + "})), true)");
  }
};

TEST_F(ListLogicTest, SubtreeEndsAndShownRows) {
  // An end is the index just past the node's last descendant, which works because nodes are stored
  // parent first. A (1) holds 2 and 3, so its end is 4; a file's end is its own index plus one.
  EXPECT_EQ(Eval("[...S.end]"), Json::array({7, 4, 3, 4, 6, 6, 7}));
  // Seven nodes: every folder opens; every downloadable file is selected.
  EXPECT_EQ(Eval("[...S.expanded]"), Json::array({1, 1, 0, 0, 1, 0, 0}));
  // Only files carry a tick here: folders stay 0, and so does the unavailable Form (5).
  EXPECT_EQ(Eval("[...S.checked]"), Json::array({0, 0, 1, 1, 0, 0, 1}));

  struct Case {
    const char* setup;
    Json rows;
  };
  // The steps build on each other in one page, so their order matters. Closing A and then B leaves
  // 0, 1, 4, 6. The search for 't' also finds a2.bin and Form, because "Root" in their paths has a
  // t. The last step returns to the tree as collapseAll left it, with the top folder still open.
  for (const Case& c : {
           Case{"", Json::array({0, 1, 2, 3, 4, 5, 6})},
           Case{"toggleOpen(1)", Json::array({0, 1, 4, 5, 6})},
           Case{"toggleOpen(4)", Json::array({0, 1, 4, 6})},
           Case{"toggleOpen(0)", Json::array({0})},
           Case{"expandAll()", Json::array({0, 1, 2, 3, 4, 5, 6})},
           Case{"collapseAll()", Json::array({0, 1, 4, 6})},
           Case{"S.search = 't'; S.rowsDirty = true",
                Json::array({2, 3, 5, 6})},                                   // every file whose path matches
           Case{"S.search = 'A/'; S.rowsDirty = true", Json::array({2, 3})},  // case-insensitive
           Case{"S.search = ''; chooseTab('queued')", Json::array({2, 3, 6})},
           Case{"chooseTab('done')", Json::array()},
           Case{"chooseTab('all')", Json::array({0, 1, 4, 6})},
       }) {
    SCOPED_TRACE(c.setup);
    // The empty setup checks the rows as loaded, before anything is toggled.
    if (*c.setup) {
      ASSERT_TRUE(Exec(std::string(c.setup) + "; return 1;"));
    }
    // Rows are recomputed on the spot, so the check doesn't depend on when the page next redraws.
    EXPECT_EQ(Eval("(computeRows(), S.rows)"), c.rows);
  }
}

TEST_F(ListLogicTest, AggregatesFollowTicksAndSelection) {
  // The aggregates are arrays with one slot per folder; LIST.slot turns a node number into that
  // slot. The expected arrays below follow the order of these nine keys.
  const std::string agg =
      "['all','sel','fin','unk','size','done','started','sizeAll','unkAll'].map((k) => "
      "S.agg[k][LIST.slot[arguments[0]]])";
  // Before anything ran.
  EXPECT_EQ(Eval(agg, Json::array({0})), Json::array({3, 3, 0, 1, 150, 0, 0, 150, 1}));
  // B holds nothing but the unavailable Form, which counts in none of the figures, not even 'all'.
  EXPECT_EQ(Eval(agg, Json::array({4})), Json::array({0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The bytes are the known sizes only, 100 + 50; a2.bin is counted under unknown instead.
  EXPECT_EQ(Eval("selectionSummary()"), Json({{"files", 3}, {"all", 3}, {"bytes", 150}, {"unknown", 1}}));

  Tick("running",
       "[{i: 2, st: 'done', d: 100, s: 100, sp: 0}, {i: 3, st: 'active', d: 30, s: -1, sp: 900},"
       " {i: 6, st: 'failed', d: 10, s: 50, sp: 0, e: 'Boom'}]");
  // Bytes done are 100 + 30 + 10 = 140, so the failed file's part still counts, but only a1.txt
  // counts as finished.
  EXPECT_EQ(Eval(agg, Json::array({0})), Json::array({3, 3, 1, 1, 150, 140, 1, 150, 1}));
  // A leaves out c.txt: 100 + 30 = 130 bytes done, and 100 known with one size missing.
  EXPECT_EQ(Eval(agg, Json::array({1})), Json::array({2, 2, 1, 1, 100, 130, 1, 100, 1}));
  EXPECT_EQ(Eval("[nodeAt(6).st, nodeAt(6).e, nodeAt(3).sp]"), Json::array({"failed", "Boom", 900}));

  // A size learnt from the server, a new name from the server, an excluded file.
  Tick("running",
       "[{i: 3, st: 'active', d: 60, s: 120, sp: 1000, n: 'a2 (1).bin', path: 'Root/A/a2 (1).bin'},"
       " {i: 6, st: 'excluded', d: 10, s: 50, sp: 0}, {i: 99, st: 'done', d: 1, s: 1}]");
  // The learnt size moves a2.bin from unknown to known: 100 + 120 = 220 in size, 100 + 60 = 160
  // done.
  EXPECT_EQ(Eval(agg, Json::array({1})), Json::array({2, 2, 1, 0, 220, 160, 1, 220, 0}));
  // The excluded c.txt drops out of the selected count, the size and the bytes done, yet stays in
  // 'all' and 'sizeAll': 220 + 50 = 270. The update for node 99, which doesn't exist, must change
  // nothing.
  EXPECT_EQ(Eval(agg, Json::array({0})), Json::array({3, 2, 1, 0, 220, 160, 1, 270, 0}));
  EXPECT_EQ(Eval("[nodeAt(3).n, nodeAt(3).path, S.checked[6]]"),
            Json::array({"a2 (1).bin", "Root/A/a2 (1).bin", 0}));

  // Speed history: one value per running tick, a zero on the tick that leaves running.
  EXPECT_EQ(Eval("S.speed"), Json::array({2048, 2048}));
  // Two paused ticks in a row: the first adds the closing zero, the second must add nothing.
  Tick("paused", "null");
  Tick("paused", "null");
  EXPECT_EQ(Eval("S.speed"), Json::array({2048, 2048, 0}));
  // The history keeps at most 240 values, however many are pushed.
  EXPECT_EQ(Eval("(Array.from({length: 300}, () => pushSpeed(5)), S.speed.length)"), 240);
}

TEST_F(ListLogicTest, StatusTexts) {
  struct Case {
    const char* row;  // fields laid over node 6 (size 50, selected)
    const char* text;
    const char* title;
  };
  // Percentages come from the size of 50: 20 bytes give 40%, 49 give 98%. With s at -1 there is no
  // percentage, so an active row shows its bytes instead and a queued one just its status. The
  // table relies on one row's fields not carrying over: 98% needs the size 50 again after a row
  // that set -1.
  for (const Case& c : {
           Case{"{st: 'active', dn: 20, sp: 2048}", "40%2.00 KiB/s", ""},
           Case{"{st: 'active', dn: 4000, s: -1}", "3.91 KiB", ""},
           Case{"{st: 'retrying', e: 'Retrying (1 of 3): slow'}", "Retrying (1 of 3): slow",
                "Retrying (1 of 3): slow"},
           Case{"{st: 'retrying', e: ''}", "Retrying…", ""},
           Case{"{st: 'paused', dn: 49}", "98%Paused", ""},
           Case{"{st: 'done', dn: 50}", "Done", ""},
           Case{"{st: 'skipped'}", "Already saved", "This file was already in the download folder"},
           Case{"{st: 'failed', e: 'Disk full.'}", "Disk full.", "Disk full."},
           Case{"{st: 'failed', e: ''}", "Failed", ""},
           Case{"{st: 'excluded'}", "Not selected", ""},
           Case{"{st: 'na', e: 'No file.'}", "Can't download", "No file."},
           Case{"{st: 'queued', dn: 5}", "10%Queued", ""},
           Case{"{st: 'queued', dn: 0}", "Queued", ""},
           Case{"{st: 'queued', dn: 5, s: -1}", "Queued", ""},
       }) {
    SCOPED_TRACE(c.row);
    // The status markup is parsed in a detached div. textContent joins neighbouring parts without
    // a space, hence "40%2.00 KiB/s". The title is that of the first element having one, or empty.
    Json got = Eval("(() => { const r = Object.assign(nodeAt(6), " + std::string(c.row) +
                    "); const d = document.createElement('div'); d.innerHTML = fileStatus(r, 6);"
                    " const t = d.querySelector('[title]'); return [d.textContent, t ? t.title : '']; })()");
    EXPECT_EQ(got, Json::array({c.text, c.title}));
  }
  // Not selected and never started.
  EXPECT_EQ(Eval("(S.checked[6] = 0, (() => { const d = document.createElement('div');"
                 " d.innerHTML = fileStatus(nodeAt(6), 6); return d.textContent; })())"),
            "Not selected");
}

TEST_F(ListLogicTest, FolderStatusTexts) {
  // Gives the text, the width of the bar (empty when there is no bar) and whether the bar is
  // green.
  const std::string text =
      "(() => { const d = document.createElement('div'); d.innerHTML = folderStatus(arguments[0]);"
      " return [d.textContent, d.querySelector('.rbar i')?.style.width ?? '',"
      " !!d.querySelector('.rbar.green')]; })()";
  EXPECT_EQ(Eval(text, Json::array({0})), Json::array({"3 files", "", false}));
  // A folder with only unavailable files reads as empty.
  EXPECT_EQ(Eval(text, Json::array({4})), Json::array({"Empty", "", false}));
  ASSERT_TRUE(Exec("toggleCheck(3); return 1;"));
  EXPECT_EQ(Eval(text, Json::array({1})), Json::array({"1 of 2 files", "", false}));
  ASSERT_TRUE(Exec("toggleCheck(1); return 1;"));  // mixed → all
  EXPECT_EQ(Eval("[S.checked[2], S.checked[3]]"), Json::array({1, 1}));
  ASSERT_TRUE(Exec("toggleCheck(1); return 1;"));  // all → none
  EXPECT_EQ(Eval("[S.checked[2], S.checked[3]]"), Json::array({0, 0}));
  EXPECT_EQ(Eval(text, Json::array({1})), Json::array({"0 of 2 files", "", false}));
  // Ticking A again also restores both of its files for the progress checks below, which count
  // two.
  ASSERT_TRUE(Exec("toggleCheck(1); toggleCheck(5); return 1;"));  // an unavailable file can't be ticked
  EXPECT_EQ(Eval("S.checked[5]"), 0);

  // Started: by bytes when every selected size is known, else by files.
  Tick("running", "[{i: 2, st: 'done', d: 100, s: 100}, {i: 3, st: 'active', d: 10, s: 300}]");
  // By bytes: (100 + 10) of (100 + 300) is 27.5%.
  EXPECT_EQ(Eval(text, Json::array({1})), Json::array({"1/2", "27.5%", false}));
  // A size of -1 makes the known 300 unknown again, so the bar falls back to files: 1 of 2 is 50%.
  Tick("running", "[{i: 3, st: 'active', d: 10, s: -1}]");
  EXPECT_EQ(Eval(text, Json::array({1})), Json::array({"1/2", "50%", false}));
  Tick("done", "[{i: 3, st: 'done', d: 10, s: 10}]");
  EXPECT_EQ(Eval(text, Json::array({1})), Json::array({"2/2", "100%", true}));
  // The selection is locked while running, free again when done.
  EXPECT_TRUE(Eval("canEdit()"));
}

// The job's figures as the progress card shows a tick: the known part with
// "+" while sizes are missing, and a time left only when one is known.
TEST_F(ListLogicTest, JobFiguresWhileSizesAreMissing) {
  struct Case {
    const char* tick;
    const char* pct;
    const char* bytes;
    const char* eta;
    const char* etaTitle;
  };
  const char* kEstimated = "Estimated: some file sizes are not known yet";
  // Percentages are cut, not rounded, so 99.9 shows as 99 and never as an early 100. An eta of 0
  // means none is known and shows a dash; a paused job shows a dash even with an eta of 30.
  for (const Case& c : {
           Case{"{state: 'running', percent: 66.9, doneBytes: 100, totalBytes: 150, unknownSize: 1, eta: 25, "
                "etaApprox: true}",
                "66", "100 B of 150 B+", "~25s", kEstimated},
           // More done than the sizes known: the done bytes are the floor.
           Case{"{state: 'running', percent: 10, doneBytes: 4096, totalBytes: 150, unknownSize: 1, eta: 0, "
                "etaApprox: false}",
                "10", "4.00 KiB of 4.00 KiB+", "—", ""},
           Case{"{state: 'running', percent: 0, doneBytes: 0, totalBytes: 0, unknownSize: 2, eta: 0, "
                "etaApprox: false}",
                "0", "0 B", "—", ""},
           // Every size known: the plain figures; retrying with nothing moving is no "0s".
           Case{"{state: 'running', percent: 99.9, doneBytes: 150, totalBytes: 150, unknownSize: 0, eta: 0, "
                "etaApprox: false}",
                "99", "150 B of 150 B", "—", ""},
           Case{"{state: 'running', percent: 50, doneBytes: 75, totalBytes: 150, unknownSize: 0, eta: 1, "
                "etaApprox: false}",
                "50", "75 B of 150 B", "1s", ""},
           Case{"{state: 'paused', percent: 50, doneBytes: 75, totalBytes: 150, unknownSize: 0, eta: 30, "
                "etaApprox: false}",
                "50", "75 B of 150 B", "—", ""},
       }) {
    SCOPED_TRACE(c.tick);
    // Each case names every figure it checks, so nothing left from the case before can decide the
    // result. The null updates come last and leave the rows alone.
    ASSERT_EQ(
        Eval(std::string("(applyTick(Object.assign({}, S.tick, ") + c.tick + ", {updates: null})), true)"),
        true);
    EXPECT_EQ(Str("$('figPct').textContent"), c.pct);
    EXPECT_EQ(Str("$('figBytes').textContent"), c.bytes);
    EXPECT_EQ(Str("$('figEta').textContent"), c.eta);
    EXPECT_EQ(Str("$('figEta').title"), c.etaTitle);
  }
}

TEST_F(ListLogicTest, LimitStopsExactLimitsAndGraphScale) {
  struct Stop {
    double kb;
    int stop;
  };
  // Zero and negative limits share stop 14, after the last real one. On a boundary the lower stop
  // wins, 192 giving 0 and 193 giving 1, and huge values end at 13.
  for (const Stop& c : {Stop{0, 14}, Stop{-5, 14}, Stop{1, 0}, Stop{128, 0}, Stop{192, 0}, Stop{193, 1},
                        Stop{700, 2}, Stop{768, 2}, Stop{800, 3}, Stop{102400, 13}, Stop{1e9, 13}}) {
    EXPECT_EQ(Eval("limitStop(arguments[0])", Json::array({c.kb})), c.stop) << c.kb;
  }
  struct Exact {
    const char* typed;
    int factor;
    int kb;
  };
  // The factor is the unit in bytes and the result is in KiB: 1.5 × 1048576 / 1024 = 1536.
  // Anything above zero is raised to at least 32, so 0.01 MiB (10.24 KiB) becomes 32, while empty,
  // zero and negative input gives 0.
  for (const Exact& c :
       {Exact{"1.5", 1048576, 1536}, Exact{"10", 1024, 32}, Exact{"0", 1024, 0}, Exact{"", 1048576, 0},
        Exact{"-1", 1024, 0}, Exact{"31.6", 1024, 32}, Exact{"40.4", 1024, 40}, Exact{"0.01", 1048576, 32},
        Exact{"100", 1048576, 102400}}) {
    EXPECT_EQ(Eval("exactLimitKB(arguments[0], arguments[1])", Json::array({c.typed, c.factor})), c.kb)
        << c.typed << " × " << c.factor;
  }
  struct Scale {
    Json points;
    double limit;
    double top;
  };
  // The top is the larger of two values: the highest point, taken as at least 262144, times 1.15,
  // and the limit times 1.12. With a limit of 1048576, a peak of 1000 leaves the limit in charge,
  // but 2000000 outgrows it.
  for (const Scale& c :
       {Scale{Json::array(), 0, 262144 * 1.15}, Scale{Json::array({1000, 100000}), 0, 262144 * 1.15},
        Scale{Json::array({10, 1000000}), 0, 1000000 * 1.15},
        Scale{Json::array({1000}), 1048576, 1048576 * 1.12},
        Scale{Json::array({2000000}), 1048576, 2000000 * 1.15}}) {
    EXPECT_DOUBLE_EQ(
        Eval("graphTop(arguments[0], arguments[1])", Json::array({c.points, c.limit})).get<double>(), c.top);
  }
}

}  // namespace
}  // namespace solvane::testing
