// Variables the program sets for itself and for the processes its toolkit
// starts (WebKit's), and the environment of programs it opens for the user,
// which must not inherit them: a browser the user opens a link in should
// draw as it would have without us.
#pragma once

#include <string>
#include <vector>

namespace solvane::platform {

// Sets name to value unless the environment already has the variable, in
// which case the user's value stays. A value set here counts as the
// program's own. Call only before any thread starts (it changes the
// environment). True when it set the variable.
bool SetOwnDefault(const char* name, const char* value);

// The environment for a program opened for the user: this process's, without
// the variables SetOwnDefault set. A copy taken when made.
class OpenedEnvironment {
 public:
  OpenedEnvironment();
  // A null-ended array as execve and posix_spawn take it; valid while this
  // object lives.
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace solvane::platform
