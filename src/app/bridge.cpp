#include "app/bridge.h"

#include "base/strings.h"

namespace solvane::app {

Json NodeInfo(int index, const gdrive::Node& node) {
  Json j = Json::object();
  j["i"] = index;
  j["p"] = node.Parent;
  j["n"] = node.Name;
  j["f"] = node.IsFolder();
  j["s"] = node.Size;
  j["m"] = node.MimeType;
  j["d"] = node.Depth;
  j["path"] = ReplaceAll(node.RelPath, "\\", "/");
  if (!node.NoDownload.empty()) j["na"] = node.NoDownload;
  return j;
}

Json ScanResult(const gdrive::ScanOutput& result, const engine::Tick& tick) {
  Json j = Json::object();
  j["title"] = result.Title;
  Json nodes = Json::array();
  for (size_t i = 0; i < result.Nodes.size(); ++i)
    nodes.push_back(NodeInfo(static_cast<int>(i), *result.Nodes[i]));
  j["nodes"] = std::move(nodes);
  j["usingAPI"] = result.UsingAPI;
  if (result.Warnings.empty()) {
    j["warnings"] = nullptr;
  } else {
    j["warnings"] = result.Warnings;
  }
  j["tick"] = tick;
  return j;
}

}  // namespace solvane::app
