// The in-memory list of the last problems met anywhere in the application,
// for the diagnostics report. Never written to disk.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace solvane::feedback {

// Replaces the value of every "key" query parameter in the text (API keys in
// request URLs) by kKeyMask.
inline constexpr std::string_view kKeyMask = "REDACTED";
std::string maskKeys(std::string_view text);

class DiagLog {
 public:
  static constexpr size_t kMaxEntries = 30;

  // Appends "<local date> <time>  <context>: <error text>" (keys masked) and
  // keeps the last 30. Nothing for no error or a cancellation. Safe from any
  // thread, with other locks held.
  void add(std::string_view context, const Error& error);
  void add(std::string_view context, const std::optional<Error>& error);
  // The entries, each ended by a line feed; "(none)\n" when there are none.
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> entries_;  // guarded by mu_
};

}  // namespace solvane::feedback
