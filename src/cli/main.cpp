// solvane-get: the command-line front end. Scans share links, then downloads
// the chosen files with the same engine and settings as the desktop window.
#include <string>
#include <vector>

#include "base/descriptors.h"
#include "cli/options.h"
#include "cli/run.h"
#include "cli/terminal.h"
#include "cli/text.h"

int main(int argc, char** argv) {
  using namespace solvane::cli;
  solvane::RaiseOpenFileLimit();
  const std::vector<std::string> argv1(argv + 1, argv + argc);
  Parsed parsed = ParseArgs(argv1);
  if (!parsed.args) {
    if (!parsed.out.empty()) WriteStdout(parsed.out);
    if (!parsed.err.empty()) std::fputs(parsed.err.c_str(), stderr);
    return parsed.exitCode;
  }
  Signals signals;
  return Run(*parsed.args, signals);
}
