// The page's commands, by name. A call carries the page's arguments as a JSON
// array and answers with a JSON result or an error whose message the page
// shows. A missing command, a wrong number of arguments or an argument of the
// wrong type is answered with a clear error, never a crash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/json.h"

namespace solvane::app {

Result<Json> Call(App& app, std::string_view method, const Json& args);

// Whether the command changes the settings, the job or the update state: the
// window runs those one at a time in the order they arrived. The others
// (Scan, CancelScan, the read-only ones, the network tests) run at once, so a
// scan never holds up its cancel.
bool RunsInOrder(std::string_view method);

// The names of every command, in a stable order.
std::vector<std::string> CommandNames();

}  // namespace solvane::app
