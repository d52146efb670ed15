// The download folder is shared ground: entries planted where the job writes
// (links, FIFOs, hard links, files in a folder's place) are never written
// through, never block, and either make way or fail their files with a
// sentence. Names that would meet our own ".part" files are kept apart, and a
// share never lands as a hidden entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include "engine/disk.h"
#include "engine_fixture.h"

namespace solvane::engine {
namespace {

using gdrive::testing::kGoodKey;
using testing::EngineTest;
using testing::FileSha256;
namespace fs = std::filesystem;

// Root/
//   a.bin (5000)  b.bin (5000)  c.bin (5000)  e.bin (5000)
//   Photos/ p.bin (4000)
constexpr int64_t kSize = 5000;

fakegoogle::Scenario Tree() {
  auto s = EngineTest::NewScenario();
  s.AddFolder("", "plantRoot0001", "Root");
  for (const char* n : {"a", "b", "c", "e"}) {
    s.AddFile("plantRoot0001", std::string("plantFile00") + n, std::string(n) + ".bin", kSize);
  }
  s.AddFolder("plantRoot0001", "plantPhotos01", "Photos");
  s.AddFile("plantPhotos01", "plantPhoto001", "p.bin", 4000);
  return s;
}

void writeBytes(const fs::path& p, size_t n, char c) {
  std::ofstream(p, std::ios::binary) << std::string(n, c);
}

// Everything below a folder: relative path -> content hash ("dir" for folders).
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "dir" : FileSha256(e.path());
  }
  return out;
}

struct Planted {
  const char* name;
  // Plants into the download folder (dir) what points at outside.
  std::function<void(const fs::path& dir, const fs::path& outside)> plant;
  // Files (Drive IDs) that end "failed" with the in-the-way sentence; the
  // others end "done" with their own bytes.
  std::vector<std::string> blocked;
};

const Planted kPlanted[] = {
    {"part is a link to a shorter outside file",
     [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "short.txt", d / "Root/a.bin.part"); },
     {}},
    {"part is a link to a longer outside file",
     [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "long.txt", d / "Root/a.bin.part"); },
     {}},
    {"part is a dangling link",
     [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "nothing", d / "Root/b.bin.part"); },
     {}},
    {"part is a FIFO",
     [](const fs::path& d, const fs::path&) {
       ASSERT_EQ(::mkfifo((d / "Root/c.bin.part").c_str(), 0644), 0);
     },
     {}},
    {"part is a hard link to an outside file",
     [](const fs::path& d, const fs::path& o) {
       fs::create_hard_link(o / "short.txt", d / "Root/e.bin.part");
     },
     {}},
    {"final name is a link to an outside file",
     [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "long.txt", d / "Root/b.bin"); },
     {}},
    {"subfolder is a link to an outside folder",
     [](const fs::path& d, const fs::path& o) {
       fs::create_directory_symlink(o / "folder", d / "Root/Photos");
     },
     {"plantPhoto001"}},
    {"a file stands in a subfolder's place",
     [](const fs::path& d, const fs::path&) { writeBytes(d / "Root/Photos", 10, 'x'); },
     {"plantPhoto001"}},
    {"top folder is a link to an outside folder",
     [](const fs::path& d, const fs::path& o) {
       fs::remove_all(d / "Root");
       fs::create_directory_symlink(o / "folder", d / "Root");
     },
     {"plantFile00a", "plantFile00b", "plantFile00c", "plantFile00e", "plantPhoto001"}},
};

// Parameters: with the API key (checksums on) or through the pages; openat2
// or the component-by-component fallback.
class PlantedTest : public EngineTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  void TearDown() override {
    useOpenat2 = true;
    EngineTest::TearDown();
    fs::remove_all(outside_);
  }
  fs::path outside_;
};

TEST_P(PlantedTest, NothingIsWrittenThroughAPlantedEntry) {
  const auto [withKey, openat2] = GetParam();
  useOpenat2 = openat2;
  Serve(Tree());
  outside_ = dir_.string() + "-outside";
  for (const auto& row : kPlanted) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::remove_all(outside_);
    fs::create_directories(dir_ / "Root");
    fs::create_directories(outside_ / "folder");
    writeBytes(outside_ / "short.txt", 100, 's');
    writeBytes(outside_ / "long.txt", 10000, 'l');
    writeBytes(outside_ / "folder/keep.txt", 10, 'k');
    row.plant(dir_, outside_);
    const auto before = listing(outside_);

    auto res = ScanAndLoad(LinkTo("plantRoot0001"), withKey ? kGoodKey : "");
    ASSERT_TRUE(res);
    ASSERT_NO_FATAL_FAILURE(RunToEnd(Opts(4, 1)));

    EXPECT_EQ(listing(outside_), before) << "an outside file or folder changed";
    const auto scenario = fake_->Snapshot();
    for (const auto& u : manager_->Snapshot().Updates) {
      const auto& node = *res->Nodes[static_cast<size_t>(u.I)];
      const bool blocked = std::find(row.blocked.begin(), row.blocked.end(), node.ID) != row.blocked.end();
      if (blocked) {
        EXPECT_EQ(u.St, Status::Failed) << node.RelPath;
        EXPECT_TRUE(u.Err.starts_with("Something on this computer is in the way: " + dir_.string() + "/Root"))
            << u.Err;
        EXPECT_TRUE(u.Err.ends_with(". Move it away and try again.")) << u.Err;
        continue;
      }
      ASSERT_EQ(u.St, Status::Done) << node.RelPath << ": " << u.Err;
      const fs::path p = dir_ / node.RelPath;
      EXPECT_FALSE(fs::is_symlink(p)) << node.RelPath;
      EXPECT_EQ(FileSha256(p), fakegoogle::ContentSha256(*scenario.Find(node.ID))) << node.RelPath;
      EXPECT_FALSE(fs::exists(fs::symlink_status(p.string() + ".part"))) << node.RelPath;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ModesAndLookups, PlantedTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// In-the-way failures have a kind of their own and are not retried.
TEST(InTheWay, Classified) {
  Error e = localError(Error(errInTheWay).Attach(std::make_shared<InTheWay>("/d/Root/Photos")));
  EXPECT_EQ(ErrorKind(e), "in_the_way");
  EXPECT_EQ(errorText(e),
            "Something on this computer is in the way: /d/Root/Photos. Move it away and try again.");
  EXPECT_FALSE(retryable(e));
}

// A Drive folder holding a file and a file named like its partial download:
// both land with their own bytes, in both modes and in parallel, and a second
// run skips both.
class PartNameTest : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PartNameTest, AFileNamedLikeASiblingsPartKeepsItsOwnBytes) {
  auto s = NewScenario();
  s.AddFolder("", "pairRoot00001", "Root");
  s.AddFile("pairRoot00001", "pairMovie0001", "movie.mkv", 300000);
  s.AddFile("pairRoot00001", "pairPart00001", "movie.mkv.part", 1000);
  s.AddFile("pairRoot00001", "pairUpper0001", "MOVIE.MKV.PART", 2000);
  s.AddFile("pairRoot00001", "pairOther0001", "other.bin", 3000);
  Serve(s);
  auto res = ScanAndLoad(LinkTo("pairRoot00001"), GetParam() ? kGoodKey : "");
  ASSERT_TRUE(res);
  RunToEnd(Opts(4));
  const Tick t = manager_->Snapshot();
  EXPECT_EQ(t.Files.Done, 4);
  ExpectDoneFilesIntact(*res);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "Root")) names.insert(e.path().filename().string());
  EXPECT_EQ(names,
            (std::set<std::string>{"movie.mkv", "movie.mkv (2).part", "MOVIE.MKV (3).PART", "other.bin"}));

  // A later job over the same share finds both files in place.
  res = ScanAndLoad(LinkTo("pairRoot00001"), GetParam() ? kGoodKey : "");
  ASSERT_TRUE(res);
  RunToEnd(Opts(4));
  EXPECT_EQ(manager_->Snapshot().Files.Skipped, 4);
  ExpectDoneFilesIntact(*res);
}

INSTANTIATE_TEST_SUITE_P(APIAndPages, PartNameTest, ::testing::Bool());

// A share or file whose name starts with a dot lands under a visible name;
// names below the top level keep their dots.
TEST_F(EngineTest, TopLevelNamesAreNeverHidden) {
  auto s = NewScenario();
  s.AddFolder("", "dotRoot000001", ".config");
  s.AddFolder("dotRoot000001", "dotAuto000001", "autostart");
  s.AddFile("dotAuto000001", "dotEntry00001", "evil.desktop", 100);
  s.AddFile("dotRoot000001", "dotIgnore0001", ".gitignore", 50);
  s.AddFile("", "dotFile000001", ".bashrc", 70);
  Serve(s);
  auto res =
      ScanAndLoad(LinkTo("dotRoot000001") + " https://drive.google.com/file/d/dotFile000001/view", kGoodKey);
  ASSERT_TRUE(res);
  RunToEnd(Opts());
  EXPECT_EQ(manager_->Snapshot().Files.Done, 3);
  ExpectDoneFilesIntact(*res);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "_config/autostart/evil.desktop"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "_config/.gitignore"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "_bashrc"));
  EXPECT_FALSE(fs::exists(dir_ / ".config"));
  EXPECT_FALSE(fs::exists(dir_ / ".bashrc"));
}

}  // namespace
}  // namespace solvane::engine
