// The desktop program's process entry: the headless install report and the
// start without a display.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "app/app_fixture.h"
#include "cloud/build_config.h"
#include "install/install.h"

namespace solvane::app::testing {
namespace {

struct Exit {
  int code = -1;
  std::string err;
};

// Runs the program with the arguments (already quoted for the shell), no display.
Exit RunProgram(const std::string& args) {
  const std::string cmd =
      "env -u DISPLAY -u WAYLAND_DISPLAY '" + std::string(SOLVANE_BIN) + "' " + args + " 2>&1";
  Exit e;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return e;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) e.err.append(buf, n);
  const int status = ::pclose(p);
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return e;
}

TEST_F(AppTest, ReportInstallRunsHeadlessAndOnlyAsTheFirstArgument) {
  // The program reports to the service of its build; a test never reaches a real one.
  if (!cloud::build::kServiceURL.empty() || !cloud::build::kRelayURL.empty()) {
    GTEST_SKIP() << "this build is configured with a real service and relay";
  }
  const auto report = RunProgram("--report-install");
  EXPECT_EQ(report.code, 0) << report.err;
  const auto record = install::Read();
  EXPECT_EQ(record.InstallID.size(), 32U);
  EXPECT_EQ(record.Version, "1.3.0");
  EXPECT_EQ(record.InstallDir, fs::path(SOLVANE_BIN).parent_path().string());
  EXPECT_FALSE(record.PingSent) << "a build without the service and relay reaches nobody";

  // Anywhere else, or with more characters, it starts the application, which
  // here has no display to open its window on: it says so and exits with 1.
  for (const char* args : {"--other --report-install", "--report-installx", "--Report-Install"}) {
    const auto run = RunProgram(args);
    EXPECT_EQ(run.code, 1) << args;
    EXPECT_NE(run.err.find("needs a graphical session"), std::string::npos) << run.err;
  }
  EXPECT_EQ(install::Read(), record) << "only the report writes the record";

  // A record that can't be written is a failure the installer can see.
  fs::remove_all(sandbox_.userRegistry());
  solvane::testing::Sandbox::WriteFile(sandbox_.userRegistry(), "in the way");
  const auto failed = RunProgram("--report-install");
  EXPECT_EQ(failed.code, 1) << failed.err;
  EXPECT_NE(failed.err.find("couldn't write the install record"), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace solvane::app::testing
