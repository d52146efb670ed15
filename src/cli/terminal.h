// The console underneath the command line: whether output goes to a
// terminal, its size, the cursor, and the user's interrupt and resize
// signals. One implementation per OS (terminal_linux.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace solvane::cli {

// Whether standard output is an interactive terminal.
bool StdoutIsTerminal();

struct TerminalSize {
  int columns = 0;  // 0 when unknown
  int rows = 0;
};
// The size of the terminal on standard output.
TerminalSize StdoutTerminalSize();

// Whether the terminal can draw UTF-8 (from the locale's environment).
bool TerminalUnicode();

// Writes all of `text` to standard output at once, bypassing stdio buffers.
void WriteStdout(std::string_view text);

// Hides the cursor on standard output; ShowCursor brings it back. While it is
// hidden, RestoreTerminalNow (safe on any thread, takes no lock) shows it
// again; the interrupt handling calls it before ending the process at once.
void HideCursor();
void ShowCursor();
void RestoreTerminalNow();

// Interrupts (Ctrl+C, termination requests), terminal resizes and job
// control (Ctrl+Z, fg/bg), taken on a thread of its own so handlers may do
// ordinary work. The first interrupt calls OnInterrupt's handler; a second
// one restores the terminal and ends the process at once with exit code 130.
// A stop request (SIGTSTP) calls OnSuspend's handler and then stops the
// process; when it is continued (SIGCONT), OnResume's handler runs. Create it
// before any other thread.
class Signals {
 public:
  Signals();
  ~Signals();
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // Handlers run on the signal thread and must not block for long; null
  // removes one.
  void OnInterrupt(std::function<void()> fn);
  void OnResize(std::function<void()> fn);
  // The suspend handler runs just before the process stops, so it should
  // leave the terminal as the shell expects it; it may block briefly.
  void OnSuspend(std::function<void()> fn);
  void OnResume(std::function<void()> fn);
  [[nodiscard]] bool Interrupted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace solvane::cli
