// Child processes for the window tests: started with an explicit
// environment, found again through /proc, and ended with everything they
// started in turn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace solvane::testing::proc {

using Millis = std::chrono::milliseconds;

struct SpawnOptions {
  // Where stdout and stderr go: a file (appended), or /dev/null when empty.
  std::string outputFile;
  // Passed to the child as its descriptor 3 (e.g. Xvfb's -displayfd); -1: none.
  int fd3 = -1;
  // The child gets SIGKILL when the thread that started it ends (the test
  // process dying, for instance).
  bool dieWithParent = true;
};

// Starts argv[0] (searched in PATH when it has no slash) with exactly `env`
// (NAME=VALUE entries). Every other descriptor is closed in the child.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const SpawnOptions& options = {});

struct Finished {
  int code = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  Millis took{0};
};

// Runs argv with env to its end, collecting its output; after `timeout` it is
// killed with its descendants and the result is an error holding the output.
Result<Finished> Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     Millis timeout);

// The full path of an executable found in PATH, or nullopt.
std::optional<std::string> FindInPath(const std::string& name);

// Every live descendant of pid (children first, then theirs), by /proc;
// also those below a process that is ending.
std::vector<pid_t> Descendants(pid_t pid);
// The parent of pid, or -1 when it is gone.
pid_t ParentOf(pid_t pid);
// True while pid exists and isn't a zombie.
bool Alive(pid_t pid);
// The executable of pid (its /proc exe link), or empty.
std::string ExecutableOf(pid_t pid);

// Sends SIGTERM to pid and all its descendants, waits up to `grace` for them
// to end, then SIGKILLs what is left and reaps whichever of them are this
// process's children (orphans included, see BecomeSubreaper).
void KillTree(pid_t pid, Millis grace = Millis(3'000));
// Waits for a child to end: its exit code (128 + signal), or nullopt on time-out.
std::optional<int> WaitExit(pid_t pid, Millis timeout);

// Waits for (reaps) every child of this process that has ended.
void ReapEndedChildren();

// Makes this process the adopter of its descendants' orphans, so a program
// whose launcher has ended can still be found and reaped.
void BecomeSubreaper();

// The text of an errno value (thread-safe, unlike strerror).
std::string ErrnoText(int err);

// A free TCP port on 127.0.0.1 (free when asked; the caller retries on a race).
Result<int> FreePort();

}  // namespace solvane::testing::proc
