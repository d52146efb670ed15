// The last word of a program that couldn't start: a message box when a
// display is there, else the same text on standard error.
#pragma once

#include <string>

namespace solvane::shell {

void fatalDialog(const std::string& title, const std::string& text);

}  // namespace solvane::shell
