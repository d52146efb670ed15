// One window per user: the lock, the hand-over and the private folder, in
// process (a second Acquire is a second launch).
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/instance.h"
#include "support/sandbox.h"

namespace solvane::shell {
namespace {

namespace fs = std::filesystem;
constexpr const char* kID = "solvane-downloader-5f3c9a1e";

class InstanceTest : public solvane::testing::SandboxTest {
 protected:
  void SetUp() override {
    runtime_ = sandbox().root() / "run";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    sandbox().SetEnv("XDG_RUNTIME_DIR", runtime_.string());
  }
  fs::path runtime_;
};

TEST_F(InstanceTest, ASecondLaunchHandsItsArgumentsToTheFirst) {
  Instance::Role role{};
  auto first = Instance::Acquire(kID, {}, &role);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(role, Instance::Role::Primary);
  ASSERT_TRUE(*first);

  std::atomic<bool> called{false};
  std::vector<std::string> got;
  (*first)->Listen([&](std::vector<std::string> args, std::string cwd) {
    got = std::move(args);
    EXPECT_FALSE(cwd.empty());
    called = true;
  });

  std::atomic<bool> handed{false};
  std::thread second([&] {
    Instance::Role r{};
    auto again = Instance::Acquire(kID, {"--x", "héllo \"quoted\""}, &r);
    EXPECT_TRUE(again) << (again ? "" : again.error().message());
    EXPECT_EQ(r, Instance::Role::Handed);
    if (again) {
      EXPECT_FALSE(*again);
    }
    handed = true;
  });
  // The first instance answers from its main loop.
  for (int i = 0; i < 2000 && !(called && handed); ++i)
    g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  second.join();
  EXPECT_TRUE(called);
  EXPECT_EQ(got, (std::vector<std::string>{"--x", "héllo \"quoted\""}));

  // When the first one ends, the next launch is the first again, even though
  // the old socket file is still there.
  first->reset();
  auto next = Instance::Acquire(kID, {}, &role);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(role, Instance::Role::Primary);
}

TEST_F(InstanceTest, ALaunchWhileTheFirstIsEndingGetsItsOwnWindow) {
  // The first one holds the lock but no longer answers (its window closed);
  // then it lets go. The new launch must end up running, not handed over to
  // a program that is going away.
  Instance::Role role{};
  auto first = Instance::Acquire(kID, {}, &role);
  ASSERT_TRUE(first && *first);
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    first->reset();
  });
  Instance::Role r{};
  auto next = Instance::Acquire(kID, {}, &r);
  ending.join();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(r, Instance::Role::Primary);
  EXPECT_TRUE(*next);
}

TEST_F(InstanceTest, RefusesAFolderThatIsNotPrivate) {
  const fs::path dir = runtime_ / kID;
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const fs::path elsewhere = sandbox().root() / "elsewhere";
  const Case cases[] = {
      {"open to others",
       [&] {
         fs::create_directories(dir);
         fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
                         fs::perm_options::replace);
       }},
      {"a link",
       [&] {
         fs::create_directories(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(elsewhere, dir);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    c.plant();
    Instance::Role role{};
    auto got = Instance::Acquire(kID, {}, &role);
    EXPECT_FALSE(got) << c.name;
  }
}

// A client of the first instance's socket that connects and then sends what
// it likes (or nothing).
int Connect(const fs::path& socketFile) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketFile.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The socket is served on a thread of its own: with the main loop not running
// at all (a busy window) and thirty idle clients plus garbage in the way, a
// launch still gets its answer within a second, and the request reaches the
// handler once the main loop turns.
TEST_F(InstanceTest, ALaunchIsAnsweredAtOnceWhateverTheWindowAndOtherClientsDo) {
  Instance::Role role{};
  auto first = Instance::Acquire(kID, {}, &role);
  ASSERT_TRUE(first && *first);
  std::vector<std::string> got;
  int calls = 0;
  (*first)->Listen([&](std::vector<std::string> args, std::string) {
    got = std::move(args);
    ++calls;
  });
  std::vector<int> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(Connect(runtime_ / kID / "socket"));
  const int garbage = Connect(runtime_ / kID / "socket");
  ASSERT_GE(garbage, 0);
  const std::string junk = "not json at all\n";
  ASSERT_EQ(::write(garbage, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));

  const auto started = std::chrono::steady_clock::now();
  Instance::Role r{};
  auto again = Instance::Acquire(kID, {"--again"}, &r);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(r, Instance::Role::Handed);
  EXPECT_LT(took, std::chrono::seconds(1));
  for (int i = 0; i < 1000 && calls == 0; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  EXPECT_EQ(calls, 1) << "the garbage changed nothing";
  EXPECT_EQ(got, std::vector<std::string>{"--again"});
  for (int fd : idle) ::close(fd);
  ::close(garbage);
}

// A program that is ending stops answering but keeps the lock until its
// queues are written: a launch meanwhile waits and then runs the window.
TEST_F(InstanceTest, TheLockIsHeldUntilTheEndingProgramLetsGo) {
  Instance::Role role{};
  auto first = Instance::Acquire(kID, {}, &role);
  ASSERT_TRUE(first && *first);
  (*first)->Listen([](std::vector<std::string>, std::string) {});
  (*first)->StopAnswering();
  std::atomic<bool> released{false};
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    released = true;
    first->reset();
  });
  Instance::Role r{};
  auto next = Instance::Acquire(kID, {}, &r);
  EXPECT_TRUE(released.load()) << "the new launch ran beside the ending one";
  ending.join();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(r, Instance::Role::Primary);
}

// A runtime folder whose path leaves no room for the socket's name: the
// hand-over still works, through an address of the user's own.
TEST_F(InstanceTest, ALongRuntimePathStillHandsOver) {
  fs::path deep = sandbox().root();
  while (deep.native().size() < 150) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
  sandbox().SetEnv("XDG_RUNTIME_DIR", deep.string());
  Instance::Role role{};
  auto first = Instance::Acquire(kID, {}, &role);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().message());
  std::atomic<int> calls{0};
  (*first)->Listen([&](std::vector<std::string>, std::string) { ++calls; });
  Instance::Role r{};
  auto again = Instance::Acquire(kID, {"x"}, &r);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(r, Instance::Role::Handed);
  for (int i = 0; i < 1000 && calls == 0; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace solvane::shell
