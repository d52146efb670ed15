// How a run looks: views turn scan progress, engine ticks and lasting
// messages into the text to write. They do no output themselves, so a
// console thread (console.h) writes their text and tests can read it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/timer.h"
#include "cli/terminal.h"
#include "engine/job.h"
#include "gdrive/scan.h"
#include "gdrive/types.h"

namespace solvane::cli {

// The job as ticks tell it: the latest figures, the files in transfer, and
// the failures and retries to announce.
class JobState {
 public:
  // paths: each node's "/" path, printable, by node index.
  explicit JobState(std::vector<std::string> paths) : paths_(std::move(paths)) {}

  // Takes in a tick and returns the lasting messages it brings ("failed: ..."
  // and "warning: ..." lines, without line ends).
  std::vector<std::string> Apply(const engine::Tick& t);

  [[nodiscard]] const engine::Tick& Last() const { return last_; }
  // Files in transfer or waiting to retry, in node order.
  [[nodiscard]] const std::map<int, engine::FileUpdate>& Active() const { return active_; }
  [[nodiscard]] std::string PathOf(int index) const;

 private:
  std::vector<std::string> paths_;
  engine::Tick last_;
  std::map<int, engine::FileUpdate> active_;
  std::map<int, std::string> announced_;  // last error text announced per file
};

class View {
 public:
  virtual ~View() = default;
  virtual std::string Scanning(const gdrive::ScanProgress& p, Clock::time_point now) = 0;
  // A line that stays (a warning or a failure), printed above any live part.
  virtual std::string Message(std::string_view line) = 0;
  // The files of the scan are known: node paths by index.
  virtual void Loaded(std::vector<std::string> paths) = 0;
  virtual std::string Progress(const engine::Tick& t, Clock::time_point now) = 0;
  virtual std::string Finished(const engine::Counts& /*files*/) { return {}; }
  // The user stopped the job before it ended.
  virtual std::string Interrupted(const engine::Counts& /*files*/) { return {}; }
  virtual std::string Resize(TerminalSize /*size*/) { return {}; }
  // The process is about to stop (Ctrl+Z): leaves the live part as it
  // stands for the shell. Resume: the process goes on below whatever the
  // shell printed meanwhile.
  virtual std::string Suspend() { return {}; }
  virtual std::string Resume() { return {}; }
  // Leaves the live part: whatever follows is ordinary output.
  virtual std::string End() = 0;
};

struct LiveStyle {
  bool unicode = true;  // block bars and "…"; ASCII otherwise
  bool color = true;
};

// The display on a terminal: an overall bar with bytes, speed and time left,
// a line of file counts and one line per file in transfer, redrawn in place
// (cursor moved up over the previous block, lines rewritten and cleared to
// their end). Lasting messages scroll up above the block. No line is ever
// wider than the terminal, so none wraps. The cursor is taken to be hidden
// while it is in use: Suspend shows it for the shell and Resume hides it.
std::unique_ptr<View> NewLiveView(TerminalSize size, LiveStyle style);

// Output that is not a terminal: a progress line every `every`, messages as
// they come, no control characters.
std::unique_ptr<View> NewPlainView(Clock::duration every);

// --json: one object per line, {"event":"tick",...} for each tick and, last,
// {"event":"finished","files":{...}} when the job ended or
// {"event":"interrupted","files":{...}} when the user stopped it; nothing
// else on stdout.
std::unique_ptr<View> NewJsonView();

}  // namespace solvane::cli
