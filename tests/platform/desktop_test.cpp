// Opening folders, addresses and files with the user's programs: a stand-in
// "xdg-open" on PATH records what it was asked to open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/desktop.h"
#include "platform/environment.h"
#include "support/sandbox.h"

namespace solvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DesktopTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    bin_ = sandbox().root() / "bin";
    fs::create_directories(bin_);
    log_ = sandbox().root() / "opened";
    const auto script = bin_ / "xdg-open";
    testing::Sandbox::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + log_.string() + "\"\n");
    ::chmod(script.c_str(), 0755);
    sandbox().SetEnv("PATH", bin_.string() + ":/usr/bin:/bin");
    sandbox().UnsetEnv("DBUS_SESSION_BUS_ADDRESS");
    sandbox().UnsetEnv("XDG_RUNTIME_DIR");
  }
  // What the stand-in recorded once `lines` lines are there (bounded wait).
  std::string Opened(size_t lines) {
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (fs::exists(log_, ec)) {
        auto text = testing::Sandbox::ReadFile(log_);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      }
      std::this_thread::sleep_for(5ms);
    }
    return "(nothing)";
  }

  fs::path bin_;
  fs::path log_;
};

TEST_F(DesktopTest, OpenPathAndURLHandTheirArgumentOverUnchanged) {
  const auto odd = sandbox().home() / "a folder; $(touch pwned) 'x'";
  fs::create_directories(odd);
  ASSERT_TRUE(OpenPath(odd));
  EXPECT_EQ(Opened(1), odd.string() + "\n");
  ASSERT_TRUE(OpenURL("https://example.com/a?b=c&d"));
  EXPECT_EQ(Opened(2), odd.string() + "\nhttps://example.com/a?b=c&d\n");
  EXPECT_FALSE(fs::exists(sandbox().home() / "pwned"));
}

TEST_F(DesktopTest, RevealWithoutASessionBusOpensTheFolder) {
  const auto file = sandbox().home() / "dl" / "x.bin";
  fs::create_directories(file.parent_path());
  RevealPath(file);
  EXPECT_EQ(Opened(1), file.parent_path().string() + "\n");
}

// Only an existing folder named by an absolute path reaches the opener;
// nothing is created.
TEST_F(DesktopTest, OpenPathOpensOnlyExistingAbsoluteFolders) {
  const auto folder = sandbox().home() / "Pictures";
  fs::create_directories(folder);
  const auto file = sandbox().home() / "run.sh";
  testing::Sandbox::WriteFile(file, "#!/bin/sh\n");
  const auto missing = sandbox().home() / "not-yet";
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {folder.string(), true},
      {folder.string() + "/", true},
      {"", false},
      {"Pictures", false},
      {"./Pictures", false},
      {"-h", false},
      {"--version", false},
      {"file://" + folder.string(), false},
      {"https://example.com/", false},
      {file.string(), false},
      {missing.string(), false},
      {"/dev/null", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFolderToOpen(c.path).has_value(), c.allowed) << c.path;
    EXPECT_EQ(OpenPath(c.path).has_value(), c.allowed) << c.path;
  }
  // Only the two allowed ones reached the opener (in either order: it runs detached).
  const std::string opened = Opened(2);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2) << opened;
  EXPECT_NE(opened.find(folder.string() + "/\n"), std::string::npos) << opened;
  EXPECT_FALSE(fs::exists(missing));
}

// What the program set for itself (WebKit's and GTK's graphics switches)
// stays out of the opened program; the user's own variables, those of the
// same names included, reach it.
TEST_F(DesktopTest, OpenedProgramsGetTheUsersEnvironmentNotOurs) {
  testing::Sandbox::WriteFile(bin_ / "xdg-open",
                              "#!/bin/sh\nprintf '%s %s %s\\n' \"${SOLVANE_TEST_OURS-unset}\" "
                              "\"${SOLVANE_TEST_THEIRS-unset}\" \"$1\" >> \"" +
                                  log_.string() + "\"\n");
  sandbox().UnsetEnv("SOLVANE_TEST_OURS");  // and unset again after the test
  sandbox().SetEnv("SOLVANE_TEST_THEIRS", "kept");
  EXPECT_TRUE(SetOwnDefault("SOLVANE_TEST_OURS", "1"));
  EXPECT_FALSE(SetOwnDefault("SOLVANE_TEST_THEIRS", "1"));
  EXPECT_STREQ(std::getenv("SOLVANE_TEST_OURS"), "1");
  EXPECT_STREQ(std::getenv("SOLVANE_TEST_THEIRS"), "kept");
  ASSERT_TRUE(OpenURL("https://example.com/"));
  EXPECT_EQ(Opened(1), "unset kept https://example.com/\n");
}

// The opener gets /dev/null on 0-2 and nothing else of ours: not a file or a
// pipe this process holds open without close-on-exec (a lock file, say).
TEST_F(DesktopTest, OpenedProgramsInheritNoDescriptorOfOurs) {
  testing::Sandbox::WriteFile(
      bin_ / "xdg-open", "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > \"" + log_.string() +
                             ".tmp\"\nmv \"" + log_.string() + ".tmp\" \"" + log_.string() + "\"\n");
  const auto marker = sandbox().root() / "our-lock";
  const int file = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC on purpose
  ASSERT_GE(file, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct stat pipeStat {};
  ASSERT_EQ(::fstat(pipeFds[0], &pipeStat), 0);
  ASSERT_TRUE(OpenURL("https://example.com/"));
  const std::string held = Opened(1);
  ::close(file);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_NE(held, "(nothing)");
  EXPECT_EQ(held.find(marker.string()), std::string::npos) << held;
  EXPECT_EQ(held.find("pipe:[" + std::to_string(pipeStat.st_ino) + "]"), std::string::npos) << held;
  EXPECT_EQ(held.rfind("/dev/null\n", 0), 0U) << held;  // descriptor 0
}

TEST_F(DesktopTest, MissingOpenerIsAnError) {
  sandbox().SetEnv("PATH", sandbox().root().string());
  EXPECT_FALSE(OpenPath(sandbox().home()));
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->is_absolute());
  EXPECT_EQ(p->filename(), "platform_test");
}

}  // namespace
}  // namespace solvane::platform
