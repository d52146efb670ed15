// Process entry of the desktop program: "--report-install" as the first
// argument runs the install report and exits; anything else starts the
// application in its window.
#include <cstring>
#include <string>

#include "app/app.h"
#include "base/descriptors.h"
#include "shell/fatal.h"
#include "shell/window.h"

namespace {

constexpr const char* kCouldNotStart =
    "Solvane Downloader couldn't start.\n\nPlease restart your computer and try again. If this keeps "
    "happening, reinstall Solvane Downloader or contact support from the Settings screen.";

}  // namespace

int main(int argc, char** argv) {
  solvane::RaiseOpenFileLimit();
  if (argc >= 2 && std::strcmp(argv[1], "--report-install") == 0) {
    solvane::app::reportInstall();
    return 0;
  }
  if (auto st = solvane::shell::Run(solvane::app::BuiltInConfig(), argc, argv); !st) {
    solvane::shell::fatalDialog(std::string(solvane::app::kAppName), kCouldNotStart);
    return 1;
  }
  return 0;
}
