// The wire between the page and the application, independent of the toolkit:
// the script that gives the page `api`, `on` and `shell`, the messages the
// page posts, and the scripts that answer calls and deliver events.
//
// A page call posts {"id": n, "method": "Name", "args": [...]} (as JSON text)
// to the message handler; the answer is evaluated in the page as
// window.__solvane.answer = {"id": n, "ok": true|false, "value": ...}.
// A shell request posts {"shell": "Quit"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace solvane::shell {

// Name of the script message handler the page posts to.
inline constexpr const char* kMessageHandler = "solvane";

// Injected at the start of every page load, before the page's own scripts.
std::string_view BridgeScript();

struct PageMessage {
  enum class Kind { Call, Quit };
  Kind kind = Kind::Call;
  int64_t id = 0;
  std::string method;
  Json args = Json::array();
};

// Reads one message of the page. A message that isn't one of the two forms is
// an error; `id` is set to the message's id when that much could be read, so
// the call can still be answered.
Result<PageMessage> ParseMessage(std::string_view text, int64_t* id = nullptr);

// Settles the page's call `id` with the command's result or its error text.
std::string ReplyScript(int64_t id, const Result<Json>& result);
// Delivers an event with its payload (JSON text) to the page's handlers. A
// payload that isn't JSON is delivered as null, so it can't become script.
std::string EventScript(std::string_view name, std::string_view payload);
// Reports a message that can't be answered (no readable id) on the page's console.
std::string FaultScript(std::string_view text);

}  // namespace solvane::shell
