// Process entry of the desktop program: "--help" and "--version" print and
// exit, "--report-install" as the first argument runs the install report and
// exits (1 when the install record can't be written); anything else starts
// the application in its window.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/descriptors.h"
#include "cloud/build_config.h"
#include "shell/fatal.h"
#include "shell/window.h"

namespace {

constexpr const char* kCouldNotStart =
    "Solvane Downloader couldn't start.\n\nPlease restart your computer and try again. If this keeps "
    "happening, reinstall Solvane Downloader or contact support from the Settings screen.";

constexpr const char* kNeedsDisplay =
    "Solvane Downloader needs a graphical session: no display was found (neither DISPLAY nor "
    "WAYLAND_DISPLAY leads to one).\nTo download without one, use the command line: solvane-get LINK "
    "(see solvane-get --help).";

constexpr std::string_view kUsage = R"(Usage: solvane [OPTION]
Opens the Solvane Downloader window, which copies publicly shared Google Drive
folders and files to this computer. Starting it again brings the open window
to the front.

Options:
  -h, --help          show this help and exit
      --version       show the version and exit
      --report-install
                      report this installation and write its install record,
                      then exit without a window (installers run this; only
                      as the first option)
      --automation    let a WebDriver session control the window (for tests)

The window needs a graphical session. Without one, solvane-get downloads
from the command line (solvane-get --help).
)";

}  // namespace

int main(int argc, char** argv) {
  solvane::RaiseOpenFileLimit();
  // Tested before the loop below and only in first place: "--report-install --help" runs the
  // report, while "--automation --report-install" passes this test, matches nothing in the loop
  // and opens the window.
  if (argc >= 2 && std::strcmp(argv[1], "--report-install") == 0) {
    if (auto st = solvane::app::reportInstall(); !st) {
      std::fprintf(stderr, "solvane: couldn't write the install record: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  // The first match wins, so "--version --help" prints the version. Options not matched here are
  // no error; Run receives the whole argument list and looks for "--automation" itself.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      // Output to a file or pipe is buffered, so a full disk may show only at the flush; its
      // result therefore decides the exit code.
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (arg == "--version") {
      std::printf("solvane %s\n", std::string(solvane::cloud::build::kAppVersion).c_str());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  // Blocks until the window has ended. Success includes a launch that handed its arguments to a
  // running window, so that one exits 0 too.
  if (auto st = solvane::shell::Run(solvane::app::BuiltInConfig(), argc, argv); !st) {
    // Kept apart from the dialog below, which needs a display itself; here the terminal is the
    // only place to explain.
    if (st.error().Is(solvane::shell::kNoDisplay)) {
      std::fprintf(stderr, "solvane: %s\n", kNeedsDisplay);
      return 1;
    }
    // Also reached when the page came up but later couldn't be brought back. Run has finished its
    // shutdown by then.
    solvane::shell::fatalDialog(std::string(solvane::app::kAppName), kCouldNotStart);
    return 1;
  }
  return 0;
}
