// Large files over several connections: slots that would sit idle fetch
// ranges of the largest file, within the parallel setting; the result is
// byte-identical, resumable from the record beside the part, and survives
// servers that refuse ranges on extra connections.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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

constexpr const char* kRoot = "splitRoot0001";
constexpr const char* kBig = "splitBig00001";
constexpr int64_t kBigSize = int64_t{2} << 20;
// Each connection gets this much per second, as from a busy server: one
// connection alone takes half a second for the big file.
constexpr int64_t kPerConnection = int64_t{4} << 20;

// Root/ big.bin (2 MiB) and six small files.
fakegoogle::Scenario Share(const std::function<void(fakegoogle::Item&)>& big = nullptr) {
  auto s = EngineTest::NewScenario();
  s.AddFolder("", kRoot, "Root");
  auto& b = s.AddFile(kRoot, kBig, "big.bin", kBigSize);
  b.faults.rateLimit = kPerConnection;
  if (big) big(b);
  for (int i = 0; i < 6; ++i) {
    s.AddFile(kRoot, fmt::format("splitSmall{:03}", i), fmt::format("small{}.bin", i), 10000 + i);
  }
  return s;
}

// Every entry below the folder, relative.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<RangeRecord> ReadRecordAt(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return DecodeRecord(text.str());
}

class SplitBase : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    savedMin_ = minSegment.load();
    minSegment = 128 << 10;
  }
  void TearDown() override {
    EngineTest::TearDown();
    minSegment = savedMin_;
  }

  std::shared_ptr<gdrive::ScanOutput> Load(bool withKey) {
    return ScanAndLoad(LinkTo(kRoot), withKey ? kGoodKey : "");
  }

  // Download requests of the big file that asked for a range.
  int RangedRequests() {
    int n = 0;
    for (const auto& r : fake_->Log()) {
      if (r.target.find(kBig) != std::string::npos && r.headers.contains("range") && r.status != 0) ++n;
    }
    return n;
  }

  fs::path BigPath() const { return dir_ / "Root" / "big.bin"; }

  int64_t savedMin_ = 0;
};

// Parameter: with the API key (checksums on) or through the pages.
class SplitTest : public SplitBase, public ::testing::WithParamInterface<bool> {
 protected:
  std::shared_ptr<gdrive::ScanOutput> Load() { return SplitBase::Load(GetParam()); }
};

TEST_P(SplitTest, IdleSlotsFetchRangesOfTheLargestFile) {
  Serve(Share());
  auto res = Load();
  ASSERT_TRUE(res);
  fake_->Reset();
  RunToEnd(Opts(4));
  EXPECT_EQ(manager_->summary().Files.Done, 7) << Describe();
  ExpectDoneFilesIntact(*res);
  // The big file went over more than one connection, never more than the
  // parallel setting allows, and nothing of ours is left beside it.
  EXPECT_GE(RangedRequests(), 2);
  EXPECT_LE(fake_->Downloads().max, 4);
  for (const auto& e : entries(dir_)) {
    EXPECT_EQ(e.find(".part"), std::string::npos) << e;
  }
  const auto row = Row(IndexOf(*res, kBig));
  EXPECT_EQ(row.Done, kBigSize);
  EXPECT_EQ(row.Size, kBigSize);

  // Turned off, the file comes over one connection.
  fs::remove_all(dir_);
  res = Load();
  fake_->Reset();
  auto o = Opts(4);
  o.Split = false;
  RunToEnd(o);
  ExpectDoneFilesIntact(*res);
  EXPECT_EQ(RangedRequests(), 0);
}

TEST_P(SplitTest, PauseAndResumeFetchOnlyWhatIsMissing) {
  Serve(Share());
  auto res = Load();
  ASSERT_TRUE(res);
  const int big = IndexOf(*res, kBig);
  fake_->Reset();
  events_.Clear();
  ASSERT_TRUE(manager_->Start(Opts(4), std::vector<int>{big}));
  ASSERT_TRUE(WaitFor([&] { return Row(big).Done >= kBigSize / 3; }));
  ASSERT_GE(RangedRequests(), 1);
  manager_->Pause();
  // The part and the record of what it holds stay for the resume.
  const fs::path part = BigPath().string() + ".part";
  ASSERT_TRUE(fs::exists(part));
  auto record = ReadRecordAt(part.string() + ".ranges");
  ASSERT_TRUE(record) << "no record beside the part";
  EXPECT_EQ(record->size, kBigSize);
  EXPECT_GT(record->have.Bytes(), 0);

  manager_->Resume();
  ASSERT_TRUE(events_.WaitFinished());
  ExpectDoneFilesIntact(*res);
  EXPECT_FALSE(fs::exists(part.string() + ".ranges"));
  // Bytes sent twice are only those under way at the pause.
  EXPECT_LT(fake_->BytesServed(), kBigSize + kBigSize / 4);
}

// A part and a record left by an earlier run: only the missing ranges are
// fetched, the recorded ones are kept as they are; a record that can't be
// read makes the file start afresh.
TEST_P(SplitTest, ContinuesFromTheRecord) {
  Serve(Share());
  auto res = Load();
  ASSERT_TRUE(res);
  const int big = IndexOf(*res, kBig);
  const auto scenario = fake_->Snapshot();
  const auto* item = scenario.Find(kBig);
  ASSERT_NE(item, nullptr);
  std::string content(static_cast<size_t>(kBigSize), '\0');
  fakegoogle::FillContent(*item, 0, content.data(), content.size());

  // Present: [0, 256K) and [1M, 1.5M); the gaps hold zeros.
  struct Case {
    const char* name;
    std::string record;
    int64_t fetchedAtMost;  // bytes the server may send
    const char* recordName = ".ranges";
  };
  RangeRecord rec{kBigSize, {}};
  rec.have.Add({0, 256 << 10});
  rec.have.Add({1 << 20, (1 << 20) + (512 << 10)});
  const int64_t missing = kBigSize - rec.have.Bytes() + (128 << 10);
  const Case cases[] = {
      {"record", EncodeRecord(rec), missing},
      {"unreadable record", "solvane-ranges 1\nsize 12\n9 3\n", kBigSize * 2},
      // Left by an earlier version, under the name it gave records.
      {"earlier version's record", "solvane-ranges 1\nsize 2097152\n0 262144\n1048576 1572864\n", missing,
       ":ranges"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    res = Load();
    fs::create_directories(dir_ / "Root");
    {
      std::string part(static_cast<size_t>(kBigSize), '\0');
      for (const auto& r : rec.have.ranges()) {
        part.replace(static_cast<size_t>(r.first), static_cast<size_t>(r.size()),
                     content.substr(static_cast<size_t>(r.first), static_cast<size_t>(r.size())));
      }
      std::ofstream(BigPath().string() + ".part", std::ios::binary) << part;
      std::ofstream(BigPath().string() + ".part" + c.recordName, std::ios::binary) << c.record;
    }
    fake_->Reset();
    RunToEnd(Opts(4), std::vector<int>{big});
    ExpectDoneFilesIntact(*res);
    EXPECT_LE(fake_->BytesServed(), c.fetchedAtMost);
    EXPECT_FALSE(fs::exists(BigPath().string() + ".part.ranges"));
    EXPECT_FALSE(fs::exists(BigPath().string() + ".part:ranges"));
    fs::remove_all(dir_);
  }
}

INSTANTIATE_TEST_SUITE_P(APIAndPages, SplitTest, ::testing::Bool());

struct Fault {
  const char* name;
  std::function<void(fakegoogle::Item&)> set;
  bool fails;  // the file ends "failed" with the quota sentence, as over one connection
};

const Fault kFaults[] = {
    {"RangeIgnored", [](auto& i) { i.faults.ignoreRange = true; }, false},
    {"TooManyRequestsOnASecondConnection",
     [](auto& i) {
       i.faults.maxConnections = 1;
       i.faults.maxConnectionsStatus = 429;
     },
     false},
    {"RangeDroppedMidway",
     [](auto& i) {
       i.faults.dropRangedAfter = 100000;
       i.faults.dropRangedTimes = 2;
     },
     false},
    {"QuotaOnARange", [](auto& i) { i.faults.quotaOnRange = true; }, true},
};

// Parameters: the mode, as above, and the fault.
class SplitFaultTest : public SplitBase, public ::testing::WithParamInterface<std::tuple<bool, size_t>> {};

TEST_P(SplitFaultTest, NeverCorruptsTheFile) {
  const auto [withKey, which] = GetParam();
  const Fault& f = kFaults[which];
  Serve(Share(f.set));
  auto res = Load(withKey);
  ASSERT_TRUE(res);
  const int big = IndexOf(*res, kBig);
  RunToEnd(Opts(4, 1), std::vector<int>{big});
  const auto row = Row(big);
  if (f.fails) {
    EXPECT_EQ(row.St, Status::Failed) << Describe();
    EXPECT_EQ(row.Err, errorText(gdrive::errQuotaExceeded(403)));
    EXPECT_FALSE(fs::exists(BigPath()));
  } else {
    EXPECT_EQ(row.St, Status::Done) << Describe();
    ExpectDoneFilesIntact(*res);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, SplitFaultTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Range(size_t{0}, std::size(kFaults))),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) ? "API_" : "Pages_") +
                                  kFaults[std::get<1>(p.param)].name;
                         });

// The shared limit holds over every range of a split file together.
TEST_F(EngineTest, LimitCoversEveryRange) {
  const int64_t saved = minSegment.load();
  minSegment = 128 << 10;
  Serve(Share([](auto& i) { i.faults.rateLimit = 0; }));
  auto res = ScanAndLoad(LinkTo(kRoot), kGoodKey);
  ASSERT_TRUE(res);
  fake_->Reset();
  auto o = Opts(4);
  o.LimitBps = 1 << 20;
  const auto start = Clock::now();
  RunToEnd(o, std::vector<int>{IndexOf(*res, kBig)});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  minSegment = saved;
  ExpectDoneFilesIntact(*res);
  int ranged = 0;
  for (const auto& r : fake_->Log()) ranged += r.headers.contains("range") ? 1 : 0;
  EXPECT_GE(ranged, 2);
  // 2 MiB at 1 MiB/s, less the first burst: never faster than the limit.
  EXPECT_GE(seconds, 1.7);
}

}  // namespace
}  // namespace solvane::engine
