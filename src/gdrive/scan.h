// What a scan returns: every node reachable from the links in depth-first
// pre-order, with local names and paths. The walk itself is Client::Scan.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gdrive/types.h"

namespace solvane::gdrive {

// Listings that may run at once: the API is asked harder than the pages.
inline constexpr int kAPIListings = 6;
inline constexpr int kWebListings = 4;

struct ScanOutput {
  // Pre-order: each folder is followed by its sorted contents; top-level
  // nodes in link order. Shared with the download engine.
  std::vector<std::shared_ptr<Node>> Nodes;
  // The one top-level node's local name, else "<n> items".
  std::string Title;
  // True when the scan ended still using the Drive API.
  bool UsingAPI = false;
  // Problems that did not stop the scan: resolving first, in link order, then
  // those of the walk.
  std::vector<std::string> Warnings;
};

}  // namespace solvane::gdrive
