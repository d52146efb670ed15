#include "cli/view.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "cli/text.h"

namespace solvane::cli {

using engine::FileUpdate;
using engine::State;
using engine::Status;
using engine::Tick;

// ---- JobState ----

std::string JobState::PathOf(int index) const {
  if (index >= 0 && static_cast<size_t>(index) < paths_.size()) return paths_[static_cast<size_t>(index)];
  return fmt::format("file #{}", index);
}

std::vector<std::string> JobState::Apply(const Tick& t) {
  std::vector<std::string> messages;
  last_ = t;
  last_.Updates.clear();
  for (const FileUpdate& u : t.Updates) {
    if (u.Path && u.I >= 0 && static_cast<size_t>(u.I) < paths_.size())
      paths_[static_cast<size_t>(u.I)] = Printable(*u.Path);
    if (u.St == Status::Active || u.St == Status::Retrying) {
      active_[u.I] = u;
    } else {
      active_.erase(u.I);
    }
    const bool announce = u.St == Status::Failed || u.St == Status::Retrying;
    if (!announce) {
      announced_.erase(u.I);
      continue;
    }
    auto& said = announced_[u.I];
    if (said == u.Err) continue;
    said = u.Err;
    const char* prefix = u.St == Status::Failed ? "failed" : "warning";
    messages.push_back(fmt::format("{}: {}: {}", prefix, PathOf(u.I), Printable(u.Err)));
  }
  return messages;
}

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kDim = "\x1b[2m";

constexpr int kMaxNameCols = 56;

// Whole percent, never rounded up to 100 before the end.
int wholePercent(double percent) { return std::clamp(static_cast<int>(std::floor(percent)), 0, 100); }

std::string speedText(double bps) { return HumanBytes(bps) + "/s"; }

// One line of the live block: the plain text decides its width, the shown
// text may add colour.
struct Line {
  std::string plain;
  std::string shown;
};

class LiveView : public View {
 public:
  LiveView(TerminalSize size, LiveStyle style) : size_(size), style_(style) {}

  std::string Scanning(const gdrive::ScanProgress& p, Clock::time_point now) override {
    if (lastScanDraw_ && now - *lastScanDraw_ < std::chrono::milliseconds(100)) return {};
    lastScanDraw_ = now;
    std::string text =
        fmt::format("Scanning{} {} folders, {} files", style_.unicode ? "…" : "...", p.Folders, p.Files);
    if (!p.Current.empty()) text += fmt::format("  {}", Printable(p.Current));
    text = FitMiddle(text, width(), style_.unicode);
    return draw({Line{text, text}});
  }

  std::string Message(std::string_view line) override {
    std::string out = up();
    out += colourMessage(line);
    out += "\x1b[K\n";
    block_.clear();
    // Messages come once the scan is over: its line is not drawn again.
    return out + draw(job_ ? progressLines() : std::vector<Line>{});
  }

  void Loaded(std::vector<std::string> paths) override { job_.emplace(std::move(paths)); }

  std::string Progress(const Tick& t, Clock::time_point /*now*/) override {
    if (!job_) return {};
    std::string out;
    auto messages = job_->Apply(t);
    if (!messages.empty()) {
      out += up();
      for (const auto& m : messages) out += colourMessage(m) + "\x1b[K\n";
      block_.clear();
    }
    return out + draw(progressLines());
  }

  std::string Resize(TerminalSize size) override {
    if (size.columns <= 0) return {};
    // Moving up counts the old block's rows at the new width; the new
    // block is laid out for the new width.
    size_ = size;
    if (job_) return draw(progressLines());
    std::vector<Line> fitted;
    for (const auto& l : shown_) {
      const std::string text = FitEnd(l.plain, width());
      fitted.push_back(Line{text, text});
    }
    return draw(fitted);
  }

  std::string Suspend() override {
    // Every draw ends below the block, so leaving it takes no moving.
    block_.clear();
    return "\x1b[?25h";
  }

  std::string Resume() override {
    // The old block may have scrolled away under the shell's lines: draw
    // a fresh one here instead of moving up over them.
    block_.clear();
    return "\x1b[?25l" + (job_ ? draw(progressLines()) : draw(shown_));
  }

  std::string End() override {
    if (!job_) return draw({});
    auto lines = progressLines();
    lines.resize(std::min<size_t>(lines.size(), 2));
    std::string out = draw(lines);
    block_.clear();
    return out;
  }

 private:
  // Usable columns: one less than the terminal, so no line ever reaches the
  // last column (where some terminals wrap at once).
  [[nodiscard]] int width() const { return std::max(size_.columns > 0 ? size_.columns - 1 : 79, 1); }

  // Rows the previous block takes now: a terminal that reflows its contents
  // on a resize may have wrapped lines that were drawn wider.
  [[nodiscard]] int blockRows() const {
    const int cols = std::max(size_.columns, 1);
    int rows = 0;
    for (const auto& l : block_) rows += std::max(1, (Columns(l) + cols - 1) / cols);
    return rows;
  }

  // Moves to the first column of the previous block's first row.
  [[nodiscard]] std::string up() const {
    const int rows = blockRows();
    return rows > 0 ? fmt::format("\r\x1b[{}A", rows) : std::string("\r");
  }

  std::string draw(const std::vector<Line>& lines) {
    std::string out = up();
    for (const auto& l : lines) {
      out += l.shown;
      out += "\x1b[K\n";
    }
    out += "\x1b[J";  // whatever the previous, longer block left below
    block_.clear();
    for (const auto& l : lines) block_.push_back(l.plain);
    shown_ = lines;
    return out;
  }

  [[nodiscard]] std::string colourMessage(std::string_view line) const {
    if (!style_.color) return std::string(line);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::string(line);
    const auto prefix = line.substr(0, colon);
    std::string_view colour;
    if (prefix == "failed") colour = kRed;
    if (prefix == "warning") colour = kYellow;
    if (colour.empty()) return std::string(line);
    return fmt::format("{}{}{}{}", colour, prefix, kReset, line.substr(colon));
  }

  // A bar of `cols` columns for a fraction 0..1, with its plain and shown forms.
  [[nodiscard]] Line bar(double fraction, int cols) const {
    fraction = std::clamp(fraction, 0.0, 1.0);
    Line l;
    if (!style_.unicode) {
      const int inner = std::max(cols - 2, 0);
      const int full = static_cast<int>(fraction * inner);
      std::string fill(static_cast<size_t>(full), '#');
      std::string rest(static_cast<size_t>(inner - full), '-');
      l.plain = "[" + fill + rest + "]";
      l.shown = style_.color ? fmt::format("[{}{}{}{}]", kGreen, fill, kReset, rest) : l.plain;
      return l;
    }
    static constexpr std::array<std::string_view, 8> kEighths{"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
    const int eighths = static_cast<int>(fraction * cols * 8);
    const int full = eighths / 8;
    std::string fill;
    for (int i = 0; i < full; ++i) fill += "█";
    int used = full;
    if (full < cols && eighths % 8 != 0) {
      fill += kEighths[static_cast<size_t>(eighths % 8)];
      ++used;
    }
    std::string rest;
    for (int i = used; i < cols; ++i) rest += "░";
    l.plain = fill + rest;
    l.shown = style_.color ? fmt::format("{}{}{}{}{}{}", kGreen, fill, kReset, kDim, rest, kReset) : l.plain;
    return l;
  }

  [[nodiscard]] Line overallLine(const Tick& t) const {
    const std::string pct = fmt::format("{:>3}%", wholePercent(t.Percent));
    std::vector<std::string> pieces;
    if (t.TotalBytes > 0 && t.UnknownSize == 0) {
      pieces.push_back(fmt::format("{} / {}", HumanBytes(static_cast<double>(t.DoneBytes)),
                                   HumanBytes(static_cast<double>(t.TotalBytes))));
    } else {
      pieces.push_back(HumanBytes(static_cast<double>(t.DoneBytes)));
    }
    if (t.St == State::Running) pieces.push_back(speedText(t.Speed));
    if (t.St == State::Running && t.ETA > 0)
      // ETAApprox: an estimate, some sizes are still missing.
      pieces.push_back(fmt::format("{}{} left", t.ETAApprox ? "~" : "", HumanDuration(t.ETA)));

    const int cols = width();
    // Drop the least useful pieces until the bar has room, then the bar.
    while (true) {
      std::string tail;
      for (const auto& p : pieces) tail += "  " + p;
      const int room = cols - Columns(pct) - 1 - Columns(tail);
      if (room >= 10 || pieces.size() <= 1) {
        if (room < 10) {
          const std::string text = FitEnd(pct + tail, cols);
          return Line{text, text};
        }
        Line b = bar(t.Percent / 100, std::min(room, 40));
        return Line{fmt::format("{} {}{}", pct, b.plain, tail), fmt::format("{} {}{}", pct, b.shown, tail)};
      }
      pieces.pop_back();
    }
  }

  [[nodiscard]] Line countsLine(const Tick& t) const {
    const auto& c = t.Files;
    const std::string_view sep = style_.unicode ? " · " : ", ";
    // Pieces in order of use; whole pieces are left out where they don't fit.
    struct Piece {
      std::string text;
      std::string_view colour;
    };
    std::vector<Piece> pieces{{fmt::format("{} of {} files", c.Done + c.Skipped, c.Total), {}}};
    if (c.Failed > 0) pieces.push_back({fmt::format("{} failed", c.Failed), kRed});
    if (c.Active > 0) pieces.push_back({fmt::format("{} active", c.Active), {}});
    if (c.Skipped > 0) pieces.push_back({fmt::format("{} already there", c.Skipped), {}});
    if (c.NA > 0) pieces.push_back({fmt::format("{} not downloadable", c.NA), {}});
    if (t.Elapsed > 0) pieces.push_back({fmt::format("{} elapsed", HumanDuration(t.Elapsed)), {}});
    Line l;
    for (const auto& p : pieces) {
      const std::string plain = l.plain.empty() ? p.text : fmt::format("{}{}{}", l.plain, sep, p.text);
      if (Columns(plain) > width()) break;
      if (!l.plain.empty()) l.shown += sep;
      l.shown += style_.color && !p.colour.empty() ? fmt::format("{}{}{}", p.colour, p.text, kReset) : p.text;
      l.plain = plain;
    }
    if (l.plain.empty()) l.plain = l.shown = FitEnd(pieces.front().text, width());
    return l;
  }

  [[nodiscard]] Line fileLine(const FileUpdate& u) const {
    const int cols = width();
    // The top folder is the same for nearly every file: leave it out here.
    std::string name = job_->PathOf(u.I);
    if (const size_t slash = name.find('/'); slash != std::string::npos) name.erase(0, slash + 1);
    const bool known = u.Size > 0;
    const bool retrying = u.St == Status::Retrying;
    // Right-hand part: [bar] percent (or bytes) and speed, dropped piece by
    // piece when the name would get too little room.
    for (int level = 0; level < 3; ++level) {
      const bool withBar = level == 0 && known && !retrying;
      const bool withSpeed = level <= 1;
      std::string plainTail;
      std::string shownTail;
      if (retrying) {
        std::string what = u.Err.substr(0, u.Err.find(':'));
        if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
        plainTail = "  " + Printable(what);
        shownTail = style_.color ? fmt::format("  {}{}{}", kYellow, plainTail.substr(2), kReset) : plainTail;
      } else {
        const double fraction = known ? static_cast<double>(u.Done) / static_cast<double>(u.Size) : 0;
        if (withBar) {
          Line b = bar(fraction, 12);
          plainTail += "  " + b.plain;
          shownTail += "  " + b.shown;
        }
        const std::string amount = known ? fmt::format("{:>4}%", wholePercent(fraction * 100))
                                         : fmt::format("{:>9}", HumanBytes(static_cast<double>(u.Done)));
        plainTail += " " + amount;
        shownTail += " " + amount;
        if (withSpeed) {
          const std::string sp = fmt::format("  {:>11}", speedText(u.Speed));
          plainTail += sp;
          shownTail += sp;
        }
      }
      const int nameCols = cols - 2 - Columns(plainTail);
      if (nameCols >= 16 || level == 2 || retrying) {
        if (nameCols < 1) {
          const std::string text = FitEnd("  " + name, cols);
          return Line{text, text};
        }
        // On wide terminals the name column stops growing, keeping bars near names.
        const std::string fitted = PadMiddle(name, std::min(nameCols, kMaxNameCols), style_.unicode);
        return Line{FitEnd(fmt::format("  {}{}", fitted, plainTail), cols),
                    fmt::format("  {}{}", fitted, shownTail)};
      }
    }
    return Line{};
  }

  [[nodiscard]] std::vector<Line> progressLines() const {
    std::vector<Line> lines;
    const Tick& t = job_->Last();
    lines.push_back(overallLine(t));
    // The block must stay below the terminal's height, or moving up over it
    // would stop at the top and leave copies behind.
    const int rows = size_.rows > 0 ? size_.rows : 24;
    if (rows < 3) return lines;
    lines.push_back(countsLine(t));
    const auto& active = job_->Active();
    int room = rows - 1 - 2;
    if (room <= 0) return lines;
    const bool overflow = static_cast<int>(active.size()) > room;
    if (overflow) --room;
    int shown = 0;
    for (const auto& [i, u] : active) {
      if (shown == room) break;
      lines.push_back(fileLine(u));
      ++shown;
    }
    if (overflow) {
      const std::string more =
          FitEnd(fmt::format("  and {} more", static_cast<int>(active.size()) - shown), width());
      lines.push_back(Line{more, more});
    }
    return lines;
  }

  TerminalSize size_;
  LiveStyle style_;
  std::optional<JobState> job_;
  std::vector<std::string> block_;  // plain lines of the block on screen
  std::vector<Line> shown_;         // the same lines, for redrawing
  std::optional<Clock::time_point> lastScanDraw_;
};

class PlainView : public View {
 public:
  explicit PlainView(Clock::duration every) : every_(every) {}

  std::string Scanning(const gdrive::ScanProgress& p, Clock::time_point now) override {
    if (!lastLine_) {
      lastLine_ = now;
      return {};
    }
    if (now - *lastLine_ < every_) return {};
    lastLine_ = now;
    return fmt::format("Scanning: {} folders, {} files so far\n", p.Folders, p.Files);
  }

  std::string Message(std::string_view line) override { return std::string(line) + "\n"; }

  void Loaded(std::vector<std::string> paths) override { job_.emplace(std::move(paths)); }

  std::string Progress(const Tick& t, Clock::time_point now) override {
    if (!job_) return {};
    std::string out;
    for (const auto& m : job_->Apply(t)) out += m + "\n";
    if (!started_) {
      started_ = now;
      lastLine_ = now;
    }
    if (t.St != State::Running || now - *lastLine_ < every_) return out;
    lastLine_ = now;
    std::string line = fmt::format("{:5.1f}%  {}", t.Percent, HumanBytes(static_cast<double>(t.DoneBytes)));
    if (t.TotalBytes > 0 && t.UnknownSize == 0)
      line += fmt::format(" of {}", HumanBytes(static_cast<double>(t.TotalBytes)));
    line += fmt::format("  {}", speedText(t.Speed));
    if (t.ETA > 0) line += fmt::format("  {}{} left", t.ETAApprox ? "about " : "", HumanDuration(t.ETA));
    line += fmt::format("  files {}/{}", t.Files.Done + t.Files.Skipped, t.Files.Total);
    if (t.Files.Failed > 0) line += fmt::format(", {} failed", t.Files.Failed);
    return out + line + "\n";
  }

  std::string End() override { return {}; }

 private:
  Clock::duration every_;
  std::optional<JobState> job_;
  std::optional<Clock::time_point> started_;
  std::optional<Clock::time_point> lastLine_;
};

class JsonView : public View {
 public:
  std::string Scanning(const gdrive::ScanProgress& /*p*/, Clock::time_point /*now*/) override { return {}; }
  std::string Message(std::string_view /*line*/) override { return {}; }
  void Loaded(std::vector<std::string> /*paths*/) override {}
  std::string Progress(const Tick& t, Clock::time_point /*now*/) override {
    // {"event":"tick", then the tick's own keys}, written without a tree: the
    // first tick of a large job holds a row per file.
    std::string tick;
    tick.reserve(256 + t.Updates.size() * 64);
    engine::AppendJSON(tick, t);
    std::string out = R"({"event":"tick",)";
    out.append(tick, 1);
    out.push_back('\n');
    return out;
  }
  std::string Finished(const engine::Counts& files) override { return Last("finished", files); }
  std::string Interrupted(const engine::Counts& files) override { return Last("interrupted", files); }
  std::string End() override { return {}; }

 private:
  static std::string Last(const char* event, const engine::Counts& files) {
    Json j = Json::object();
    j["event"] = event;
    j["files"] = files;
    return WriteJSON(j) + "\n";
  }
};

}  // namespace

std::unique_ptr<View> NewLiveView(TerminalSize size, LiveStyle style) {
  return std::make_unique<LiveView>(size, style);
}

std::unique_ptr<View> NewPlainView(Clock::duration every) { return std::make_unique<PlainView>(every); }

std::unique_ptr<View> NewJsonView() { return std::make_unique<JsonView>(); }

}  // namespace solvane::cli
