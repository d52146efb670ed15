// Files with an MD5 from the Drive API are checked before they are moved
// into place: a damaged download or a stale ".part" of other bytes is fetched
// once more from the start, and a second mismatch fails the file.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace solvane::engine {
namespace {

using gdrive::testing::kGoodKey;
using testing::EngineTest;
namespace fs = std::filesystem;

constexpr const char* kChecksumText = "The downloaded file didn't match Google's checksum. Try again later.";
constexpr int64_t kSize = 300000;

TEST_F(EngineTest, ChecksumDecidesWhetherTheFileIsKept) {
  enum class Part { None, StaleShort, StaleFull, GoodShort };
  struct Case {
    const char* what;
    bool rightMd5;  // the listed checksum matches the served bytes
    Part part;
    Status want;
    int requests;
    std::vector<std::string> ranges;  // Range headers sent, in order
  };
  const Case cases[] = {
      {"right bytes", true, Part::None, Status::Done, 1, {""}},
      {"bytes that don't match are fetched once more, then fail",
       false,
       Part::None,
       Status::Failed,
       2,
       {"", ""}},
      {"a good part is continued and checked whole",
       true,
       Part::GoodShort,
       Status::Done,
       1,
       {"bytes=100000-"}},
      {"a stale part of the full size is caught without a request",
       true,
       Part::StaleFull,
       Status::Done,
       1,
       {""}},
      {"a stale shorter part is continued, caught, and fetched anew",
       true,
       Part::StaleShort,
       Status::Done,
       2,
       {"bytes=100000-", ""}},
      {"a stale part and then bad bytes fail", false, Part::StaleFull, Status::Failed, 1, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = NewScenario();
    auto& item = s.AddFile("", "checkedFile01", "checked.bin", kSize);
    if (!c.rightMd5) item.md5 = "0123456789abcdef0123456789abcdef";
    manager_.reset();
    client_.reset();  // no pooled connection keeps the previous server up
    Serve(s);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const auto good = fakegoogle::ContentBytes(*fake_->Snapshot().Find("checkedFile01"));
    const fs::path final = dir_ / "checked.bin";
    const std::string stale(kSize, 'x');  // another file of the same name and size
    {
      std::ofstream part(final.string() + ".part", std::ios::binary);
      if (c.part == Part::StaleShort) part << stale.substr(0, 100000);
      if (c.part == Part::StaleFull) part << stale;
      if (c.part == Part::GoodShort) part << good.substr(0, 100000);
    }
    if (c.part == Part::None) fs::remove(final.string() + ".part");

    auto res = ScanAndLoad("https://drive.google.com/file/d/checkedFile01/view", kGoodKey);
    ASSERT_TRUE(res);
    ASSERT_FALSE(res->Nodes[0]->MD5.empty()) << "the API listing gives the checksum";
    failures_.clear();
    RunToEnd(Opts(1, 3));  // retries don't add checksum attempts

    const auto row = Row(0);
    EXPECT_EQ(row.St, c.want) << Describe();
    std::vector<std::string> ranges;
    for (const auto& r : Requests("api.media"))
      ranges.push_back(r.headers.count("range") ? r.headers.at("range") : "");
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(MediaRequests("checkedFile01"), c.requests);
    if (c.want == Status::Done) {
      ExpectDoneFilesIntact(*res);
    } else {
      EXPECT_EQ(row.Err, kChecksumText);
      EXPECT_FALSE(fs::exists(final)) << "no wrong file in place";
      EXPECT_FALSE(fs::exists(final.string() + ".part"));
      std::lock_guard lock(failMu_);
      EXPECT_EQ(failures_.count("checked.bin"), 1u);
    }
  }
}

TEST_F(EngineTest, NothingIsCheckedWhenVerifyIsOff) {
  auto s = NewScenario();
  s.AddFile("", "checkedFile01", "checked.bin", kSize).md5 = "0123456789abcdef0123456789abcdef";
  Serve(s);
  auto res = ScanAndLoad("https://drive.google.com/file/d/checkedFile01/view", kGoodKey);
  ASSERT_TRUE(res);
  ASSERT_FALSE(res->Nodes[0]->MD5.empty());
  auto opts = Opts(1, 0);
  opts.Verify = false;
  RunToEnd(opts);
  EXPECT_EQ(Row(0).St, Status::Done);
  EXPECT_EQ(MediaRequests("checkedFile01"), 1);
}

TEST_F(EngineTest, PublicPagesGiveNoChecksumAndNothingIsChecked) {
  // Served bytes that the API would call wrong, fetched through the pages.
  auto s = NewScenario();
  s.AddFile("", "checkedFile01", "checked.bin", kSize).md5 = "0123456789abcdef0123456789abcdef";
  Serve(s);
  auto res = ScanAndLoad("https://drive.google.com/file/d/checkedFile01/view");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Nodes[0]->MD5.empty());
  RunToEnd(Opts(1, 0));
  EXPECT_EQ(Row(0).St, Status::Done);
  ExpectDoneFilesIntact(*res);
}

}  // namespace
}  // namespace solvane::engine
