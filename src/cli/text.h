// Text for people: sizes, durations, sentences, and fitting names into
// terminal columns without letting outside text steer the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace solvane::cli {

// 0 B, 512 B, 1.5 KiB, 20.0 MiB ... (powers of 1024).
std::string HumanBytes(double bytes);
// 9s, 4m05s, 2h03m.
std::string HumanDuration(double seconds);

// A message as a sentence: first letter capitalised, a full stop added when it
// ends without one.
std::string Sentence(std::string_view message);

// Text from outside (file names, server messages) made safe to print: control
// characters (C0, DEL, C1) and invalid UTF-8 become U+FFFD, so no name can
// move the cursor, change colours or retitle the terminal.
std::string Printable(std::string_view text);

// Columns a printable text takes on a terminal (wide East Asian characters
// and emoji take two, combining marks none).
int Columns(std::string_view text);
// The text cut to at most `width` columns, keeping its start.
std::string FitEnd(std::string_view text, int width);
// The text cut to at most `width` columns by dropping its middle for "…"
// ("..." where the terminal can't show Unicode), so both the start of a path
// and the file's extension stay visible.
std::string FitMiddle(std::string_view text, int width, bool unicode = true);
// The text padded with spaces to exactly `width` columns (cut in the middle
// when longer).
std::string PadMiddle(std::string_view text, int width, bool unicode = true);

}  // namespace solvane::cli
