// From a pasted folder link to files on disk, as the page shows it: the
// scanning card with its progress, the tree with sizes, kinds, unavailable
// items and warnings, a subfolder left out, rows moving through their
// statuses while the window title follows the percentage, and the files.
#include <filesystem>
#include <string>

#include "fake-google/scenario.h"
#include "frontend/job_flow.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFileA = "filWinA000000000000001";

// The default folder, a little slow to list, with a shortcut back to the top
// (which the scan skips with a warning) and a.bin held halfway for a while.
fakegoogle::Scenario SlowHoliday() {
  auto s = DefaultScenario();
  s.server.latencyMs = 250;
  fakegoogle::Item back;
  back.id = "shcWinBack00000000001";
  back.name = "Back to Holiday";
  back.mimeType = std::string(fakegoogle::kShortcutMime);
  back.parent = "fldWinSub000000000001";
  back.target = kDefaultFolderId;
  s.Add(back);
  auto* a = s.Find(kFileA);
  a->faults.stallAt = 60000;
  a->faults.stallTimes = 1;
  a->faults.stallMs = 3000;
  return s;
}

using ListFlowTest = JobFlowTest;

TEST_F(ListFlowTest, FolderLinkToFilesOnDisk) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = SlowHoliday()}));

  ASSERT_TRUE(TypeLink(kDefaultFolderLink));
  // The scanning card while Google is read, with the folder and file counts.
  ASSERT_TRUE(Until("S.phase === 'scanning'"));
  EXPECT_TRUE(Shown("#scanCard"));
  EXPECT_FALSE(Shown("#emptyState"));
  EXPECT_TRUE(Eval("$('scanBtn').disabled"));
  EXPECT_TRUE(
      Until("/^\\d[\\d,.]* folders? · \\d[\\d,.]* files? found$/.test($('scanLine').textContent)", 10s))
      << Str("$('scanLine').textContent");
  Shot("list-flow-scanning");

  ASSERT_TRUE(Until("S.phase === 'job'", 20s));
  EXPECT_FALSE(Shown("#scanCard"));
  EXPECT_FALSE(Eval("$('scanBtn').disabled"));
  EXPECT_EQ(Str("$('jobTitle').textContent"), "Holiday");
  EXPECT_EQ(Str("$('jobBadge').textContent"), "Ready");

  // The warning of the skipped shortcut, with its Dismiss button.
  EXPECT_TRUE(Shown("#warnStrip"));
  EXPECT_NE(Str("$('warnStrip').textContent").find("leads back to a folder that contains it"),
            std::string::npos);

  // A small tree opens completely: names, sizes, kinds and statuses.
  const int root = Node("Holiday");
  const int a = Node("Holiday/a.bin");
  const int b = Node("Holiday/b.txt");
  const int photos = Node("Holiday/Photos");
  const int c = Node("Holiday/Photos/c.jpg");
  const int notes = Node("Holiday/Notes.docx");
  const int survey = Node("Holiday/Survey");
  ASSERT_GE(root, 0);
  for (int i : {a, b, photos, c, notes, survey}) ASSERT_GT(i, root) << Str("allPaths().join('|')");
  EXPECT_EQ(RowText(a, ".nm"), "a.bin");
  // Public folders list no sizes: they come with the downloads.
  EXPECT_EQ(RowText(a, ".c-size"), "—");
  EXPECT_EQ(RowText(a, ".c-status"), "Queued");
  EXPECT_EQ(RowText(photos, ".c-status"), "1 file");
  EXPECT_EQ(RowText(root, ".c-status"), "4 files");
  EXPECT_EQ(Eval("[" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
                 std::to_string(notes) + "," + std::to_string(photos) + "].map((i) => kindOf(nodeAt(i)))"),
            Json::array({"file", "doc", "image", "doc", "folder"}));
  // Each row shows its kind's icon: a reference to the page's one drawing of it.
  const std::string kindIcon =
      "(() => { const u = ROW.querySelector('.kind use'); const sym = u && "
      "document.querySelector('#kindIcons ' + u.getAttribute('href')); return sym ? sym.id + ' ' + "
      "(sym.innerHTML === Object.assign(document.createElementNS('http://www.w3.org/2000/svg', 'g'), "
      "{innerHTML: ICONS[sym.id.slice(5)]}).innerHTML) : 'none'; })()";
  const auto iconOf = [&](int i) {
    std::string expr = kindIcon;
    expr.replace(expr.find("ROW"), 3, RowExpr(i));
    return Str(expr);
  };
  EXPECT_EQ(iconOf(c), "kind-image true");
  EXPECT_EQ(iconOf(b), "kind-doc true");
  EXPECT_EQ(iconOf(photos), "kind-folder true");
  // The form: "Can't download" with Google's reason as its tooltip, dimmed, its box locked.
  EXPECT_EQ(RowText(survey, ".c-status"), "Can't download");
  EXPECT_NE(Str(RowExpr(survey) + ".querySelector('.st').title"), "");
  EXPECT_TRUE(Eval(RowExpr(survey) + ".classList.contains('dim')"));
  EXPECT_TRUE(Eval(RowExpr(survey) + ".querySelector('.box').disabled"));
  EXPECT_NE(Str("$('jobChips').textContent").find("1 can't download"), std::string::npos)
      << Str("$('jobChips').textContent");
  Shot("list-flow-tree");

  // Leave Photos out: its box clears, the top folder's turns mixed.
  ASSERT_TRUE(ClickRowPart(photos, ".box"));
  EXPECT_EQ(Str(RowExpr(photos) + ".querySelector('.box').getAttribute('aria-checked')"), "false");
  EXPECT_EQ(Str(RowExpr(root) + ".querySelector('.box').getAttribute('aria-checked')"), "mixed");
  EXPECT_EQ(Str("$('selectAll').getAttribute('aria-checked')"), "mixed");
  EXPECT_EQ(RowText(c, ".c-status"), "Not selected");
  EXPECT_EQ(RowText(root, ".c-status"), "3 of 4 files");
  EXPECT_TRUE(Eval("$('selLine').textContent.startsWith('3 of 4 files selected')"));

  ASSERT_TRUE(Act("start"));
  // a.bin is held halfway: its row shows a bar and a percentage, the badge
  // says Downloading and the window title carries the percentage.
  ASSERT_TRUE(Until(RowExpr(a) + " && nodeAt(" + std::to_string(a) + ").st === 'active' && nodeAt(" +
                        std::to_string(a) + ").dn > 0",
                    15s));
  EXPECT_TRUE(Until("/^\\d+%$/.test(" + RowExpr(a) + ".querySelector('.pct').textContent)"));
  EXPECT_EQ(Str("$('jobBadge').textContent"), "Downloading");
  EXPECT_TRUE(Until("$('selLine').textContent === ''"));
  EXPECT_TRUE(Eval(RowExpr(a) + ".querySelector('.box').disabled"));
  EXPECT_EQ(Str(RowExpr(a) + ".querySelector('.box').title"), "Selection is locked while downloading");
  EXPECT_TRUE(TitleMatches("\\d{1,3}% · Solvane Downloader"));
  EXPECT_TRUE(Eval("document.querySelector(\"#jobActions [data-act='pause']\") !== null"));
  Shot("list-flow-running");

  const std::string done = ToastText("Download complete");
  EXPECT_NE(done.find("3 files saved."), std::string::npos) << done;
  EXPECT_TRUE(TitleMatches("Solvane Downloader"));
  EXPECT_EQ(RowText(a, ".c-status"), "Done");
  EXPECT_EQ(RowText(a, ".c-size"), "117 KiB");
  EXPECT_EQ(RowText(Node("Holiday/b.txt"), ".c-size"), "2.93 KiB");
  EXPECT_TRUE(Eval(RowExpr(a) + ".querySelector('.reveal') !== null"));
  EXPECT_EQ(RowText(c, ".c-status"), "Not selected");
  EXPECT_EQ(RowText(root, ".c-status"), "3/3");
  EXPECT_EQ(Str("$('jobBadge').textContent"), "Completed");
  EXPECT_EQ(Str("[...document.querySelectorAll('#tabs .tab')].map((t) => t.textContent).join(',')"),
            "All3,Downloading0,Queued0,Completed3,Failed0");

  const auto dir = DownloadRoot() / "Holiday";
  EXPECT_TRUE(SameAsFake(dir / "a.bin", kFileA));
  EXPECT_TRUE(SameAsFake(dir / "b.txt", "filWinB000000000000001"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Notes.docx"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Photos" / "c.jpg"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Survey"));
  Shot("list-flow-done");
}

}  // namespace
}  // namespace solvane::testing
