/*
 * Runs the Drive client's web-page reading, webResolve and webListFolder, against a fake Google
 * that answers from a scenario. Each test takes the scenario from Tree, bends it with faults where
 * needed, hands it to Serve and only then makes a client. Several tests check the requests the
 * fake received as well as the returned value, so a right answer reached through the wrong page
 * still fails. Resolving is tested first, then listing through the embedded view, its fall-back to
 * the folder page, refusals and retries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdrive/client.h"
#include "gdrive/errors.h"
#include "google_fixture.h"

namespace solvane::gdrive {
namespace {

using testing::GoogleTest;

class WebClientTest : public GoogleTest {
 protected:
  // The first argument of each Add call is the parent's id, and an empty one puts the item at the
  // top level. The ids are repeated as plain text in the tests below, so changing one here means
  // changing it there too.
  static fakegoogle::Scenario Tree() {
    auto s = NewScenario();
    s.AddFolder("", "folderRoot0001", "Holiday photos");
    s.AddFolder("folderRoot0001", "folderSub00001", "Day 1");
    s.AddFile("folderRoot0001", "fileBeach0001", "beach.jpg", 2048);
    s.AddDoc("folderRoot0001", "docPlan000001", "Plan", fakegoogle::kSpreadsheetMime);
    s.AddFile("folderSub00001", "fileSunset001", "sunset.jpg", 100);
    s.AddFile("", "fileAlone0001", "alone.pdf", 10);
    s.AddDoc("", "docAlone00001", "Minutes", fakegoogle::kDocumentMime);
    // An existing folder that is not shared, so a listing has to report ErrNotShared rather than
    // ErrNotFound.
    auto& hidden = s.AddFolder("", "folderHidden01", "Private");
    hidden.shared = false;
    // This folder lists only when its resource key is passed along; ListFolderRefusals asks for it
    // both without and with the key.
    auto& keyed = s.AddFolder("", "folderKeyed001", "Keyed");
    keyed.resourceKey = "0-key";
    s.AddFile("folderKeyed001", "fileKeyed0001", "k.txt", 1);
    return s;
  }

  // Builds the link by hand, so these tests do not depend on how a pasted address is parsed.
  static Link L(LinkKind kind, std::string id, std::string mime = "", std::string key = "") {
    Link l;
    // Raw has to be copied before the next line moves id away; in the other order it would take a
    // moved-from string.
    l.Raw = id;
    l.ID = std::move(id);
    l.Kind = kind;
    l.Mime = std::move(mime);
    l.ResourceKey = std::move(key);
    return l;
  }
};

// Each item is resolved once with its true kind and once as LinkUnknown, and both must give the
// same type and name. A folder's name stays empty here, even though the scenario calls it "Holiday
// photos".
TEST_F(WebClientTest, ResolveByLinkKind) {
  Serve(Tree());
  auto c = NewTestClient();
  auto ctx = Context::Background();
  struct Case {
    Link link;
    std::string mime;
    std::string name;
  } cases[] = {
      {L(LinkFolder, "folderRoot0001"), std::string(kFolderMime), ""},
      {L(LinkUnknown, "folderRoot0001"), std::string(kFolderMime), ""},
      {L(LinkFile, "fileAlone0001"), "application/octet-stream", "alone.pdf"},
      {L(LinkUnknown, "fileAlone0001"), "application/octet-stream", "alone.pdf"},
      {L(LinkGoogleDoc, "docAlone00001", std::string(kDocumentMime)), std::string(kDocumentMime), "Minutes"},
      {L(LinkUnknown, "docAlone00001"), std::string(kDocumentMime), "Minutes"},
  };
  for (const auto& tc : cases) {
    auto it = c->webResolve(ctx, tc.link);
    ASSERT_TRUE(it) << tc.link.ID << ": " << it.error().message();
    EXPECT_EQ(it->ID, tc.link.ID);
    EXPECT_EQ(it->MimeType, tc.mime) << tc.link.ID << " kind " << tc.link.Kind;
    EXPECT_EQ(it->Name, tc.name) << tc.link.ID << " kind " << tc.link.Kind;
    // Resolving from a web page yields no size: alone.pdf has 10 bytes in the scenario and is
    // still reported as -1.
    EXPECT_EQ(it->Size, -1);
    EXPECT_FALSE(it->NameFromResponse);
  }
  // The folder link needed no request; every page was asked for in English,
  // at the address its link kind calls for (redirects not counted).
  std::vector<std::string> asked;
  for (auto& r : Requests()) {
    if (r.target.find("hl=en") != std::string::npos) asked.push_back(r.host + r.target);
  }
  // Comparing whole vectors checks order and number too. Six links give five addresses, so a
  // repeated request or one for the LinkFolder case would fail here.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "drive.google.com/open?hl=en&id=folderRoot0001",
                       "drive.google.com/file/d/fileAlone0001/view?hl=en",
                       "drive.google.com/open?hl=en&id=fileAlone0001",
                       "docs.google.com/document/d/docAlone00001/edit?hl=en",
                       "drive.google.com/open?hl=en&id=docAlone00001",
                   }));
}

// Separates a page that merely lacks a title, which still resolves, from items that are unshared
// or absent, which must fail with their own error kind.
TEST_F(WebClientTest, ResolveFailures) {
  auto s = Tree();
  s.Find("fileAlone0001")->faults.viewNoTitle = true;
  s.Find("fileAlone0001")->shared = true;
  auto& secret = s.AddFile("", "fileSecret001", "secret.txt", 5);
  secret.shared = false;
  // The scenario is moved into the fake here, so every change to s has to come before this line.
  Serve(std::move(s));
  auto c = NewTestClient();
  auto ctx = Context::Background();

  auto untitled = c->webResolve(ctx, L(LinkFile, "fileAlone0001"));
  ASSERT_TRUE(untitled) << untitled.error().message();
  // Without a usable title the id serves as the name, and NameFromResponse is set to tell such a
  // name from a real one.
  EXPECT_EQ(untitled->Name, "fileAlone0001");
  EXPECT_TRUE(untitled->NameFromResponse);

  struct Case {
    Link link;
    ErrKind kind;
  } cases[] = {
      {L(LinkFile, "fileSecret001"), ErrNotShared},
      {L(LinkUnknown, "fileSecret001"), ErrNotShared},
      {L(LinkFile, "fileNowhere01"), ErrNotFound},
  };
  // The unshared file must give the same kind whether or not the link says it is a file.
  // fileNowhere01 was never added to the scenario, which makes it the not-found case.
  for (const auto& tc : cases) {
    auto it = c->webResolve(ctx, tc.link);
    ASSERT_FALSE(it) << tc.link.ID;
    EXPECT_EQ(KindOf(it.error()), tc.kind) << tc.link.ID << ": " << it.error().message();
  }
}

TEST_F(WebClientTest, ListFolderFromTheEmbeddedView) {
  auto s = Tree();
  s.Find("folderRoot0001")->faults.embeddedSplit = true;
  Serve(std::move(s));
  auto c = NewTestClient();
  auto listing = c->webListFolder(Context::Background(), "folderRoot0001", "");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->title, "Holiday photos");
  std::vector<std::string> got;
  // Joining name and type lets one matcher check both as a pair, so two entries with swapped types
  // would not pass.
  for (auto& e : listing->entries) got.push_back(e.Name + "|" + e.Mime);
  // The matcher ignores order but not count. sunset.jpg lies inside "Day 1" and must be absent,
  // since a listing goes one level deep.
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("Day 1|application/vnd.google-apps.folder",
                                                   "beach.jpg|application/octet-stream",
                                                   "Plan|application/vnd.google-apps.spreadsheet"));
  EXPECT_EQ(fake_->Requests("web.folder"), 0) << "the folder page is only a fall-back";
}

// An embedded view that is not the folder's listing (no title, or a titled
// consent page in its place) leads to the full folder page, which lists the
// folder in full instead of passing it off as empty.
TEST_F(WebClientTest, ListFolderFallsBackToTheFolderPage) {
  Serve(Tree());
  auto c = NewTestClient();
  // Pointers to members let a single loop switch on a different fault in each round.
  const std::pair<const char*, bool fakegoogle::Faults::*> faults[] = {
      {"no title", &fakegoogle::Faults::embeddedNoTitle},
      {"interstitial", &fakegoogle::Faults::embeddedInterstitial},
  };
  for (const auto& [what, fault] : faults) {
    SCOPED_TRACE(what);
    // Serve already owns the scenario, so the fault is changed through the fake. The capture is
    // renamed because C++17 does not allow a structured binding to be captured directly.
    fake_->Update([field = fault](fakegoogle::Scenario& s) {
      auto& f = s.Find("folderRoot0001")->faults;
      // Clearing all faults first keeps the rounds apart; otherwise the second would run with both
      // the missing title and the interstitial.
      f = fakegoogle::Faults{};
      f.*field = true;
    });
    // The request counts below are per round: each has to show one embedded view and one folder
    // page, not a running total.
    fake_->Reset();
    auto listing = c->webListFolder(Context::Background(), "folderRoot0001", "");
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(listing->title, "Holiday photos");
    std::vector<std::string> got;
    for (auto& e : listing->entries) got.push_back(e.ID + "|" + e.Name);
    EXPECT_THAT(got, ::testing::UnorderedElementsAre("folderSub00001|Day 1", "fileBeach0001|beach.jpg",
                                                     "docPlan000001|Plan"));
    EXPECT_EQ(fake_->Requests("web.embedded"), 1);
    EXPECT_EQ(fake_->Requests("web.folder"), 1);
  }
}

// Counterpart of the fall-back test: a titled view without entries is a valid answer and must not
// cause a second page to be fetched.
TEST_F(WebClientTest, EmptyFolderStaysEmpty) {
  auto s = Tree();
  s.AddFolder("folderRoot0001", "folderEmpty001", "Nothing yet");
  Serve(std::move(s));
  auto listing = NewTestClient()->webListFolder(Context::Background(), "folderEmpty001", "");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->title, "Nothing yet");
  EXPECT_TRUE(listing->entries.empty());
  EXPECT_EQ(fake_->Requests("web.folder"), 0) << "the embedded view was enough";
}

TEST_F(WebClientTest, ListFolderRefusals) {
  Serve(Tree());
  auto c = NewTestClient();
  auto ctx = Context::Background();
  struct Case {
    const char* id;
    const char* key;
    ErrKind kind;
  } cases[] = {
      {"folderHidden01", "", ErrNotShared},
      {"folderMissing1", "", ErrNotFound},
      {"folderKeyed001", "", ErrNotFound},
  };
  for (const auto& tc : cases) {
    auto listing = c->webListFolder(ctx, tc.id, tc.key);
    ASSERT_FALSE(listing) << tc.id;
    const ErrKind k = KindOf(listing.error());
    // Rows expecting ErrNotFound also accept ErrNotShared, while the hidden folder must give
    // ErrNotShared exactly.
    if (tc.kind == ErrNotFound) {
      EXPECT_TRUE(k == ErrNotFound || k == ErrNotShared) << tc.id << ": " << listing.error().message();
    } else {
      EXPECT_EQ(k, tc.kind) << tc.id << ": " << listing.error().message();
    }
  }
  // A refusal is final: no folder page, no second attempt.
  EXPECT_EQ(fake_->Requests("web.folder"), 0);
  // Three refused folders at one request each make 3. The count has to be checked before the keyed
  // listing below adds another.
  EXPECT_EQ(fake_->Requests("web.embedded"), 3);

  auto keyed = c->webListFolder(ctx, "folderKeyed001", "0-key");
  ASSERT_TRUE(keyed) << keyed.error().message();
  // Has to stop the test on a mismatch, because the next line indexes the first entry.
  ASSERT_EQ(keyed->entries.size(), 1u);
  EXPECT_EQ(keyed->entries[0].Name, "k.txt");
}

TEST_F(WebClientTest, UnreadablePagesAreRetriedThenReported) {
  auto s = Tree();
  // An untitled embedded view sends the client on to the folder page, and the server settings
  // below make that page fail as well.
  s.Find("folderRoot0001")->faults.embeddedNoTitle = true;
  // Far more failures than the client makes attempts, so no retry can happen to succeed.
  s.server.failCount = 100;
  s.server.failStatus = 500;
  // Only the folder page answers 500. The embedded view still arrives, but cannot be read.
  s.server.failOn = {"web.folder"};
  Serve(std::move(s));
  auto listing = NewTestClient()->webListFolder(Context::Background(), "folderRoot0001", "");
  ASSERT_FALSE(listing);
  // The embedded view's error is the one reported.
  EXPECT_EQ(KindOf(listing.error()), ErrDrivePageChanged);
  // Each page is asked for three times, unlike a refusal, which ends after a single request.
  EXPECT_EQ(fake_->Requests("web.embedded"), 3);
  EXPECT_EQ(fake_->Requests("web.folder"), 3);
}

}  // namespace
}  // namespace solvane::gdrive
