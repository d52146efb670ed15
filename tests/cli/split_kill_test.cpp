// A large file fetched over several connections, with the program killed
// mid-way: the next run fetches only what the record beside the part says is
// missing, and the file ends byte-identical.
#include <fstream>
#include <sstream>

#include "cli_fixture.h"
#include "engine/ranges.h"
#include "support/file_sha256.h"

namespace solvane::cli::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoot = "fldKillRoot000001";
constexpr const char* kBig = "filKillBig0000001";
constexpr int64_t kSize = int64_t{64} << 20;

std::optional<engine::RangeRecord> recordAt(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return engine::DecodeRecord(text.str());
}

class SplitKillTest : public CliTest {};

TEST_F(SplitKillTest, KilledMidwayTheNextRunFetchesOnlyTheMissingRanges) {
  fakegoogle::Scenario s;
  s.name = "kill";
  s.apiKeys[kKey] = fakegoogle::KeyState::kValid;
  s.AddFolder("", kRoot, "Share");
  auto& big = s.AddFile(kRoot, kBig, "big.bin", kSize);
  // A busy server: each connection gets 8 MiB/s, so four of them fill idle slots.
  big.faults.rateLimit = int64_t{8} << 20;
  Serve(s);

  const fs::path file = Out() / "Share" / "big.bin";
  const fs::path record = file.string() + ".part.ranges";
  std::optional<engine::RangeRecord> before;
  {
    Child child(Spec({"-o", Out().string(), "-k", kKey, "-j", "4", kRoot}));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(Child::WaitUntil([&] {
      before = recordAt(record);
      return before && before->have.Bytes() >= kSize / 4;
    })) << child.Err();
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(file.string() + ".part"));
  ASSERT_FALSE(fs::exists(file));
  // The record on disk now may be newer than the one read: it only grows.
  before = recordAt(record);
  ASSERT_TRUE(before);
  const int64_t recorded = before->have.Bytes();

  fake_->Reset();
  auto again = Run({"-o", Out().string(), "-k", kKey, "-j", "4", kRoot});
  ASSERT_EQ(again.code, 0) << again.err;
  const auto scenario = fake_->Snapshot();
  const auto* item = scenario.Find(kBig);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(solvane::testing::FileSha256(file), fakegoogle::ContentSha256(*item));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
  // What was recorded is not sent again (a little more may be under way on
  // a connection when its range is complete).
  EXPECT_LE(fake_->BytesServed(), kSize - recorded + (int64_t{2} << 20));
}

}  // namespace
}  // namespace solvane::cli::testing
