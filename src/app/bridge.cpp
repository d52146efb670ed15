/*
 * Turns a scan and its tick into JSON in two shapes: one object per node, and one array per field
 * for the page. The object shape is made twice, as a tree by ScanResult and NodeInfo and as text
 * by WriteScanResult and appendNodeInfo, so a field changed in one pair has to change in the
 * other. PageJob makes the column shape: NodeColumns gives the nodes, AsLoaded picks the tick rows
 * to drop, and UpdateColumns lays out the rest. Nodes are referred to by their position in
 * result.Nodes throughout.
 */
#include "app/bridge.h"

#include <array>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "base/strings.h"

namespace solvane::app {

namespace {

// Hands out one index per distinct text, in the order first seen.
class TextTable {
 public:
  int indexOf(const std::string& text) {
    // The size is read before the push below, so a new text gets the place it is about to take,
    // while a known text keeps its stored index: a, b, a give 0, 1, 0 and a list of two.
    auto [it, added] = index_.try_emplace(text, static_cast<int>(texts_.size()));
    if (added) texts_.push_back(text);
    return it->second;
  }
  // Must come after the last indexOf: the list is moved out while the index stays, so later
  // numbers would no longer match a list.
  Json take() { return Json(std::move(texts_)); }

 private:
  std::unordered_map<std::string, int> index_;
  std::vector<std::string> texts_;
};

// Replaces backslashes inside a node's own name too, which is why NodeColumns never leaves such a
// name for the page to join.
std::string SlashPath(const std::string& relPath) { return ReplaceAll(relPath, "\\", "/"); }

Json NodeColumns(const gdrive::ScanOutput& result) {
  const size_t n = result.Nodes.size();
  Json parent = Json::array();
  Json depth = Json::array();
  Json size = Json::array();
  Json name = Json::array();
  Json path = Json::array();
  Json mime = Json::array();
  Json flags = Json::array();
  // path and pathAt aren't reserved, as they hold only the exceptions.
  for (Json* col : {&parent, &depth, &size, &name, &mime, &flags}) col->get_ref<Json::array_t&>().reserve(n);
  TextTable mimes;
  TextTable reasons;
  Json pathAt = Json::array();
  for (size_t k = 0; k < n; ++k) {
    const auto& node = result.Nodes[k];
    parent.push_back(node->Parent);
    depth.push_back(node->Depth);
    size.push_back(node->Size);
    name.push_back(node->Name);
    // A path that is its parent's, "/" and the name (or the name alone at
    // the top) is left for the page to join; compared in place, as sent
    // paths have their separators made "/".
    const std::string_view rel = node->RelPath;
    const std::string_view own = node->Name;
    // For a top node's negative parent this wraps to a huge number, so it is used only after the
    // sign has been tested. Asking for up < k also keeps the lookup in range and means the
    // parent's path comes before its child's.
    const auto up = static_cast<size_t>(node->Parent);
    const bool plain = own.find('\\') == std::string_view::npos;
    bool joined = false;
    if (node->Parent < 0) {
      joined = plain && rel == own;
    } else if (plain && up < k) {
      const std::string_view above = result.Nodes[up]->RelPath;
      // The size is compared first, which keeps rel[above.size()] inside the text. With "A/B"
      // above and the name "c.txt", "A/B/c.txt" fits: 9 is 3 + 1 + 5, with the separator at 3.
      joined = rel.size() == above.size() + 1 + own.size() && rel.starts_with(above) &&
               (rel[above.size()] == '/' || rel[above.size()] == '\\') && rel.ends_with(own);
    }
    if (!joined) {
      // Both arrays grow together, so entry m of path belongs to node pathAt[m].
      pathAt.push_back(k);
      path.push_back(SlashPath(node->RelPath));
    }
    mime.push_back(mimes.indexOf(node->MimeType));
    int64_t f = node->IsFolder() ? 1 : 0;
    // The 1 added keeps 0 free for nodes that can be downloaded. A file with the first reason gets
    // 1 << 1 = 2, one with the second gets 4, and a folder with the first gets 3.
    if (!node->NoDownload.empty()) f |= int64_t{1 + reasons.indexOf(node->NoDownload)} << 1;
    flags.push_back(f);
  }
  Json j = Json::object();
  j["count"] = n;
  j["parent"] = std::move(parent);
  j["depth"] = std::move(depth);
  j["size"] = std::move(size);
  j["name"] = std::move(name);
  j["pathAt"] = std::move(pathAt);
  j["path"] = std::move(path);
  j["mime"] = std::move(mime);
  j["mimes"] = mimes.take();
  j["flags"] = std::move(flags);
  j["reasons"] = reasons.take();
  return j;
}

// The k stored in ei and ni is a row's place in this list, counted after PageJob's removals, not a
// node index. With rows for nodes 4 and 9 and an error on the second, i is [4, 9] and ei is [1].
Json UpdateColumns(const std::vector<engine::FileUpdate>& updates) {
  Json i = Json::array();
  Json st = Json::array();
  Json done = Json::array();
  Json size = Json::array();
  Json speed = Json::array();
  Json ei = Json::array();
  Json e = Json::array();
  Json ni = Json::array();
  Json n = Json::array();
  Json path = Json::array();
  for (Json* col : {&i, &st, &done, &size, &speed}) col->get_ref<Json::array_t&>().reserve(updates.size());
  TextTable statuses;
  for (size_t k = 0; k < updates.size(); ++k) {
    const auto& u = updates[k];
    i.push_back(u.I);
    st.push_back(statuses.indexOf(std::string(engine::String(u.St))));
    done.push_back(u.Done);
    size.push_back(u.Size);
    speed.push_back(u.Speed);
    if (!u.Err.empty()) {
      ei.push_back(k);
      e.push_back(u.Err);
    }
    if (u.Name) {
      ni.push_back(k);
      n.push_back(*u.Name);
      // A name without a path still adds an entry, or path would fall out of step with ni and n.
      path.push_back(u.Path.value_or(""));
    }
  }
  Json j = Json::object();
  j["i"] = std::move(i);
  j["st"] = std::move(st);
  j["statuses"] = statuses.take();
  j["d"] = std::move(done);
  j["s"] = std::move(size);
  j["sp"] = std::move(speed);
  j["ei"] = std::move(ei);
  j["e"] = std::move(e);
  j["ni"] = std::move(ni);
  j["n"] = std::move(n);
  j["path"] = std::move(path);
  return j;
}

// True when a tick's row holds exactly what the page sets for a file as it
// loads the nodes: queued (or not downloadable, with its reason), nothing
// done, the node's size, no speed, no new name.
bool AsLoaded(const engine::FileUpdate& u, const gdrive::Node& node) {
  // A folder's row is never dropped, whatever it holds.
  if (node.IsFolder() || u.Done != 0 || u.Speed != 0 || u.Size != node.Size || u.Name) return false;
  if (node.NoDownload.empty()) return u.St == engine::Status::Queued && u.Err.empty();
  return u.St == engine::Status::NA && u.Err == node.NoDownload;
}

Json Warnings(const gdrive::ScanOutput& result) {
  // No warnings are sent as null, not as an empty array; WriteScanResult does the same.
  if (result.Warnings.empty()) return nullptr;
  return result.Warnings;
}

}  // namespace

Json NodeInfo(int index, const gdrive::Node& node) {
  Json j = Json::object();
  j["i"] = index;
  j["p"] = node.Parent;
  j["n"] = node.Name;
  j["f"] = node.IsFolder();
  j["s"] = node.Size;
  j["m"] = node.MimeType;
  j["d"] = node.Depth;
  j["path"] = SlashPath(node.RelPath);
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
  j["warnings"] = Warnings(result);
  j["tick"] = tick;
  return j;
}

namespace {

// The key is copied without escaping, so it must be plain text; values go through AppendJSONString
// instead.
void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
}

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so the conversion always fits and its
  // error code needn't be read.
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// NodeInfo's text.
void appendNodeInfo(std::string& out, int index, const gdrive::Node& node) {
  out.push_back('{');
  appendKey(out, "i", true);
  appendInt(out, index);
  appendKey(out, "p");
  appendInt(out, node.Parent);
  appendKey(out, "n");
  AppendJSONString(out, node.Name);
  appendKey(out, "f");
  appendBool(out, node.IsFolder());
  appendKey(out, "s");
  appendInt(out, node.Size);
  appendKey(out, "m");
  AppendJSONString(out, node.MimeType);
  appendKey(out, "d");
  appendInt(out, node.Depth);
  appendKey(out, "path");
  AppendJSONString(out, SlashPath(node.RelPath));
  if (!node.NoDownload.empty()) {
    appendKey(out, "na");
    AppendJSONString(out, node.NoDownload);
  }
  out.push_back('}');
}

}  // namespace

void WriteScanResult(const gdrive::ScanOutput& result, const engine::Tick& tick,
                     const std::function<void(std::string_view)>& write) {
  constexpr size_t kPiece = 256 << 10;
  std::string out;
  out.reserve(kPiece + 4096);
  // Called between whole nodes, so a piece can run past kPiece by part of a node. The view given
  // to write is into out, which is cleared right after: write has to be done with it when it
  // returns.
  auto flushIfFull = [&] {
    if (out.size() < kPiece) return;
    write(out);
    out.clear();
  };
  out.push_back('{');
  appendKey(out, "title", true);
  AppendJSONString(out, result.Title);
  appendKey(out, "nodes");
  out.push_back('[');
  for (size_t i = 0; i < result.Nodes.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendNodeInfo(out, static_cast<int>(i), *result.Nodes[i]);
    flushIfFull();
  }
  out.push_back(']');
  appendKey(out, "usingAPI");
  appendBool(out, result.UsingAPI);
  appendKey(out, "warnings");
  if (result.Warnings.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < result.Warnings.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJSONString(out, result.Warnings[i]);
    }
    out.push_back(']');
  }
  appendKey(out, "tick");
  // The tick's own writer; its rows are small beside the nodes.
  engine::AppendJSON(out, tick);
  out.push_back('}');
  // Sends what is left since the last flush; a small job goes out in this one piece.
  write(out);
}

Json PageJob(const gdrive::ScanOutput& result, engine::Tick tick) {
  Json j = Json::object();
  j["title"] = result.Title;
  j["usingAPI"] = result.UsingAPI;
  j["warnings"] = Warnings(result);
  j["nodes"] = NodeColumns(result);
  // The tick's own form, its rows swapped for their columns; a row that says
  // only what the node columns already say is left out.
  std::vector<engine::FileUpdate> rows = std::exchange(tick.Updates, {});
  // A row whose index fits no node is kept, as there is nothing to compare it with.
  std::erase_if(rows, [&](const engine::FileUpdate& u) {
    if (u.I < 0 || static_cast<size_t>(u.I) >= result.Nodes.size()) return false;
    return AsLoaded(u, *result.Nodes[static_cast<size_t>(u.I)]);
  });
  // Converted after the rows were moved out, so no object is built per row.
  Json t = tick;
  if (!rows.empty()) t["updates"] = UpdateColumns(rows);
  j["tick"] = std::move(t);
  return j;
}

}  // namespace solvane::app
