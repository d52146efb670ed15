/*
 * Runs whole scans against the fake Google, with an API key and without one, and checks the
 * resulting tree, titles, warnings and load on the server. A test builds a Scenario, hands it to
 * Serve and only then makes clients, because their options are read from the running fake. Serve
 * takes the scenario by move, so items and settings must be complete before that call. Scan
 * returns a flat list of nodes, which Shape turns into lines to compare; what the server saw is
 * read from fake_ afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gdrive/client.h"
#include "gdrive/errors.h"
#include "google_fixture.h"

namespace solvane::gdrive {
namespace {

using testing::GoogleTest;
using testing::kBadKey;
using testing::kGoodKey;

// Raw is built first because id is moved from on the next line.
Link FolderLink(std::string id, std::string key = "") {
  Link l;
  l.Raw = "https://drive.google.com/drive/folders/" + id;
  l.ID = std::move(id);
  l.ResourceKey = std::move(key);
  l.Kind = LinkFolder;
  return l;
}

// Raw matters beyond looks: a scan puts it in front of the warning for a link that fails.
Link FileLink(std::string id) {
  Link l;
  l.Raw = "https://drive.google.com/file/d/" + id + "/view";
  l.ID = std::move(id);
  l.Kind = LinkFile;
  return l;
}

// "depth parent relpath" per node, the shape both scan paths must agree on.
std::vector<std::string> Shape(const ScanOutput& r) {
  std::vector<std::string> out;
  // Parent is the index of the parent node in r.Nodes, or -1 for a top-level item, so the lines
  // also pin the order of the nodes.
  for (auto& n : r.Nodes) out.push_back(fmt::format("{} {} {}", n->Depth, n->Parent, n->RelPath));
  return out;
}

class ScanTest : public GoogleTest {
 protected:
  // Names chosen to exercise sorting and local naming: natural order,
  // folders first, clashes that differ only in case, unsafe characters,
  // Google documents with and without an export.
  static fakegoogle::Scenario Tree() {
    auto s = NewScenario();
    // The colon can't stay in a local name: the folder becomes "Project_ 2024" in the title and in
    // the paths below it.
    s.AddFolder("", "folderRoot0001", "Project: 2024");
    // Three names that are equal when case is ignored. They come out in ID order as "Report.pdf",
    // "report (2).PDF" and "Report (3).pdf", so the IDs matter as much as the names.
    s.AddFile("folderRoot0001", "fileReport001", "Report.pdf", 10);
    s.AddFile("folderRoot0001", "fileReport002", "report.PDF", 20);
    s.AddFile("folderRoot0001", "fileReport003", "Report.pdf", 30);
    s.AddFile("folderRoot0001", "filePart10001", "Part 10.txt", 1);
    s.AddFile("folderRoot0001", "filePart02001", "Part 2.txt", 1);
    s.AddFolder("folderRoot0001", "folderZed0001", "zed");
    s.AddFolder("folderRoot0001", "folderPhoto01", "Photos");
    s.AddFolder("folderRoot0001", "folderPhoto02", "photos");
    s.AddFile("folderRoot0001", "fileQuestion1", "what?.txt", 3);
    s.AddDoc("folderRoot0001", "docNotes00001", "Notes", fakegoogle::kDocumentMime);
    s.AddDoc("folderRoot0001", "formSurvey001", "Survey", fakegoogle::kFormMime);
    s.AddFile("folderPhoto01", "fileSea000001", "sea.jpg", 5);
    s.AddFolder("folderZed0001", "folderDeep001", "deep");
    s.AddFile("folderDeep001", "fileDeep00001", "bottom.bin", 7);
    return s;
  }
};

// The key decides the path: kGoodKey scans through the API, an empty key through the web pages.
// Both must give the same tree from the same scenario.
TEST_F(ScanTest, APIAndPagesAgree) {
  Serve(Tree());
  auto ctx = Context::Background();
  const Link links[] = {FolderLink("folderRoot0001")};
  auto api = NewTestClient(kGoodKey)->Scan(ctx, links, "office", nullptr);
  ASSERT_TRUE(api) << api.error().message();
  auto web = NewTestClient()->Scan(ctx, links, "office", nullptr);
  ASSERT_TRUE(web) << web.error().message();

  EXPECT_TRUE(api->UsingAPI);
  EXPECT_FALSE(web->UsingAPI);
  EXPECT_TRUE(api->Warnings.empty());
  EXPECT_TRUE(web->Warnings.empty());
  EXPECT_EQ(api->Title, "Project_ 2024");
  EXPECT_EQ(web->Title, "Project_ 2024");
  // A folder is followed by its whole subtree before its next sibling, and folders come before
  // files. "2 4 Project_ 2024/zed/deep" is at depth 2 under node 4, which is "zed" when counted
  // from 0. "Part 2" stands before "Part 10" because digits compare as numbers.
  const std::vector<std::string> want = {
      "0 -1 Project_ 2024",
      "1 0 Project_ 2024/Photos",
      "2 1 Project_ 2024/Photos/sea.jpg",
      "1 0 Project_ 2024/photos (2)",
      "1 0 Project_ 2024/zed",
      "2 4 Project_ 2024/zed/deep",
      "3 5 Project_ 2024/zed/deep/bottom.bin",
      "1 0 Project_ 2024/Notes.docx",
      "1 0 Project_ 2024/Part 2.txt",
      "1 0 Project_ 2024/Part 10.txt",
      "1 0 Project_ 2024/Report.pdf",
      "1 0 Project_ 2024/report (2).PDF",
      "1 0 Project_ 2024/Report (3).pdf",
      "1 0 Project_ 2024/Survey",
      "1 0 Project_ 2024/what_.txt",
  };
  EXPECT_EQ(Shape(*api), want);
  EXPECT_EQ(Shape(*web), want);

  // Same items behind the names; the API also knows sizes.
  ASSERT_EQ(api->Nodes.size(), web->Nodes.size());
  for (size_t i = 0; i < api->Nodes.size(); ++i) {
    EXPECT_EQ(api->Nodes[i]->ID, web->Nodes[i]->ID);
    EXPECT_EQ(api->Nodes[i]->Name, web->Nodes[i]->Name);
  }
  auto find = [](const ScanOutput& r, std::string_view id) -> const Node& {
    for (auto& n : r.Nodes) {
      if (n->ID == id) return *n;
    }
    // A reference can't stand for "not found", so a missing ID throws, which GoogleTest reports as
    // a failure.
    throw std::runtime_error("no node " + std::string(id));
  };
  EXPECT_EQ(find(*api, "fileReport002").Size, 20);
  // -1 marks an unknown size, so it can't be mistaken for an empty file, whose size is 0.
  EXPECT_EQ(find(*web, "fileReport002").Size, -1);
  const Node& notes = find(*api, "docNotes00001");
  ASSERT_TRUE(notes.Export);
  EXPECT_EQ(notes.Export->Ext, ".docx");
  EXPECT_TRUE(notes.NoDownload.empty());
  // A form stays in the tree under its plain name, with the reason in NoDownload and no Export.
  const Node& form = find(*web, "formSurvey001");
  EXPECT_FALSE(form.Export);
  EXPECT_EQ(form.NoDownload, "Google Forms can't be downloaded");
}

TEST_F(ScanTest, BadKeyFallsBackToThePages) {
  auto s = Tree();
  s.Find("folderZed0001")->shared = false;
  Serve(std::move(s));
  const Link links[] = {FolderLink("folderRoot0001")};
  // Asks for "pdf" where the other tests use "office", so "Notes" must end in ".pdf" and the
  // choice has to survive the fallback.
  auto r = NewTestClient(kBadKey)->Scan(Context::Background(), links, "pdf", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->UsingAPI);
  // The warning about the key comes first, then the one about the folder. A subfolder that can't
  // be opened doesn't fail the scan.
  ASSERT_EQ(r->Warnings.size(), 2u);
  EXPECT_EQ(r->Warnings[0],
            "Your API key isn't valid. Check it in Settings. Continuing without the API key.");
  EXPECT_EQ(r->Warnings[1],
            "Couldn't open folder \"zed\": Not shared publicly. Set sharing to \"Anyone with the link\".");
  // The rest of the scan used the pages only.
  EXPECT_EQ(fake_->Requests("api"), 1);
  // The limit on page listings at one time holds after the switch from the API too.
  EXPECT_EQ(fake_->WebListings().max <= kWebListings, true);
  // The name is checked only if the node turns up, so the flag makes a missing node fail the test.
  bool sawNotes = false;
  for (auto& n : r->Nodes) {
    if (n->ID == "docNotes00001") {
      sawNotes = true;
      EXPECT_EQ(n->Name, "Notes.pdf");
    }
    if (n->ID == "folderZed0001") {
      EXPECT_EQ(n->RelPath, "Project_ 2024/zed") << "kept, empty";
    }
  }
  EXPECT_TRUE(sawNotes);
}

TEST_F(ScanTest, LinksFailingAndTitles) {
  auto s = Tree();
  s.AddFile("", "fileLoose0001", "loose.txt", 4);
  auto& hidden = s.AddFolder("", "folderHidden01", "Hidden");
  hidden.shared = false;
  s.AddFolder("", "folderZed0002", "Zed");
  s.AddFile("folderZed0002", "fileOther0001", "other.txt", 2);
  s.AddFile("", "fileZed00001", "zed", 2);
  Serve(std::move(s));
  auto c = NewTestClient(kGoodKey);
  auto ctx = Context::Background();

  // One file link: one node, titled by its local name.
  {
    const Link links[] = {FileLink("fileLoose0001")};
    auto r = c->Scan(ctx, links, "office", nullptr);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Nodes.size(), 1u);
    EXPECT_EQ(r->Nodes[0]->Parent, -1);
    EXPECT_EQ(r->Nodes[0]->Depth, 0);
    EXPECT_EQ(r->Title, "loose.txt");
  }
  // The only link fails: its error.
  {
    // With a single link its own error comes back, and KindOf can still tell what went wrong.
    const Link links[] = {FileLink("fileMissing01")};
    auto r = c->Scan(ctx, links, "office", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), ErrNotFound);
  }
  // One of several fails: a warning, the others go on.
  {
    // The title counts the links that opened, two of three. Top-level items keep the order of the
    // links, so the file stays before the folder, and "zed/deep" has parent 1 because "loose.txt"
    // is node 0 of the joint list.
    const Link links[] = {FileLink("fileLoose0001"), FileLink("fileMissing01"), FolderLink("folderZed0001")};
    auto r = c->Scan(ctx, links, "office", nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Title, "2 items");
    ASSERT_EQ(r->Warnings.size(), 1u);
    EXPECT_EQ(r->Warnings[0], links[1].Raw + ": Not found. It may have been deleted, or the link is wrong.");
    EXPECT_EQ(Shape(*r), (std::vector<std::string>{"0 -1 loose.txt", "0 -1 zed", "1 1 zed/deep",
                                                   "2 2 zed/deep/bottom.bin"}));
  }
  // All fail.
  {
    // Two different links fail, so neither error is picked and a general message is returned.
    const Link links[] = {FileLink("fileMissing01"), FileLink("fileMissing02")};
    auto r = c->Scan(ctx, links, "office", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "none of the links could be opened");
  }
  // A top-level folder that can't be listed fails the scan.
  {
    // Stricter than for the missing file above, which cost only a warning: "zed" could be scanned,
    // yet the whole result is an error. This block uses a client without a key, so the pages are
    // what refuses the folder.
    const Link links[] = {FolderLink("folderZed0001"), FolderLink("folderHidden01")};
    auto web = NewTestClient()->Scan(ctx, links, "office", nullptr);
    ASSERT_FALSE(web);
    EXPECT_EQ(KindOf(web.error()), ErrNotShared);
  }
  // The same top-level name twice is told apart: another folder "Zed" and a
  // file "zed" beside the folder "zed", each with its own path.
  {
    // Numbers follow the order of the links, and files and folders share one set of names: "zed",
    // "Zed (2)", "zed (3)". "Zed (2)" is node 3, so "other.txt" has parent 3.
    const Link links[] = {FolderLink("folderZed0001"), FolderLink("folderZed0002"), FileLink("fileZed00001")};
    auto r = c->Scan(ctx, links, "office", nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Title, "3 items");
    EXPECT_EQ(Shape(*r), (std::vector<std::string>{"0 -1 zed", "1 0 zed/deep", "2 1 zed/deep/bottom.bin",
                                                   "0 -1 Zed (2)", "1 3 Zed (2)/other.txt", "0 -1 zed (3)"}));
  }
}

// Shortcuts that lead back up the tree (to the folder itself, to the folder
// above) are left out with a warning, through the API and the pages alike; a
// shortcut to a folder elsewhere is followed as usual.
TEST_F(ScanTest, ShortcutsBackUpTheTreeAreSkipped) {
  auto s = NewScenario();
  s.AddFolder("", "folderLoops001", "Loops");
  s.AddFolder("folderLoops001", "folderInner001", "Inner");
  s.AddFile("folderLoops001", "fileA00000001", "a.txt", 1);
  s.AddFile("folderInner001", "fileB00000001", "b.txt", 1);
  s.AddFolder("", "folderAside001", "Aside");
  s.AddFile("folderAside001", "fileC00000001", "c.txt", 1);
  // Adds a shortcut as a bare Item whose target is the ID of another item. It writes to s by
  // reference, so it must be called before s is moved into Serve.
  auto shortcut = [&](const std::string& parent, const std::string& id, const std::string& name,
                      const std::string& target) {
    fakegoogle::Item it;
    it.id = id;
    it.name = name;
    it.mimeType = fakegoogle::kShortcutMime;
    it.parent = parent;
    it.target = target;
    s.Add(it);
  };
  // "Myself" points at the folder it lies in and "Back up" at the one above its folder. "Aside
  // link" leads to a folder outside this tree, which doesn't contain the shortcut.
  shortcut("folderLoops001", "shortcutSelf01", "Myself", "folderLoops001");
  shortcut("folderInner001", "shortcutUp0001", "Back up", "folderLoops001");
  shortcut("folderLoops001", "shortcutAside1", "Aside link", "folderAside001");
  Serve(std::move(s));

  for (const char* key : {kGoodKey, ""}) {
    SCOPED_TRACE(*key ? "API" : "pages");
    // Were the loops followed, the walk would not end: stop it after far
    // more folders than the tree has, so the test fails instead of hanging.
    auto cancellable = WithCancel(Context::Background());
    const Context ctx = cancellable.first;
    const CancelFunc cancel = cancellable.second;
    const Link links[] = {FolderLink("folderLoops001")};
    auto r = NewTestClient(key)->Scan(ctx, links, "office", [&](const ScanProgress& p) {
      // A correct scan lists three folders here, Loops, Inner and the target of "Aside link", so
      // it ends far below this limit.
      if (p.Folders > 50) cancel();
    });
    // Ends the context after a normal scan, in which the callback has no cause to do so.
    cancel();
    ASSERT_TRUE(r) << r.error().message();
    // The followed shortcut keeps its own name, "Aside link" and not "Aside", and the target's
    // files hang below it.
    EXPECT_EQ(Shape(*r),
              (std::vector<std::string>{"0 -1 Loops", "1 0 Loops/Aside link", "2 1 Loops/Aside link/c.txt",
                                        "1 0 Loops/Inner", "2 3 Loops/Inner/b.txt", "1 0 Loops/a.txt"}));
    // Sorted in a copy, so the check doesn't depend on which folder's warning came in first.
    auto warnings = r->Warnings;
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Skipped folder \"Back up\" in \"Inner\": it leads back to a folder that contains it.",
                  "Skipped folder \"Myself\" in \"Loops\": it leads back to a folder that contains it.",
              }));
  }
}

TEST_F(ScanTest, ResourceKeysReachTheirFolders) {
  auto s = NewScenario();
  auto& top = s.AddFolder("", "folderTopKey01", "Top");
  top.resourceKey = "0-top";
  auto& sub = s.AddFolder("folderTopKey01", "folderSubKey01", "Sub");
  sub.resourceKey = "0-sub";
  s.AddFile("folderSubKey01", "fileKeyed0001", "in.txt", 1);
  Serve(std::move(s));
  // Only the top folder's key is in the link. The key for "Sub" has to be picked up from the
  // listing of "Top" and passed on when "Sub" is listed.
  const Link links[] = {FolderLink("folderTopKey01", "0-top")};
  for (const char* key : {kGoodKey, ""}) {
    auto r = NewTestClient(key)->Scan(Context::Background(), links, "office", nullptr);
    ASSERT_TRUE(r) << r.error().message();
    // The message is evaluated only when the check fails, and then Warnings has a first entry to
    // read.
    EXPECT_TRUE(r->Warnings.empty()) << r->Warnings[0];
    EXPECT_EQ(Shape(*r), (std::vector<std::string>{"0 -1 Top", "1 0 Top/Sub", "2 1 Top/Sub/in.txt"}));
    EXPECT_EQ(r->Nodes[1]->ResourceKey, "0-sub");
  }
}

// Many folders, each listing slowed down: the gate must hold, and the scan
// must actually use it.
TEST_F(ScanTest, GatesHold) {
  auto s = NewScenario();
  s.AddFolder("", "folderRoot0001", "Root");
  // Makes 12 folders with 3 subfolders each and one file in each subfolder: 36 subfolders and 36
  // files. The numbers are padded to a fixed width, so "folderB0003002" can only be i = 3 and j =
  // 2.
  for (int i = 0; i < 12; ++i) {
    auto id = fmt::format("folderA{:07d}", i);
    s.AddFolder("folderRoot0001", id, fmt::format("a{}", i));
    for (int j = 0; j < 3; ++j) {
      auto sub = fmt::format("folderB{:04d}{:03d}", i, j);
      s.AddFolder(id, sub, fmt::format("b{}", j));
      s.AddFile(sub, fmt::format("file{:04d}{:05d}", i, j), "x.bin", 1);
    }
  }
  s.server.latencyMs = 150;  // long enough for every free place of the gate to fill
  Serve(std::move(s));
  const Link links[] = {FolderLink("folderRoot0001")};

  // Guards reports in case parallel listings report at the same time. The checks below read it
  // without the lock, which relies on Scan making no more reports once it has returned.
  std::mutex mu;
  std::vector<ScanProgress> reports;
  auto record = [&](const ScanProgress& p) {
    std::lock_guard lock(mu);
    reports.push_back(p);
  };
  auto api = NewTestClient(kGoodKey)->Scan(Context::Background(), links, "office", record);
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ(api->Nodes.size(), 1u + 12 + 36 + 36);
  // The two checks tell the failures apart: a peak above kAPIListings means the gate leaks, one
  // below it that the scan lists fewer folders at a time than it may.
  EXPECT_LE(fake_->ApiListings().max, kAPIListings);
  EXPECT_EQ(fake_->ApiListings().max, kAPIListings) << "the API gate should be used in full";
  // One report per listed folder; the last one counts everything.
  ASSERT_EQ(reports.size(), 49u);
  // Takes the maximum over the reports instead of the last one, so reports that arrive out of
  // order do no harm.
  int64_t maxFolders = 0, maxFiles = 0;
  for (auto& p : reports) {
    maxFolders = std::max(maxFolders, p.Folders);
    maxFiles = std::max(maxFiles, p.Files);
  }
  // The root, 12 folders and 36 subfolders make 49.
  EXPECT_EQ(maxFolders, 49);
  EXPECT_EQ(maxFiles, 36);

  // Scans the same tree again through the pages, which have a gate and a peak count of their own.
  // Passing nullptr leaves out the progress reports.
  auto web = NewTestClient()->Scan(Context::Background(), links, "office", nullptr);
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_EQ(Shape(*web), Shape(*api));
  EXPECT_LE(fake_->WebListings().max, kWebListings);
  EXPECT_EQ(fake_->WebListings().max, kWebListings) << "the page gate should be used in full";
}

TEST_F(ScanTest, CancelStopsTheWalk) {
  auto s = NewScenario();
  s.AddFolder("", "folderRoot0001", "Root");
  for (int i = 0; i < 30; ++i) s.AddFolder("folderRoot0001", fmt::format("folderA{:07d}", i), "a");
  // Slow answers leave the cancel time to take effect while most folders are still waiting.
  s.server.latencyMs = 200;
  Serve(std::move(s));
  auto cancellable = WithCancel(Context::Background());
  const Context ctx = cancellable.first;
  const CancelFunc cancel = cancellable.second;
  std::atomic<bool> first{false};
  const Link links[] = {FolderLink("folderRoot0001")};
  auto r = NewTestClient(kGoodKey)->Scan(ctx, links, "office", [&](const ScanProgress&) {
    // exchange returns the old value, so only the first report cancels, even if two arrive
    // together.
    if (!first.exchange(true)) cancel();
  });
  // A cancelled scan gives an error and not the part of the tree found so far.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().message();
  // A full walk takes at least 31 listings, the root and its 30 folders, so fewer than 30 shows
  // that the walk stopped early.
  EXPECT_LT(fake_->Requests("api.list"), 30);
}

}  // namespace
}  // namespace solvane::gdrive
