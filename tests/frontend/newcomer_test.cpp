// A newcomer's first minutes, as one flow: the first-run dialog, a Drive
// folder link typed into the field, the scan, the download, and the files on
// disk exactly as Google serves them.
#include <filesystem>
#include <string>

#include "fake-google/scenario.h"
#include "frontend/job_flow.h"

namespace solvane::testing {
namespace {

using NewcomerTest = JobFlowTest;

TEST_F(NewcomerTest, AcceptsTheTermsScansAFolderAndDownloadsIt) {
  ASSERT_TRUE(Open({.terms = Terms::kUnset}));

  // The first-run dialog: read on, tick the agreement, continue, start.
  ASSERT_TRUE(Until("!$('welcome').hidden"));
  ASSERT_TRUE(Click("#obStart"));
  ASSERT_TRUE(Click("#obAgree"));
  ASSERT_TRUE(Click("#obContinue"));
  ASSERT_TRUE(Until("OB.page === 3"));
  ASSERT_TRUE(Click("#obDone"));
  ASSERT_TRUE(Until("$('welcome').hidden && document.activeElement === $('linkInput')"));

  // The link, typed; Enter scans.
  ASSERT_TRUE(ScanToJob(kDefaultFolderLink));
  EXPECT_EQ(Str("$('jobTitle').textContent"), "Holiday");
  EXPECT_TRUE(Shown("#listScroll .row"));
  // Public folders don't list sizes, so none is counted yet.
  EXPECT_EQ(Str("$('selLine').textContent"), "All 4 files selected");

  ASSERT_TRUE(Act("start"));
  const std::string done = ToastText("Download complete");
  EXPECT_NE(done.find("4 files saved."), std::string::npos) << done;
  EXPECT_EQ(Str("$('jobBadge').textContent"), "Completed");
  EXPECT_EQ(Str("$('figPct').textContent"), "100");

  const auto root = DownloadRoot() / "Holiday";
  EXPECT_TRUE(SameAsFake(root / "a.bin", "filWinA000000000000001"));
  EXPECT_TRUE(SameAsFake(root / "b.txt", "filWinB000000000000001"));
  EXPECT_TRUE(SameAsFake(root / "Photos" / "c.jpg", "filWinC000000000000001"));
  // The document comes as its Office export; the form has nothing to download.
  const auto scenario = window().google().Snapshot();
  const auto body =
      fakegoogle::ExportBody(*scenario.Find("docWinNotes00000000001"),
                             "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(Sandbox::ReadFile(root / "Notes.docx"), *body);
  EXPECT_FALSE(std::filesystem::exists(root / "Survey"));
  Shot("newcomer-done");
}

}  // namespace
}  // namespace solvane::testing
