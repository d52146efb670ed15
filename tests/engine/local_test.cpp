// What happens on the local side: a process killed mid-job and started again,
// a full disk, a folder the user may not write to. These run the job in a
// child process (this same test binary, re-run with ENGINE_CHILD set), which
// can take a mount namespace of its own for a tiny tmpfs, or give up root.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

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

// A child that can't set up its case exits with this code, after writing
// why to ENGINE_SKIP_FILE.
constexpr int kChildSkipped = 77;

[[noreturn]] void skipChild(const std::string& why) {
  std::ofstream(env("ENGINE_SKIP_FILE")) << why;
  std::exit(kChildSkipped);
}

bool writeProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Mounts a 1 MiB tmpfs on dir, seen by this process alone: as root in a mount
// namespace of its own, otherwise inside a user namespace where it is root.
void mountTinyTmpfs(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const std::string plain = errnoText("unshare(CLONE_NEWNS)");
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      skipChild(plain + "; " + errnoText("unshare(CLONE_NEWUSER|CLONE_NEWNS)"));
    }
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !writeProcFile("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      skipChild("can't map the user namespace's ids");
    }
  }
  // Nothing mounted here may reach the namespace the tests run in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    skipChild(errnoText("making the mounts private"));
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) skipChild(errnoText("mounting a tmpfs"));
}

// Gives up the right to write where the file modes forbid it: root becomes
// "nobody"; any other user has no such right to begin with.
void dropWriteOverride() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) return;
  const std::string asNobody = errnoText("becoming nobody");
  // A user namespace without mapped ids leaves root no power over the
  // files outside it.
  if (::unshare(CLONE_NEWUSER) != 0) skipChild(asNobody + "; " + errnoText("unshare(CLONE_NEWUSER)"));
}

// The child side: scan the link and run the job to its end in ENGINE_DIR.
TEST(EngineChild, Run) {
  const std::string mode = env("ENGINE_CHILD");
  if (mode.empty()) GTEST_SKIP() << "runs only as a child of the local-file tests";
  if (mode == "full") mountTinyTmpfs(env("ENGINE_DIR"));
  if (mode == "readonly") dropWriteOverride();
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
  auto scanned = std::make_shared<gdrive::ScanOutput>(std::move(*res));
  ASSERT_TRUE(m.Load(scanned));
  Options opts;
  opts.Dir = env("ENGINE_DIR");
  opts.Parallel = mode == "full" ? 1 : 2;
  opts.Retries = 3;
  opts.LimitBps = std::atoll(env("ENGINE_LIMIT"));
  ASSERT_TRUE(m.Start(opts, std::nullopt));
  ASSERT_TRUE(events.WaitFinished(120s));
  std::map<std::string, FileUpdate> rows;  // by file name
  for (const auto& u : m.Snapshot().Updates) rows[scanned->Nodes[static_cast<size_t>(u.I)]->Name] = u;
  if (mode == "readonly") {
    for (const auto& [i, u] : rows) {
      EXPECT_EQ(u.St, Status::Failed) << i;
      EXPECT_EQ(u.Err, "No permission to save here. Choose another download folder.") << i;
    }
  }
  if (mode == "full") {
    // One file at a time, in this order: the big one can't fit, and its
    // part keeps the disk full for the one after it.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["a.bin"].St, Status::Done);
    for (const char* name : {"big.bin", "z.bin"}) {
      EXPECT_EQ(rows[name].St, Status::Failed) << name;
      EXPECT_EQ(rows[name].Err, "Not enough disk space") << name;
    }
  }
}

class LocalTest : public EngineTest {
 protected:
  std::vector<std::string> childEnv(const std::string& mode, const std::string& link, int64_t limit,
                                    const std::string& caFile) {
    return {"ENGINE_CHILD=" + mode,          "ENGINE_CONNECT_TO=" + fake_->ConnectTo(),
            "ENGINE_CA_FILE=" + caFile,      "ENGINE_LINK=" + link,
            "ENGINE_DIR=" + dir_.string(),   "ENGINE_LIMIT=" + std::to_string(limit),
            "ENGINE_SKIP_FILE=" + skipFile()};
  }
  std::string skipFile() const { return dir_.string() + ".skip"; }
  // Why a child skipped its case.
  std::string skipReason() const {
    std::ifstream in(skipFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void TearDown() override {
    fs::remove(skipFile());
    EngineTest::TearDown();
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
  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  s.AddFile("rootFolder001", "aSmallFile001", "a.bin", 20000);
  s.AddFile("rootFolder001", "bigFile000001", "big.bin", 3 << 20);
  s.AddFile("rootFolder001", "zSmallFile001", "z.bin", 20000);
  Serve(s);
  fs::create_directories(dir_);
  // The child checks the statuses on its tmpfs; the requests are seen here.
  pid_t pid = spawnChild(childEnv("full", LinkTo("rootFolder001"), 0, fake_->CaFile()));
  ASSERT_GT(pid, 0);
  const int rc = waitChild(pid);
  if (rc == kChildSkipped) GTEST_SKIP() << "no tiny tmpfs for the disk-full case: " << skipReason();
  EXPECT_EQ(rc, 0) << "the child's checks failed";
  EXPECT_EQ(MediaRequests("bigFile000001"), 1) << "a full disk is not retried";
  EXPECT_EQ(MediaRequests("zSmallFile001"), 1) << "the job went on after the full disk";
  EXPECT_FALSE(fs::exists(dir_ / "Root")) << "the tmpfs stayed private to the child";
}

TEST_F(LocalTest, UnwritableFolderGivesThePermissionText) {
  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  s.AddFile("rootFolder001", "someFile00001", "a.bin", 1000);
  s.AddFile("rootFolder001", "someFile00002", "b.bin", 1000);
  Serve(s);
  // The folder exists but nobody may write in it; the child can't override that.
  fs::create_directories(dir_ / "Root");
  fs::permissions(dir_ / "Root", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // The CA must be readable for any user.
  const fs::path ca = fs::temp_directory_path() / fmt::format("engine-ca-{}.pem", ::getpid());
  fs::copy_file(fake_->CaFile(), ca, fs::copy_options::overwrite_existing);
  fs::permissions(ca, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  pid_t pid = spawnChild(childEnv("readonly", LinkTo("rootFolder001"), 0, ca.string()));
  ASSERT_GT(pid, 0);
  const int rc = waitChild(pid);
  fs::remove(ca);
  fs::permissions(dir_ / "Root", fs::perms::owner_all);
  if (rc == kChildSkipped) GTEST_SKIP() << "can't give up the right to write anywhere: " << skipReason();
  EXPECT_EQ(rc, 0) << "the child's checks failed";
  EXPECT_EQ(MediaRequests("someFile00001") + MediaRequests("someFile00002"), 2)
      << "local failures aren't retried";
}

}  // namespace
}  // namespace solvane::engine
