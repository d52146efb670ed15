// Durable completion on a disk that really fails, and thousands of small
// files under a low open-file limit. The failing disk is an ext4 image on a
// loop device whose backing store (a small tmpfs) runs out of room: the
// writes a program makes succeed into the page cache and fail later, when
// the kernel writes them back, as on a dying USB stick.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "base/files.h"
#include "engine_fixture.h"

namespace solvane::engine {
namespace {

using gdrive::testing::kGoodKey;
using testing::EngineTest;
using testing::FileSha256;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a shell script (sh, which may be dash) with "$1" set to arg; its
// output goes to log. Returns the exit status.
int Shell(const std::string& script, const std::string& arg, const std::string& log) {
  const fs::path file = fs::path(arg) / "script.sh";
  std::ofstream(file) << script;
  const std::string cmd = "sh '" + file.string() + "' '" + arg + "' >'" + log + "' 2>&1";
  return std::system(cmd.c_str());
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An ext4 file system (no journal, so that it stays writable after a failed
// write) on a loop device backed by an image in a tmpfs of its own. Every
// block that was free when it was made is a hole in the image (blocks of a
// page's size, so that a hole is a whole page), so writing it needs room in
// the tmpfs, and a filler file beside the image decides how much room there
// is. Blocks in use then (the tables, the first folder) are all there.
class FailingDisk {
 public:
  // Empty with the reason in whyNot where this machine can't make one
  // (not root, no loop devices, no mkfs.ext4 or dumpe2fs).
  static std::unique_ptr<FailingDisk> Make(std::string& whyNot) {
    if (::geteuid() != 0) {
      whyNot = "making a loop device needs root";
      return nullptr;
    }
    char tmpl[] = "/tmp/solvane-failing-disk-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      whyNot = "mkdtemp failed";
      return nullptr;
    }
    auto disk = std::unique_ptr<FailingDisk>(new FailingDisk(tmpl));
    fs::create_directories(disk->base_ / "store");
    fs::create_directories(disk->base_ / "mnt");
    constexpr const char* kSetup = R"sh(set -e
B="$1"
mount -t tmpfs -o size=128m tmpfs "$B/store"
fallocate -l 64M "$B/store/img"
mkfs.ext4 -q -F -b 4096 -O ^has_journal -E nodiscard,lazy_itable_init=0 "$B/store/img"
losetup -f --show "$B/store/img" > "$B/dev"
dev=$(cat "$B/dev")
mount -o errors=continue "$dev" "$B/mnt"
mkdir "$B/mnt/dl"
umount "$B/mnt"
fallocate -l 64M "$B/store/img"
bs=$(dumpe2fs -h "$B/store/img" 2>/dev/null | sed -n 's/^Block size: *//p')
dumpe2fs "$B/store/img" 2>/dev/null | sed -n 's/^  *Free blocks: //p' | tr ',' '\n' | while read r; do
  [ -n "$r" ] || continue
  a=${r%-*}
  b=${r#*-}
  fallocate -p -o $((a * bs)) -l $(((b - a + 1) * bs)) "$B/store/img"
done
mount -o errors=continue "$dev" "$B/mnt"
)sh";
    const std::string log = (disk->base_ / "setup.log").string();
    if (Shell(kSetup, disk->base_.string(), log) != 0) {
      whyNot = "couldn't make an ext4 loop device on a tmpfs: " + ReadText(log);
      return nullptr;
    }
    disk->ready_ = true;
    return disk;
  }

  ~FailingDisk() {
    constexpr const char* kTeardown = R"sh(B="$1"
umount "$B/mnt"
[ -s "$B/dev" ] && losetup -d "$(cat "$B/dev")"
umount "$B/store"
)sh";
    (void)Shell(kTeardown, base_.string(), (base_ / "teardown.log").string());
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The folder to download into.
  [[nodiscard]] fs::path Dir() const { return base_ / "mnt" / "dl"; }

  // Leaves about this many bytes of room for blocks not written before.
  void SetRoom(int64_t bytes) {
    const std::string filler = (base_ / "store" / "filler").string();
    const int fd = ::open(filler.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct statvfs sv {};
    struct stat st {};
    ASSERT_EQ(::fstatvfs(fd, &sv), 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    const auto avail = static_cast<int64_t>(sv.f_bavail * sv.f_frsize);
    const int64_t want = std::max<int64_t>(0, st.st_size + avail - bytes);
    if (want > st.st_size) {
      EXPECT_EQ(::fallocate(fd, 0, st.st_size, want - st.st_size), 0) << std::strerror(errno);
    } else {
      EXPECT_EQ(::ftruncate(fd, want), 0);
    }
    ::close(fd);
  }

  // Mounts the file system afresh, so that what is read next comes from the
  // disk rather than from the page cache. Nothing may be open on it.
  void Remount() {
    constexpr const char* kRemount = R"sh(set -e
B="$1"
umount "$B/mnt"
mount -o errors=continue "$(cat "$B/dev")" "$B/mnt"
)sh";
    const std::string log = (base_ / "remount.log").string();
    ASSERT_EQ(Shell(kRemount, base_.string(), log), 0) << ReadText(log);
  }

 private:
  explicit FailingDisk(fs::path base) : base_(std::move(base)) {}
  fs::path base_;
  bool ready_ = false;
};

class CompleteTest : public EngineTest {
 protected:
  void TearDown() override {
    // The disk goes as a whole: what is on it may not even be readable.
    if (disk_) dir_ = fs::temp_directory_path() / "solvane-no-such-folder";
    EngineTest::TearDown();  // the manager goes first: it holds the folder open
    disk_.reset();
  }

  // Switches the job's download folder to a failing disk; the reason why
  // not where this machine can't make one.
  std::string UseFailingDisk() {
    std::string whyNot;
    disk_ = FailingDisk::Make(whyNot);
    if (!disk_) return whyNot;
    fs::remove_all(dir_);
    dir_ = disk_->Dir();
    return {};
  }

  // The status of every file by index; then the manager is closed, so that
  // the disk can be mounted afresh.
  std::map<int, Status> StatusesAndClose() {
    std::map<int, Status> out;
    for (auto& u : manager_->Snapshot().Updates) out[u.I] = u.St;
    manager_.reset();
    return out;
  }

  std::unique_ptr<FailingDisk> disk_;
};

constexpr int64_t kMiB = 1024 * 1024;

#define SKIP_WITHOUT_FAILING_DISK()                                              \
  do {                                                                           \
    if (auto whyNot = UseFailingDisk(); !whyNot.empty()) GTEST_SKIP() << whyNot; \
  } while (false)

TEST_F(CompleteTest, AFileWhoseBytesTheDiskLostIsNeverPutInPlace) {
  SKIP_WITHOUT_FAILING_DISK();
  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  const auto& lost = s.AddFile("rootFolder001", "lostBytes0001", "lost.bin", 2 * kMiB);
  const std::string firstHalf = fakegoogle::ContentBytes(lost, 0, kMiB);
  const std::string lostSha = fakegoogle::ContentSha256(lost);
  for (int i = 0; i < 8; ++i) {
    s.AddFile("rootFolder001", fmt::format("smallFile{:04}", i), fmt::format("s{}.bin", i), 16 * 1024);
  }
  Serve(s);

  // An earlier run left the first half of lost.bin; the disk failed to
  // write it, and another program's file-system sync saw that failure, so
  // a later sync of the file system through a newly opened file reports
  // nothing.
  fs::create_directories(dir_ / "Root");
  {
    const int fd = ::open((dir_ / "Root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::syncfs(fd), 0);
    ::close(fd);
  }
  disk_->SetRoom(0);
  {
    const std::string part = (dir_ / "Root" / "lost.bin.part").string();
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, firstHalf.data(), firstHalf.size()), static_cast<ssize_t>(firstHalf.size()));
    ASSERT_NE(::syncfs(fd), 0) << "the disk was meant to fail this write";
    ::close(fd);
  }
  disk_->SetRoom(64 * kMiB);

  // Batches of several parts, so that they share a file-system sync.
  seams.completing = [] { std::this_thread::sleep_for(100ms); };
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  RunToEnd(Opts(4, 0));
  const int lostIdx = IndexOf(*res, "lostBytes0001");
  EXPECT_EQ(Row(lostIdx).St, Status::Failed) << Describe();
  // The loop device passes on the backing store's "no space".
  EXPECT_THAT(Row(lostIdx).Err,
              ::testing::AnyOf("Not enough disk space", "Couldn't save the file on this computer"));
  EXPECT_EQ(failures_.count("Root/lost.bin"), 1U);
  auto statuses = StatusesAndClose();
  disk_->Remount();
  EXPECT_FALSE(fs::exists(dir_ / "Root" / "lost.bin")) << "a file with lost bytes was put in place";
  EXPECT_FALSE(fs::exists(dir_ / "Root" / "lost.bin.part")) << "the untrustworthy part was kept";
  const auto scenario = fake_->Snapshot();
  for (const auto& [idx, st] : statuses) {
    if (idx == lostIdx) continue;
    const auto& node = *res->Nodes[static_cast<size_t>(idx)];
    EXPECT_EQ(st, Status::Done) << node.RelPath;
    EXPECT_EQ(FileSha256(dir_ / node.RelPath), fakegoogle::ContentSha256(*scenario.Find(node.ID)))
        << node.RelPath;
  }

  // The next run fetches it whole.
  res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  RunToEnd(Opts(4, 0));
  EXPECT_EQ(Row(lostIdx).St, Status::Done) << Describe();
  (void)StatusesAndClose();
  disk_->Remount();
  EXPECT_EQ(FileSha256(dir_ / "Root" / "lost.bin"), lostSha);
}

TEST_F(CompleteTest, AFolderSyncThatFailsIsReportedWithItsFiles) {
  SKIP_WITHOUT_FAILING_DISK();
  // A new folder's entries need room on the disk, and there is none.
  disk_->SetRoom(0);
  auto root = OpenRoot(dir_.string());
  ASSERT_TRUE(root) << root.error().message();
  auto made = OpenFolder(**root, "new/folder", true);
  ASSERT_TRUE(made) << made.error().message();
  auto folder = std::make_shared<const Folder>(std::move(*made));

  std::mutex mu;
  std::vector<int> failed;
  std::string reason;
  {
    FolderSyncer syncer([&](const Error& err, const std::vector<int>& tags) {
      std::lock_guard lock(mu);
      failed.insert(failed.end(), tags.begin(), tags.end());
      reason = err.message();
    });
    syncer.Add(folder, 7);
    syncer.Add(folder, 8);
    syncer.Flush();
    std::lock_guard lock(mu);
    EXPECT_EQ(failed, (std::vector<int>{7, 8}));
    EXPECT_THAT(reason, ::testing::HasSubstr(folder->path()));
  }
  EXPECT_EQ(failed.size(), 2U) << "a failure was told twice";
}

// The descriptors this process has open now.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(CompleteTest, ThousandsOfSmallFilesUnderALowOpenFileLimit) {
  // Syncs are slow (as on a USB stick), so finished parts wait for the
  // completer far faster than it takes them.
  constexpr int kFiles = 2000;
  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  for (int i = 0; i < kFiles; ++i) {
    s.AddFile("rootFolder001", fmt::format("smallFile{:05}", i), fmt::format("f{:05}.bin", i), 16 * 1024);
  }
  Serve(s);
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  seams.completing = [] { std::this_thread::sleep_for(100ms); };

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 200);
  ASSERT_LE(low.rlim_cur, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RunToEnd(Opts(4, 0));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  const Tick t = manager_->Snapshot();
  EXPECT_EQ(t.Files.Done, kFiles) << Describe();
  std::lock_guard lock(failMu_);
  EXPECT_TRUE(failures_.empty()) << failures_.begin()->first << ": " << failures_.begin()->second;
}

TEST(CompleteErrorsTest, RunningOutOfDescriptorsIsToldApartAndRetried) {
  struct Case {
    int code;
    std::string kind;
    bool retried;
  };
  const std::vector<Case> cases = {
      {EMFILE, "too_many_open_files", true},
      {ENFILE, "too_many_open_files", true},
      {ENOSPC, "disk_full", false},
      {EIO, "save_failed", false},
  };
  for (const auto& c : cases) {
    const Error err = localError(MakeSysError("open", "/d/f.part", c.code));
    EXPECT_EQ(ErrorKind(err), c.kind) << c.code;
    EXPECT_EQ(retryable(err), c.retried) << c.code;
  }
  EXPECT_EQ(errorText(localError(MakeSysError("open", "/d/f.part", EMFILE))),
            "Too many files are open on this computer. Close some programs and try again.");
}

}  // namespace
}  // namespace solvane::engine
