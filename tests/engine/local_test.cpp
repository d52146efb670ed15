// What happens on the local side: a process killed mid-job and started again,
// a full disk, a folder the user may not write to. Some cases run the job in
// a child process (this same test binary, re-run with ENGINE_CHILD set).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "base/strings.h"
#include "engine_fixture.h"

extern char** environ;

namespace solvane::engine {
namespace {

using namespace std::chrono_literals;
using gdrive::testing::kGoodKey;
using testing::EngineTest;
namespace fs = std::filesystem;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Starts this test binary again to run EngineChild.Run with the given settings.
pid_t spawnChild(const std::vector<std::string>& settings) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& s : settings) envs.push_back(s);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=EngineChild.Run";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The child side: scan the link and run the job to its end in ENGINE_DIR.
TEST(EngineChild, Run) {
  const std::string mode = env("ENGINE_CHILD");
  if (mode.empty()) GTEST_SKIP() << "runs only as a child of the local-file tests";
  if (mode == "nobody") {
    ASSERT_EQ(::setgid(65534), 0);
    ASSERT_EQ(::setuid(65534), 0);
  }
  gdrive::ClientOptions o;
  o.connectTo = Split(env("ENGINE_CONNECT_TO"), ",");
  o.caFile = env("ENGINE_CA_FILE");
  auto client = gdrive::NewClient(kGoodKey, o);
  auto parsed = gdrive::ParseLinks(env("ENGINE_LINK"));
  auto res = client->Scan(Context::Background(), parsed.Links, "office", nullptr);
  ASSERT_TRUE(res) << res.error().message();
  testing::Events events;
  Manager m(events.Fn());
  m.SetClient(client);
  ASSERT_TRUE(m.Load(std::make_shared<gdrive::ScanOutput>(std::move(*res))));
  Options opts;
  opts.Dir = env("ENGINE_DIR");
  opts.Parallel = 2;
  opts.LimitBps = std::atoll(env("ENGINE_LIMIT"));
  ASSERT_TRUE(m.Start(opts, std::nullopt));
  ASSERT_TRUE(events.WaitFinished(120s));
  if (mode == "nobody") {
    for (const auto& u : m.Snapshot().Updates) {
      EXPECT_EQ(u.St, Status::Failed);
      EXPECT_EQ(u.Err, "No permission to save here. Choose another download folder.");
    }
  }
}

class LocalTest : public EngineTest {
 protected:
  std::vector<std::string> childEnv(const std::string& mode, const std::string& link, int64_t limit,
                                    const std::string& caFile) {
    return {"ENGINE_CHILD=" + mode,        "ENGINE_CONNECT_TO=" + fake_->ConnectTo(),
            "ENGINE_CA_FILE=" + caFile,    "ENGINE_LINK=" + link,
            "ENGINE_DIR=" + dir_.string(), "ENGINE_LIMIT=" + std::to_string(limit)};
  }
};

TEST_F(LocalTest, KilledMidJobContinuesWhereItStopped) {
  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  s.AddFile("rootFolder001", "bigFile000001", "big.bin", 6 << 20);
  for (int i = 0; i < 4; ++i)
    s.AddFile("rootFolder001", fmt::format("smallFile{:04}", i), fmt::format("s{}.bin", i), 300000);
  Serve(s);
  fs::create_directories(dir_);

  pid_t pid = spawnChild(childEnv("crash", LinkTo("rootFolder001"), 2 << 20, fake_->CaFile()));
  ASSERT_GT(pid, 0);
  const fs::path part = dir_ / "Root" / "big.bin.part";
  const auto deadline = Clock::now() + 60s;
  std::error_code ec;
  while (Clock::now() < deadline && (!fs::exists(part, ec) || fs::file_size(part, ec) < (1 << 20))) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(waitChild(pid), 128 + SIGKILL);
  const auto left = fs::file_size(part, ec);
  ASSERT_FALSE(ec) << "the killed run left its part file";
  ASSERT_GE(left, 1u << 20);
  fake_->Reset();

  // A new process (here: a new manager) on the same folder continues it.
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  RunToEnd(Opts(2, 3));
  const auto counts = manager_->Snapshot().Files;
  EXPECT_EQ(counts.Done + counts.Skipped, 5) << Describe();
  ExpectDoneFilesIntact(*res);
  bool resumed = false;
  for (const auto& r : Requests("api.media")) {
    if (r.target.find("bigFile000001") != std::string::npos && r.headers.count("range")) resumed = true;
  }
  EXPECT_TRUE(resumed) << "the big file continued from its part instead of starting over";
}

TEST_F(LocalTest, FullDiskFailsThatFileWithoutRetryAndOthersContinue) {
  fs::create_directories(dir_);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "can't mount a small tmpfs here (" << std::strerror(errno) << "); disk-full case not run";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{dir_};

  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  s.AddFile("rootFolder001", "aSmallFile001", "a.bin", 20000);
  s.AddFile("rootFolder001", "bigFile000001", "big.bin", 3 << 20);
  s.AddFile("rootFolder001", "zSmallFile001", "z.bin", 20000);
  Serve(s);
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  RunToEnd(Opts(1, 3));
  const auto big = Row(IndexOf(*res, "bigFile000001"));
  EXPECT_EQ(big.St, Status::Failed);
  EXPECT_EQ(big.Err, "Not enough disk space");
  int bigRequests = 0;
  for (const auto& r : Requests("api.media"))
    bigRequests += r.target.find("bigFile000001") != std::string::npos;
  EXPECT_EQ(bigRequests, 1) << "a full disk is not retried";
  EXPECT_EQ(Row(IndexOf(*res, "aSmallFile001")).St, Status::Done);
}

TEST_F(LocalTest, UnwritableFolderGivesThePermissionText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the job as another user";
  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  s.AddFile("rootFolder001", "someFile00001", "a.bin", 1000);
  Serve(s);
  // The folder exists but belongs to root; the child runs as nobody.
  fs::create_directories(dir_ / "Root");
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The CA must be readable for the other user.
  const fs::path ca = fs::temp_directory_path() / fmt::format("engine-ca-{}.pem", ::getpid());
  fs::copy_file(fake_->CaFile(), ca, fs::copy_options::overwrite_existing);
  fs::permissions(ca, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  pid_t pid = spawnChild(childEnv("nobody", LinkTo("rootFolder001"), 0, ca.string()));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitChild(pid), 0) << "the child's checks failed";
  fs::remove(ca);
}

}  // namespace
}  // namespace solvane::engine
