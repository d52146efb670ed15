// The forms of a scanned job that the front ends receive.
//
// The command line prints the scan as ScanResult: one NodeInfo object per
// node, the form scripts read. The window's page gets the same job as
// PageJob, one array per field: parsing an object per node cost the page's
// script heap some 100,000 objects that only a later full collection gave
// back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/job.h"
#include "gdrive/scan.h"

namespace solvane::app {

// {"i","p","n","f","s","m","d","path","na"?}
Json NodeInfo(int index, const gdrive::Node& node);
// {"title","nodes","usingAPI","warnings","tick"}
Json ScanResult(const gdrive::ScanOutput& result, const engine::Tick& tick);
// The text of WriteJSON(ScanResult(result, tick)), written without building
// the tree: handed to write in pieces of some 256 KiB as it is made, so a
// job of 100,000 nodes never holds its whole text or an object per node.
void WriteScanResult(const gdrive::ScanOutput& result, const engine::Tick& tick,
                     const std::function<void(std::string_view)>& write);

// {"title","usingAPI","warnings","nodes","tick"}, where "nodes" holds the
// nodes as columns, entry k of each array being node k (NodeInfo's "i"):
//   "count"    number of nodes
//   "parent"   NodeInfo "p"        "depth"  "d"       "size"  "s"
//   "name"     "n"
//   "pathAt", "path"   the nodes whose path ("path") isn't their parent's
//              path, "/" and their name (at the top: their name), and those
//              paths; the page joins the others
//   "mime"     index into "mimes", the distinct MIME types
//   "flags"    bit 0: folder ("f"); the bits above it: 0 when the node can be
//              downloaded, else 1 + the index of its reason ("na") in
//              "reasons", the distinct reasons
// and "tick" is the Tick's JSON form with its "updates" as columns as well,
// without the rows that only repeat what the nodes say (a file queued, or not
// downloadable for its reason, nothing done, the node's size, no speed, no
// new name: what the page sets as it loads the nodes), so a fresh scan's
// tick has none ("updates" null when none are left); entry k of each array
// being row k:
//   "i", "d", "s", "sp"   as in a row of a Tick
//   "st"                  index into "statuses", the status names
//   "ei", "e"             the rows that carry an error, and the errors
//   "ni", "n", "path"     the rows that carry a new name, and name and path
// Numbers stay numbers and repeated texts are sent once, so the page's parse
// makes a few arrays rather than an object per node.
Json PageJob(const gdrive::ScanOutput& result, engine::Tick tick);

}  // namespace solvane::app
