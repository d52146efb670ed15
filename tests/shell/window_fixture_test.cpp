// The window fixture itself: whatever a test started (driver, program, the
// program's web processes, tools left running) is gone after Close, also when
// opening failed half-way, and a failure names the step that failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/window/process.h"
#include "support/window/window_fixture.h"

namespace solvane::testing {
namespace {

// Our descendants except the shared X server.
std::vector<pid_t> Started() {
  std::vector<pid_t> out;
  for (pid_t p : proc::Descendants(::getpid())) {
    if (proc::ExecutableOf(p).find("Xvfb") == std::string::npos) out.push_back(p);
  }
  return out;
}

TEST(WindowFixture, CloseEndsEveryProcessTheSessionStarted) {
  std::vector<pid_t> started;
  {
    WindowSession w;
    auto st = w.Open({.terms = Terms::kCurrent});
    ASSERT_TRUE(st) << st.error().message();
    auto program = w.ProgramPid();
    ASSERT_TRUE(program) << program.error().message();
    // A tool left running in the background, as a test might.
    auto stray = w.RunTool({"sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"});
    ASSERT_TRUE(stray && stray->code == 0);

    started = Started();
    EXPECT_NE(std::find(started.begin(), started.end(), *program), started.end());
    // The driver, the program and its web and network processes at least.
    EXPECT_GE(started.size(), 4U);
    EXPECT_NE(std::find(started.begin(), started.end(), std::stoi(stray->out)), started.end());
  }
  for (pid_t p : started)
    EXPECT_FALSE(proc::Alive(p)) << p << " " << proc::ExecutableOf(p) << ", child of " << proc::ParentOf(p);
  EXPECT_TRUE(Started().empty());
}

TEST(WindowFixture, AFailedOpenSaysWhyAndLeavesNothingBehind) {
  // A program that isn't a browser: the driver can't make a session of it.
  WindowSession w;
  auto st = w.Open({.sessionTimeout = std::chrono::seconds(3), .program = "/bin/false"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("session"), std::string::npos) << st.error().message();
  w.Close();
  EXPECT_TRUE(Started().empty());

  WindowSession missing;
  auto none = missing.Open({.program = "/nonexistent/solvane"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("/nonexistent/solvane"), std::string::npos) << none.error().message();
}

}  // namespace
}  // namespace solvane::testing
