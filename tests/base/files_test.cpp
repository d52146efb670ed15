/*
 * Runs the file helpers against a real file system inside a sandbox folder. WriteFileAtomic writes
 * to the target's name plus ".tmp" and then renames that over the target, so most tests break one
 * of these steps and check which of the two files remains and with what content and mode. Failures
 * are compared by system code, found through the error chain, and by the exact message with its
 * operation and path.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::SandboxTest;

// Keeps only the nine permission bits, so the file type and the set-id bits do not disturb the
// comparison.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777u;
}

// The mask can be read only by setting it, so it is set to 0 and put back at once. Between the two
// calls the whole process has no mask, so call this while no other thread is creating files.
unsigned Umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Gives 0 when the chain holds no SysError. No error code is 0, so a comparison with an expected
// code then fails plainly instead of following a null pointer.
int CodeOf(const Error& e) {
  const auto* se = e.As<SysError>();
  return se == nullptr ? 0 : se->code;
}

using FilesTest = SandboxTest;

TEST_F(FilesTest, WriteFileAtomicCreatesAndReplaces) {
  const fs::path target = sandbox().root() / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(target, "{\"a\":1}"));
  EXPECT_EQ(Sandbox::ReadFile(target), "{\"a\":1}");
  // The requested mode is still subject to the mask: under 077, for example, the 0644 asked for
  // below becomes 0600.
  EXPECT_EQ(ModeOf(target), 0600u & ~Umask());

  ASSERT_TRUE(WriteFileAtomic(target, ""));  // shorter content truncates
  EXPECT_EQ(Sandbox::ReadFile(target), "");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  const fs::path shared = sandbox().root() / "shared.bin";
  // That is 3145735 bytes, which is no multiple of a usual buffer size, so a write done in blocks
  // has to get a short last one right.
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  ASSERT_TRUE(WriteFileAtomic(shared, big, 0644));
  EXPECT_EQ(Sandbox::ReadFile(shared), big);
  EXPECT_EQ(ModeOf(shared), 0644u & ~Umask());
}

TEST_F(FilesTest, FailedRenameKeepsTempFileAndOldTarget) {
  // A folder in the way makes the rename fail after the write succeeded.
  const fs::path target = sandbox().root() / "events.json";
  fs::create_directories(target);
  Sandbox::WriteFile(target / "inside", "old");

  auto st = WriteFileAtomic(target, "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), EISDIR);
  EXPECT_EQ(st.error().message(),
            "rename " + target.string() + ".tmp " + target.string() + ": is a directory");
  // After a failed rename the complete new content stays in the temporary file, unlike after a
  // failed write, where the temporary file is removed.
  EXPECT_EQ(Sandbox::ReadFile(target.string() + ".tmp"), "new");
  EXPECT_EQ(Sandbox::ReadFile(target / "inside"), "old");
}

TEST_F(FilesTest, FailedWriteRemovesTempFileAndKeepsOldTarget) {
  // A file size limit stands in for a full disk: the write fails part-way.
  const fs::path target = sandbox().root() / "outbox.json";
  Sandbox::WriteFile(target, "old");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignoring it makes
  // the write return EFBIG instead, so this has to come before the limit is lowered.
  auto prevHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops. The hard limit stays, which is what allows an ordinary user to
  // raise it again.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Only 16 of the 1000 bytes fit. The limit and the handler are restored before any check, since
  // a failing ASSERT leaves the test at once and would pass both on to later tests.
  auto st = WriteFileAtomic(target, std::string(1000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prevHandler);

  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), EFBIG);
  EXPECT_EQ(st.error().message(), "write " + target.string() + ".tmp: file too large");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  EXPECT_EQ(Sandbox::ReadFile(target), "old");
}

TEST_F(FilesTest, MissingFolderIsNotExist) {
  const fs::path missing = sandbox().root() / "no-such-dir" / "settings.json";
  auto st = WriteFileAtomic(missing, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + missing.string() + ".tmp: no such file or directory");
  EXPECT_TRUE(IsNotExist(st.error()));
  EXPECT_TRUE(IsNotExist(st.error().Wrap("saving settings")));
}

TEST_F(FilesTest, PermissionDeniedCarriesTheSystemCode) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission checks do not apply to root";
  const fs::path locked = sandbox().root() / "locked";
  fs::create_directories(locked);
  // Without write permission on the folder no entry can be created in it, so the open of the
  // temporary file is what fails.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  auto denied = WriteFileAtomic(locked / "a.json", "x");
  // Restored before the checks, so a failing ASSERT cannot leave a locked folder behind.
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_FALSE(denied);
  EXPECT_EQ(CodeOf(denied.error()), EACCES);
  EXPECT_EQ(denied.error().message(), "open " + (locked / "a.json").string() + ".tmp: permission denied");
}

TEST(Files, ClassifySystemErrors) {
  struct Case {
    int code;
    bool notExist, diskFull, denied;
  };
  // EDQUOT counts as a full disk just like ENOSPC, and EPERM as denied just like EACCES. EIO
  // belongs to no group.
  const Case cases[] = {
      {ENOENT, true, false, false}, {ENOSPC, false, true, false}, {EDQUOT, false, true, false},
      {EACCES, false, false, true}, {EPERM, false, false, true},  {EIO, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The extra Wrap means the classifiers have to look through the chain and not only at the
    // outermost error.
    const Error e = MakeSysError("write", "/x/a.part", c.code).Wrap("download a");
    EXPECT_EQ(IsNotExist(e), c.notExist);
    EXPECT_EQ(IsDiskFull(e), c.diskFull);
    EXPECT_EQ(IsAccessDenied(e), c.denied);
  }
  EXPECT_EQ(MakeSysError("write", "/x/a.part", ENOSPC).message(), "write /x/a.part: no space left on device");
  EXPECT_FALSE(IsDiskFull(Error("no space left on device")));  // the text alone is not enough
}

TEST_F(FilesTest, MakeDirs) {
  const fs::path deep = sandbox().root() / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(ModeOf(deep), 0755u & ~Umask());
  EXPECT_TRUE(MakeDirs(deep));                           // already there
  EXPECT_TRUE(MakeDirs(sandbox().root() / "a" / "d/"));  // trailing separator
  EXPECT_TRUE(fs::is_directory(sandbox().root() / "a" / "d"));
  ASSERT_TRUE(MakeDirs(sandbox().root() / "private", 0700));
  EXPECT_EQ(ModeOf(sandbox().root() / "private"), 0700u & ~Umask());

  const fs::path file = sandbox().root() / "a" / "file";
  Sandbox::WriteFile(file, "x");
  auto onFile = MakeDirs(file);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(CodeOf(onFile.error()), ENOTDIR);
  auto below = MakeDirs(file / "sub");
  ASSERT_FALSE(below);
  EXPECT_EQ(CodeOf(below.error()), ENOTDIR);
  // The message names the file that is in the way, not the "sub" that was asked for.
  EXPECT_EQ(below.error().message(), "mkdir " + file.string() + ": not a directory");
}

TEST_F(FilesTest, ReadFileHonoursTheLimit) {
  const fs::path f = sandbox().root() / "queue.json";
  Sandbox::WriteFile(f, "12345");
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(ReadFile(f, 5).value(), "12345");
  EXPECT_EQ(ReadFile(f, 1 << 20).value(), "12345");
  auto tooBig = ReadFile(f, 4);
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().Is(kFileTooLarge));
  EXPECT_EQ(tooBig.error().message(), "read " + f.string() + ": file is larger than 4 bytes");

  Sandbox::WriteFile(f, "");
  EXPECT_EQ(ReadFile(f, 0).value(), "");

  // Files that report no size are still bounded while reading.
  auto proc = ReadFile("/proc/self/status", 8);
  ASSERT_FALSE(proc);
  EXPECT_TRUE(proc.error().Is(kFileTooLarge));
  EXPECT_FALSE(ReadFile("/proc/self/status", 1 << 20).value().empty());

  auto missing = ReadFile(sandbox().root() / "missing.json", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "open " + (sandbox().root() / "missing.json").string() + ": no such file or directory");

  auto dir = ReadFile(sandbox().root(), 100);
  ASSERT_FALSE(dir);
  EXPECT_EQ(CodeOf(dir.error()), EISDIR);
}

TEST_F(FilesTest, ConcurrentWritersNeverMixTheirBytes) {
  // Each writer's content is one repeated letter; any mix of two writers, or a
  // truncated file taken over by another, shows as a file that isn't uniform.
  const fs::path target = sandbox().root() / "events.json";
  constexpr int kWriters = 6;
  constexpr int kRounds = 15;
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Length and letter belong together: writer 2 writes 65536 + 2000 = 67536 times 'c'. The
      // first byte of a file therefore tells what all of it must be.
      const std::string body(64 * 1024 + w * 1000, static_cast<char>('a' + w));
      for (int r = 0; r < kRounds; ++r) {
        if (!WriteFileAtomic(target, body)) failures.fetch_add(1);
      }
    });
  }
  std::jthread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto got = ReadFile(target, 1 << 20);
      // Until the first rename there is no target, so a failed read is skipped and not counted.
      // The check for empty content also guards the [0] below.
      if (!got || got->empty()) continue;
      const std::string expected(64 * 1024 + ((*got)[0] - 'a') * 1000, (*got)[0]);
      if (*got != expected) failures.fetch_add(1);
    }
  });
  // Destroying a jthread joins it, so the writers are done here. The reader is joined next, and
  // only then is the count final.
  writers.clear();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = ReadFile(target, 1 << 20);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::string(64 * 1024 + ((*last)[0] - 'a') * 1000, (*last)[0]));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(FilesTest, LeftOverTempFileIsNarrowedAndReplaced) {
  // A crash can leave a readable temporary file behind; a secret written
  // through it must not inherit its wider mode or its old tail.
  const fs::path target = sandbox().root() / "settings.json";
  const fs::path tmp = target.string() + ".tmp";
  Sandbox::WriteFile(tmp, "an older and much longer content");
  // Set explicitly because the mask could already have narrowed the file when it was created; this
  // change of mode ignores the mask.
  fs::permissions(
      tmp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(WriteFileAtomic(target, "new", 0600));
  EXPECT_EQ(Sandbox::ReadFile(target), "new");
  EXPECT_EQ(ModeOf(target), 0600u);
}

TEST_F(FilesTest, ReadFileRefusesWhatIsNotARegularFile) {
  const fs::path fifo = sandbox().root() / "fifo";
  // A plain open of a FIFO for reading blocks until someone opens its other end, which nobody does
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = ReadFile(fifo, 1024);  // must return, not wait for a writer
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kNotRegularFile));
  EXPECT_EQ(got.error().message(), "read " + fifo.string() + ": not a regular file");
}

TEST_F(FilesTest, RemoveAndRename) {
  const fs::path a = sandbox().root() / "a.part";
  const fs::path b = sandbox().root() / "b.bin";
  Sandbox::WriteFile(a, "new");
  Sandbox::WriteFile(b, "old");
  ASSERT_TRUE(RenameFile(a, b));  // replaces
  EXPECT_EQ(Sandbox::ReadFile(b), "new");
  EXPECT_FALSE(fs::exists(a));
  // The first rename moved a away, so the same call now finds no source.
  auto again = RenameFile(a, b);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNotExist(again.error()));

  ASSERT_TRUE(RemoveFile(b));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(IsNotExist(RemoveFile(b).error()));

  const fs::path dir = sandbox().root() / "emptydir";
  fs::create_directories(dir);
  // An empty folder can be removed too; one that still holds an entry fails with ENOTEMPTY.
  EXPECT_TRUE(RemoveFile(dir));
  fs::create_directories(dir / "x");
  auto full = RemoveFile(dir);
  ASSERT_FALSE(full);
  EXPECT_EQ(CodeOf(full.error()), ENOTEMPTY);
}

}  // namespace
}  // namespace solvane
