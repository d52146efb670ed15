// Linux, until the window toolkit is part of the program: standard error.
#include <cstdio>

#include "shell/fatal.h"

namespace solvane::shell {

void fatalDialog(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

}  // namespace solvane::shell
