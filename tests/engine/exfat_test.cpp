// Downloads onto a real exFAT volume (the usual format of USB sticks and SD
// cards): a loop device holding a fresh exFAT image, mounted through FUSE.
// Needs root, a free loop device, /dev/fuse and Debian's exfatprogs and
// exfat-fuse; without them the test says why and is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "engine_fixture.h"

namespace solvane::engine {
namespace {

using testing::EngineTest;
namespace fs = std::filesystem;

constexpr const char* kRoot = "exfRoot000001";
constexpr const char* kBig = "exfBig0000001";
constexpr int64_t kBigSize = int64_t{2} << 20;

// Runs a shell command line the test made itself; true on exit status 0.
bool RunCmd(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  const int rc = ::pclose(p);
  if (out != nullptr) *out = text;
  return rc == 0;
}

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class ExfatTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    savedMin_ = minSegment.load();
    minSegment = 128 << 10;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting an exFAT image needs root";
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
      if (!RunCmd(std::string("command -v ") + tool))
        GTEST_SKIP() << tool << " is missing (exfatprogs, exfat-fuse)";
    }
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    work_ = fs::temp_directory_path() / ("exfat-" + std::to_string(::getpid()));
    fs::create_directories(work_ / "mnt");
    const fs::path image = work_ / "image";
    std::string out;
    if (!RunCmd("truncate -s 64M " + Quoted(image) + " && mkfs.exfat " + Quoted(image), &out)) {
      GTEST_SKIP() << "couldn't make an exFAT image: " << out;
    }
    if (!RunCmd("losetup -f --show " + Quoted(image), &out)) GTEST_SKIP() << "no free loop device: " << out;
    loop_ = out.substr(0, out.find('\n'));
    if (!RunCmd("mount.exfat-fuse " + loop_ + " " + Quoted(work_ / "mnt"), &out)) {
      GTEST_SKIP() << "couldn't mount the exFAT image: " << out;
    }
    mounted_ = true;
    dir_ = work_ / "mnt" / "downloads";
  }
  void TearDown() override {
    EngineTest::TearDown();  // removes the downloads before the volume goes
    minSegment = savedMin_;
    if (mounted_) (void)RunCmd("umount " + Quoted(work_ / "mnt"));
    if (!loop_.empty()) (void)RunCmd("losetup -d " + loop_);
    if (!work_.empty()) fs::remove_all(work_);
  }

  fs::path work_;
  std::string loop_;
  bool mounted_ = false;
  int64_t savedMin_ = 0;
};

// A file large enough to come over several connections needs its range
// record beside the part: its name must be one exFAT takes.
TEST_F(ExfatTest, LargeFilesComeOverSeveralConnections) {
  auto s = NewScenario();
  s.AddFolder("", kRoot, "Stick");
  auto& big = s.AddFile(kRoot, kBig, "big.bin", kBigSize);
  big.faults.rateLimit = int64_t{4} << 20;
  s.AddFile(kRoot, "exfSmall00001", "small.txt", 1000);
  Serve(s);
  auto res = ScanAndLoad(LinkTo(kRoot));
  ASSERT_TRUE(res);
  fake_->Reset();
  RunToEnd(Opts(4));
  EXPECT_EQ(manager_->summary().Files.Done, 2) << Describe();
  ExpectDoneFilesIntact(*res);
  int ranged = 0;
  for (const auto& r : fake_->Log()) ranged += r.headers.contains("range") ? 1 : 0;
  EXPECT_GE(ranged, 1) << "the file never went over a second connection";
}

}  // namespace
}  // namespace solvane::engine
