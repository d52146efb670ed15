// The compact forms of a scan that the front ends receive: one NodeInfo row
// per node, and the ScanResult around them.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "engine/job.h"
#include "gdrive/scan.h"

namespace solvane::app {

// {"i","p","n","f","s","m","d","path","na"?}
Json NodeInfo(int index, const gdrive::Node& node);
// {"title","nodes","usingAPI","warnings","tick"}
Json ScanResult(const gdrive::ScanOutput& result, const engine::Tick& tick);

}  // namespace solvane::app
