// Whether the desktop prefers dark windows, and a signal when that changes.
// Must be used on the UI thread.
#pragma once

#include <functional>
#include <memory>

namespace solvane::shell {

class SystemTheme {
 public:
  virtual ~SystemTheme() = default;
  virtual bool Dark() const = 0;
  // Called on the UI thread whenever the preference may have changed.
  virtual void OnChange(std::function<void()> fn) = 0;
};

std::unique_ptr<SystemTheme> WatchSystemTheme();

}  // namespace solvane::shell
