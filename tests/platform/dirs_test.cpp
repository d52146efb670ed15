/*
 * Checks how the user's folders are worked out from environment variables. Each test changes the
 * variables of its sandbox and calls the lookup again, so a result remembered from an earlier call
 * would fail. An XDG variable counts when it holds an absolute path; otherwise the folder is a
 * fixed one under the home folder.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace solvane::platform {
namespace {

using solvane::testing::SandboxTest;

class UserFolders : public SandboxTest {};

TEST_F(UserFolders, FoldersComeFromXdgVariablesOrHome) {
  struct Case {
    const char* variable;
    Result<std::filesystem::path> (*get)();
    const char* underHome;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", ConfigDir, ".config"},
      {"XDG_CACHE_HOME", CacheDir, ".cache"},
      {"XDG_DATA_HOME", DataDir, ".local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    sandbox().SetEnv(c.variable, "/abs/dir");
    EXPECT_EQ(c.get().value(), "/abs/dir");
    // Relative and empty values are ignored, as the XDG rules ask.
    for (const char* ignored : {"relative/dir", ""}) {
      sandbox().SetEnv(c.variable, ignored);
      EXPECT_EQ(c.get().value(), sandbox().home() / c.underHome);
    }
    sandbox().UnsetEnv(c.variable);
    EXPECT_EQ(c.get().value(), sandbox().home() / c.underHome);
  }
}

TEST_F(UserFolders, HomeFallsBackToUserDatabase) {
  EXPECT_EQ(HomeDir().value(), sandbox().home());
  sandbox().UnsetEnv("HOME");
  // The expected value comes from the same user database, since the account running the test may
  // have no entry there or no absolute folder; an error is then the right answer.
  struct passwd* pw = getpwuid(geteuid());
  auto home = HomeDir();
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
    EXPECT_FALSE(home);
  } else {
    EXPECT_EQ(home.value(), pw->pw_dir);
  }
}

TEST_F(UserFolders, TempDirFollowsTmpdir) {
  sandbox().SetEnv("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(TempDir().value(), "/var/tmp/x");
  sandbox().UnsetEnv("TMPDIR");
  EXPECT_EQ(TempDir().value(), "/tmp");
}

}  // namespace
}  // namespace solvane::platform
