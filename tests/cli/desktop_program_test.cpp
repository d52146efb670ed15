// The desktop program's own command line, as a terminal user meets it: help
// and version print and exit without a window; without a display it says
// what it needs instead of failing obscurely.
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "cloud/build_config.h"

namespace solvane::cli::testing {
namespace {

#ifdef SOLVANE_BIN

class DesktopProgramTest : public CliTest {
 protected:
  Outcome RunDesktop(std::vector<std::string> args) {
    Child::Spec spec = Spec(std::move(args));
    spec.program = SOLVANE_BIN;
    spec.unset.insert(spec.unset.end(), {"DISPLAY", "WAYLAND_DISPLAY"});
    Child child(spec);
    EXPECT_TRUE(child.Started());
    Outcome o;
    o.code = child.Wait(30s);
    o.out = child.Out();
    o.err = child.Err();
    return o;
  }
};

TEST_F(DesktopProgramTest, HelpAndVersionPrintAndExitWithoutAWindow) {
  const std::string version = "solvane " + std::string(cloud::build::kAppVersion) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // expected in stdout
  } cases[] = {
      {{"--help"}, "Usage: solvane [OPTION]"},
      {{"-h"}, "Usage: solvane [OPTION]"},
      {{"--help"}, "--report-install"},
      {{"--help"}, "--automation"},
      {{"--help"}, "solvane-get"},
      {{"--automation", "--help"}, "Usage: solvane [OPTION]"},
      {{"--version"}, version},
  };
  for (const auto& c : cases) {
    const Outcome o = RunDesktop(c.args);
    EXPECT_EQ(o.code, 0) << c.args[0] << ": " << o.err;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "") << c.args[0];
  }
  EXPECT_EQ(RunDesktop({"--version"}).out, version);
}

TEST_F(DesktopProgramTest, WithoutADisplayItSaysWhatItNeeds) {
  const Outcome o = RunDesktop({});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("needs a graphical session"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("solvane-get"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("restart your computer"), std::string::npos) << o.err;
}

#endif

}  // namespace
}  // namespace solvane::cli::testing
