// What the application asks of the window that hosts its page. The desktop
// shell implements it over its toolkit; tests use a recording one. Every
// method may be called from any thread; an implementation hops to its UI
// thread itself and never calls back into the application while doing so.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace solvane::app {

enum class Theme { Dark, Light, System };

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with its JSON payload (text) to the page.
  virtual void Emit(std::string_view name, std::string payload) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTheme(Theme theme) = 0;
  // Un-minimises, shows and raises the window.
  virtual void Show() = 0;
  // Ends the application (the usual close path without the close hook's question).
  virtual void Quit() = 0;

  // A modal yes/no question whose default and cancel answer is "No"; true for
  // "Yes". An error when it can't be shown.
  virtual Result<bool> AskYesNo(const std::string& title, const std::string& message) = 0;
  // The folder picker; the empty text when the user cancelled. start may be
  // empty (the system chooses).
  virtual Result<std::string> ChooseFolder(const std::string& title, const std::filesystem::path& start) = 0;
  virtual Result<std::string> ClipboardText() = 0;

  // Opening things with the user's programs; none of them waits for the
  // program it opens. An error when nothing could open it (no opener, or the
  // opener said so), for the caller to tell the user.
  virtual Status OpenURL(const std::string& url) = 0;
  virtual Status OpenPath(const std::filesystem::path& path) = 0;
  virtual void RevealPath(const std::filesystem::path& path) = 0;
};

// The theme a settings value asks for: "light", "system", anything else dark.
Theme ThemeFor(std::string_view setting);

}  // namespace solvane::app
