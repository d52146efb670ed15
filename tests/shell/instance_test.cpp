// One window per user: the lock, the hand-over and the private folder, in
// process (a second Acquire is a second launch).
#include <glib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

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

}  // namespace
}  // namespace solvane::shell
