// Files that change on Google while they download or between runs, files
// already at their place, parts another run is writing, and folders that
// can't take a range record: the engine never puts a mix of two versions, a
// stub or a half-written file in place, and never calls one done.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/disk.h"
#include "engine/ranges.h"
#include "engine_fixture.h"

namespace solvane::engine {
namespace {

using gdrive::testing::kGoodKey;
using testing::EngineTest;
using testing::FileSha256;
using testing::WaitFor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRoot = "chgRoot000001";
constexpr const char* kFile = "chgFile000001";
constexpr int64_t kSize = int64_t{2} << 20;

fakegoogle::Scenario Share(const std::function<void(fakegoogle::Item&)>& set) {
  auto s = EngineTest::NewScenario();
  s.AddFolder("", kRoot, "Root");
  auto& f = s.AddFile(kRoot, kFile, "data.bin", kSize);
  // Slow enough that other slots join in and a pause finds it midway.
  f.faults.rateLimit = int64_t{4} << 20;
  if (set) set(f);
  return s;
}

class ChangedBase : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    savedMin_ = minSegment.load();
    minSegment = 128 << 10;
  }
  void TearDown() override {
    other_.reset();
    EngineTest::TearDown();
    minSegment = savedMin_;
  }

  std::shared_ptr<gdrive::ScanOutput> Load(bool withKey) {
    return ScanAndLoad(LinkTo(kRoot), withKey ? kGoodKey : "");
  }
  fs::path FilePath() const { return dir_ / "Root" / "data.bin"; }
  fs::path PartPath() const { return dir_ / "Root" / "data.bin.part"; }

  // The content of version n of the file as the fake serves it.
  std::string Sha256Of(int version) {
    const auto scenario = fake_->Snapshot();
    const auto* item = scenario.Find(kFile);
    EXPECT_NE(item, nullptr);
    return item != nullptr ? fakegoogle::ContentSha256(fakegoogle::VersionOf(*item, version)) : "";
  }

  int Ranged() {
    int n = 0;
    for (const auto& r : fake_->Log()) {
      if (r.target.find(kFile) != std::string::npos && r.headers.contains("range")) ++n;
    }
    return n;
  }

  // The file either ended done with version `version`'s bytes, or failed
  // with nothing at its name: never anything else.
  void ExpectVersionOrNothing(int idx, int version) {
    const auto row = Row(idx);
    if (row.St == Status::Done) {
      EXPECT_EQ(FileSha256(FilePath()), Sha256Of(version)) << Describe();
    } else {
      EXPECT_EQ(row.St, Status::Failed) << Describe();
      EXPECT_FALSE(fs::exists(FilePath()));
    }
  }

  int64_t savedMin_ = 0;
  std::unique_ptr<Manager> other_;
};

// ---- the file changes while it downloads ----

struct Change {
  const char* name;
  bool split;        // over several connections, else one
  bool validators;   // the server names its versions (ETag, Last-Modified)
  int64_t grow;      // the new version's extra bytes
  int times;         // replacements at most (-1: on every request)
  bool dropHalfway;  // one connection: the first answer breaks off midway
  // What the engine can know: pages only see sizes and validators, so a
  // same-size change with neither is caught only by the API's checksum.
  bool pagesDetect;
};

const Change kChanges[] = {
    {"SplitSameSize", true, true, 0, 1, false, true},
    {"SplitBigger", true, true, 4096, 1, false, true},
    {"SplitBiggerNoValidators", true, false, 4096, 1, false, true},
    {"SplitSameSizeNoValidators", true, false, 0, 1, false, false},
    {"OneConnectionSameSize", false, true, 0, 1, true, true},
    {"OneConnectionBiggerNoValidators", false, false, 4096, 1, true, true},
};

class ChangeTest : public ChangedBase, public ::testing::WithParamInterface<std::tuple<bool, size_t>> {};

TEST_P(ChangeTest, NeverMixesTwoVersions) {
  const auto [withKey, which] = GetParam();
  const Change& c = kChanges[which];
  Serve(Share([&](fakegoogle::Item& i) {
    i.faults.changeAfter = 1;  // the first answer is the old version, every later one the new
    i.faults.changeTimes = c.times;
    i.faults.changeGrow = c.grow;
    i.faults.noValidators = !c.validators;
    if (c.dropHalfway) i.faults.dropAt = kSize / 2;
  }));
  auto res = Load(withKey);
  ASSERT_TRUE(res);
  const int idx = IndexOf(*res, kFile);
  fake_->Reset();
  auto o = Opts(4);
  o.Split = c.split;
  RunToEnd(o, std::vector<int>{idx});
  if (c.split) {
    EXPECT_GE(Ranged(), 1) << "no second connection: nothing was tested";
  }
  if (withKey) {
    // The listing's checksum is the old version's: the new one is fetched
    // whole but can't be verified, so it fails rather than land unchecked.
    ExpectVersionOrNothing(idx, 1);
    return;
  }
  if (!c.pagesDetect) {
    GTEST_SKIP() << "a same-size change without validators can't be seen through the public pages";
  }
  EXPECT_EQ(Row(idx).St, Status::Done) << Describe();
  EXPECT_EQ(FileSha256(FilePath()), Sha256Of(1)) << Describe();
  EXPECT_FALSE(fs::exists(PartPath()));
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Range(size_t{0}, std::size(kChanges))),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) ? "API_" : "Pages_") +
                                  kChanges[std::get<1>(p.param)].name;
                         });

// A file replaced again after it was fetched afresh fails with a sentence
// that says so, and leaves nothing at its name.
TEST_F(ChangedBase, AFileThatKeepsChangingFails) {
  Serve(Share([](fakegoogle::Item& i) {
    i.faults.changeAfter = 1;
    i.faults.changeTimes = -1;
  }));
  auto res = Load(false);
  ASSERT_TRUE(res);
  const int idx = IndexOf(*res, kFile);
  RunToEnd(Opts(4), std::vector<int>{idx});
  const auto row = Row(idx);
  EXPECT_EQ(row.St, Status::Failed) << Describe();
  EXPECT_EQ(row.Err, errorText(Error(errKeptChanging)));
  EXPECT_NE(row.Err.find("kept changing on Google Drive"), std::string::npos);
  EXPECT_FALSE(fs::exists(FilePath()));
}

// ---- the file changes between runs ----

// Parameters: the mode, and whether the part came over several connections.
class ChangedBetweenRuns : public ChangedBase,
                           public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(ChangedBetweenRuns, TheNewVersionIsFetchedWhole) {
  const auto [withKey, split] = GetParam();
  Serve(Share([](fakegoogle::Item& i) { i.faults.rateLimit = int64_t{1} << 20; }));
  auto res = Load(withKey);
  ASSERT_TRUE(res);
  const int idx = IndexOf(*res, kFile);
  auto o = Opts(4);
  o.Split = split;
  ASSERT_TRUE(manager_->Start(o, std::vector<int>{idx}));
  // A one-connection part gets its record when it stops.
  ASSERT_TRUE(WaitFor([&] { return Row(idx).Done >= kSize / 3; }));
  manager_->Stop();
  ASSERT_TRUE(fs::exists(PartPath()));
  ASSERT_TRUE(fs::exists(PartPath().string() + ".ranges")) << "no record beside the part";

  // Replaced on Drive at the same size.
  fake_->Update([](fakegoogle::Scenario& s) {
    auto* item = s.Find(kFile);
    *item = fakegoogle::VersionOf(*item, 1);
  });
  res = Load(withKey);
  ASSERT_TRUE(res);
  fake_->Reset();
  RunToEnd(o, std::vector<int>{idx});
  EXPECT_EQ(Row(idx).St, Status::Done) << Describe();
  // (The scenario now holds the new version as version 0.)
  EXPECT_EQ(FileSha256(FilePath()), Sha256Of(0));
  EXPECT_FALSE(fs::exists(PartPath().string() + ".ranges"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangedBetweenRuns, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) ? "API_" : "Pages_") +
                                  (std::get<1>(p.param) ? "Split" : "OneConnection");
                         });

// ---- files already at their place ----

// Through the pages sizes are unknown: a file at the name counts as done
// only when the server's size says so, and a complete part left by a crash
// before its move is moved into place instead of fetched again.
class AlreadyThere : public ChangedBase, public ::testing::WithParamInterface<bool> {};

TEST_P(AlreadyThere, OnlyWhenTheSizeIsTheFiles) {
  const bool withKey = GetParam();
  Serve(Share([](fakegoogle::Item& i) { i.faults.rateLimit = 0; }));
  const auto scenario = fake_->Snapshot();
  const std::string content = fakegoogle::ContentBytes(*scenario.Find(kFile));
  struct Case {
    const char* name;
    std::string final;  // at the file's name; empty: nothing
    std::string part;   // at its part's name
    Status want;
    int64_t servedAtMost;
  };
  const Case cases[] = {
      {"a stub of the file", content.substr(0, 1000), "", Status::Done, kSize * 2},
      {"the whole file", content, "", Status::Skipped, 1024},
      {"a complete part left before its move", "", content, Status::Done, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto res = Load(withKey);
    ASSERT_TRUE(res);
    const int idx = IndexOf(*res, kFile);
    fs::create_directories(FilePath().parent_path());
    if (!c.final.empty()) std::ofstream(FilePath(), std::ios::binary) << c.final;
    if (!c.part.empty()) std::ofstream(PartPath(), std::ios::binary) << c.part;
    fake_->Reset();
    RunToEnd(Opts(2), std::vector<int>{idx});
    EXPECT_EQ(Row(idx).St, c.want) << Describe();
    EXPECT_EQ(FileSha256(FilePath()), fakegoogle::ContentSha256(*scenario.Find(kFile)));
    EXPECT_FALSE(fs::exists(PartPath()));
    EXPECT_LE(fake_->BytesServed(), c.servedAtMost);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AlreadyThere, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "API" : "Pages"); });

// ---- a folder that can't take the record ----

// Something the record can't replace (here a folder in the way of its
// temporary name; on a USB stick, a name the file system refuses): the file
// comes over one connection instead of failing.
TEST_F(ChangedBase, WithoutARecordTheFileComesOverOneConnection) {
  Serve(Share(nullptr));
  auto res = Load(false);
  ASSERT_TRUE(res);
  const int idx = IndexOf(*res, kFile);
  fs::create_directories(PartPath().string() + ".ranges~/held");
  fake_->Reset();
  RunToEnd(Opts(4), std::vector<int>{idx});
  EXPECT_EQ(Row(idx).St, Status::Done) << Describe();
  ExpectDoneFilesIntact(*res);
  EXPECT_EQ(Ranged(), 0);
}

// ---- two runs on one folder ----

// A second program (here a second manager) downloading the same file into
// the same folder fails that file with a sentence, and the first one's file
// is intact.
TEST_F(ChangedBase, TwoRunsNeverWriteOnePart) {
  Serve(Share([](fakegoogle::Item& i) { i.faults.rateLimit = int64_t{1} << 20; }));
  auto res = Load(false);
  ASSERT_TRUE(res);
  const int idx = IndexOf(*res, kFile);
  ASSERT_TRUE(manager_->Start(Opts(1), std::vector<int>{idx}));
  ASSERT_TRUE(WaitFor([&] { return Row(idx).Done > 0 && fs::exists(PartPath()); }));

  testing::Events otherEvents;
  other_ = std::make_unique<Manager>(otherEvents.Fn());
  other_->SetClient(client_);
  auto copy = std::make_shared<gdrive::ScanOutput>(*res);
  for (auto& n : copy->Nodes) n = std::make_shared<gdrive::Node>(*n);
  ASSERT_TRUE(other_->Load(copy));
  ASSERT_TRUE(other_->Start(Opts(1), std::vector<int>{idx}));
  ASSERT_TRUE(otherEvents.WaitFinished());
  bool seen = false;
  for (auto& u : other_->Snapshot().Updates) {
    if (u.I != idx) continue;
    seen = true;
    EXPECT_EQ(u.St, Status::Failed);
    EXPECT_EQ(u.Err, "Another download is writing " + FilePath().string());
  }
  EXPECT_TRUE(seen);

  ASSERT_TRUE(events_.WaitFinished());
  EXPECT_EQ(Row(idx).St, Status::Done) << Describe();
  ExpectDoneFilesIntact(*res);
}

}  // namespace
}  // namespace solvane::engine
