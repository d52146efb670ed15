#include "gdrive/scan.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "gdrive/client.h"
#include "gdrive/errors.h"
#include "gdrive/sanitize.h"

namespace solvane::gdrive {
namespace {

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// One item of the walk and its children in listing order. A folder's
// children are filled once, before any of them is listed, so pointers into
// the vector stay valid.
struct treeNode {
  Item item;
  std::vector<treeNode> children;
  const treeNode* parent = nullptr;  // the folder it was listed in; none at the top

  // Whether id is this folder's or one of the folders it lies in.
  [[nodiscard]] bool onChain(std::string_view id) const {
    for (const treeNode* n = this; n != nullptr; n = n->parent) {
      if (n->item.ID == id) return true;
    }
    return false;
  }
};

// Lists folders on a fixed number of threads: the gate. Each thread takes one
// folder at a time and holds its place only while the listing runs.
class scanner {
 public:
  // Set before the walk and only ever turned off (a rejected key), before it.
  bool useAPI;

  scanner(const Client& c, const Context& ctx, const ProgressFunc& progress)
      : useAPI(c.HasAPIKey()), client_(c), ctx_(ctx), progress_(progress) {}

  solvane::Result<Item> resolve(const Link& link) {
    solvane::Result<Item> r =
        useAPI ? client_.apiGet(ctx_, link.ID, link.ResourceKey) : client_.webResolve(ctx_, link);
    if (!r) return r;
    if (r->ResourceKey.empty()) r->ResourceKey = link.ResourceKey;
    if (!r->IsFolder()) {
      std::lock_guard lock(mu_);
      ++files_;
    }
    return r;
  }

  // Lists every folder below the top-level nodes. Fails with the first error
  // of a top-level folder, or with the context's error once it has ended.
  Status walk(std::vector<treeNode>& top) {
    const int gate = useAPI ? kAPIListings : kWebListings;
    for (auto& t : top) {
      if (t.item.IsFolder()) queue_.push_back({&t, true});
    }
    pending_ = queue_.size();
    if (pending_ > 0) {
      std::vector<std::jthread> workers;
      workers.reserve(gate);
      for (int i = 0; i < gate; ++i) workers.emplace_back([this] { work(); });
    }  // joins
    if (ctx_.Done()) return Fail(*ctx_.Err());
    if (topErr_) return Fail(*topErr_);
    return Ok();
  }

  std::vector<std::string> takeWarnings() { return std::move(warnings_); }
  // Children found by the walk, all levels.
  [[nodiscard]] size_t found() const { return found_; }

 private:
  struct task {
    treeNode* folder;
    bool top;
  };

  void work() {
    for (;;) {
      task t{};
      {
        std::unique_lock lock(mu_);
        if (!ctx_.Wait(lock, cv_, [&] { return !queue_.empty() || pending_ == 0; })) return;
        if (queue_.empty()) return;  // nothing left anywhere
        t = queue_.front();
        queue_.pop_front();
      }
      list(t);
      {
        std::lock_guard lock(mu_);
        --pending_;
      }
      cv_.notify_all();
    }
  }

  void list(const task& t) {
    Item& f = t.folder->item;
    std::string title;
    // A page's entries become tree nodes as they are, with no list of items
    // in between: a flat folder of 100,000 files would copy them once more.
    std::vector<Item> items;
    std::vector<WebEntry> entries;
    std::optional<Error> failed;
    if (useAPI) {
      title = f.Name;
      if (auto listed = client_.apiList(ctx_, f.ID, f.ResourceKey)) {
        items = std::move(*listed);
      } else {
        failed = listed.error();
      }
    } else if (auto listing = client_.webListFolder(ctx_, f.ID, f.ResourceKey)) {
      title = std::move(listing->title);
      entries = std::move(listing->entries);
    } else {
      failed = listing.error();
    }
    if (failed) {
      if (ctx_.Done()) return;
      std::lock_guard lock(mu_);
      if (t.top) {
        if (!topErr_) topErr_ = *failed;
      } else {
        warnings_.push_back(fmt::format("Couldn't open folder \"{}\": {}", f.Name, failed->message()));
      }
      return;
    }
    if (f.Name.empty() || f.Name == f.ID) f.Name = title.empty() ? f.ID : std::move(title);
    // The children are placed without the lock: this folder is this
    // thread's alone until its subfolders are queued, and the folders above
    // it no longer change.
    auto& kids = t.folder->children;
    kids.reserve(items.size() + entries.size());
    std::vector<std::string> skipped;
    int64_t files = 0;
    const auto place = [&](Item&& c) {
      // A shortcut to this folder or to one it lies in would be listed
      // again and again: leave it out.
      if (c.IsFolder() && t.folder->onChain(c.ID)) {
        skipped.push_back(fmt::format(
            "Skipped folder \"{}\" in \"{}\": it leads back to a folder that contains it.", c.Name, f.Name));
        return;
      }
      if (!c.IsFolder()) ++files;
      kids.push_back(treeNode{std::move(c), {}, t.folder});
    };
    for (auto& c : items) place(std::move(c));
    for (auto& e : entries) place(itemFromEntry(std::move(e)));
    const size_t listed = items.size() + entries.size();
    std::vector<Item>().swap(items);
    std::vector<WebEntry>().swap(entries);
    ScanProgress p;
    {
      std::lock_guard lock(mu_);
      ++folders_;
      found_ += listed;
      files_ += files;
      for (auto& w : skipped) warnings_.push_back(std::move(w));
      for (auto& k : kids) {
        if (k.item.IsFolder()) {
          queue_.push_back({&k, false});
          ++pending_;
        }
      }
      p = ScanProgress{folders_, files_, f.Name};
    }
    cv_.notify_all();
    if (progress_) progress_(p);
  }

  const Client& client_;
  const Context& ctx_;
  const ProgressFunc& progress_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t folders_ = 0;
  int64_t files_ = 0;
  std::vector<std::string> warnings_;
  std::deque<task> queue_;
  size_t pending_ = 0;  // queued or being listed
  size_t found_ = 0;
  std::optional<Error> topErr_;
};

// Builds the flat list: one node per item, folders followed by their sorted
// children. Items are moved out of the tree, and each folder's subtree is
// freed once visited, so the tree and the list are not both held whole.
class flattener {
 public:
  flattener(const DocsFormat& format, std::vector<std::shared_ptr<Node>>& out) : format_(format), out_(out) {}

  void visit(treeNode& t, int parent, int depth, const std::string& folderPath, NameDeduper& dedup) {
    auto node = std::make_shared<Node>();
    static_cast<Item&>(*node) = std::move(t.item);
    node->Parent = parent;
    node->Depth = depth;
    std::string name = SanitizeName(node->Name);
    if (depth == 0) name = TopLevelName(name);
    if (node->IsGoogleNative()) {
      if (auto ex = ExportFor(node->MimeType, format_)) {
        name = WithExt(name, ex->Ext);
        node->Export = std::move(ex);
      } else {
        node->NoDownload = noDownloadReason(node->MimeType);
      }
    }
    name = dedup.Unique(name, node->IsFolder());
    node->RelPath = folderPath.empty() ? name : folderPath + kPathSeparator + name;
    node->Name = std::move(name);
    const int index = static_cast<int>(out_.size());
    const bool folder = node->IsFolder();
    out_.push_back(node);
    if (!folder) return;
    auto& kids = t.children;
    // The order of childBefore, with each name folded once and indices sorted
    // rather than whole items moved.
    std::vector<uint32_t> order(kids.size());
    {
      NaturalKeys keys;
      std::vector<char> isFolder(kids.size());
      size_t bytes = 0;
      for (const auto& k : kids) bytes += k.item.Name.size();
      keys.reserve(kids.size(), bytes);
      for (size_t i = 0; i < kids.size(); ++i) {
        order[i] = static_cast<uint32_t>(i);
        isFolder[i] = kids[i].item.IsFolder() ? 1 : 0;
        keys.add(kids[i].item.Name);
      }
      const auto before = [&](uint32_t a, uint32_t b) {
        if (isFolder[a] != isFolder[b]) return isFolder[a] > isFolder[b];
        if (int c = keys.compare(a, b); c != 0) return c < 0;
        return kids[a].item.ID < kids[b].item.ID;
      };
      // Listings often come in this order already (pages list by name): one
      // look along them costs less than a sort.
      if (!std::is_sorted(order.begin(), order.end(), before))
        std::stable_sort(order.begin(), order.end(), before);
    }
    NameDeduper childNames(kids.size());
    for (uint32_t i : order) visit(kids[i], index, depth + 1, node->RelPath, childNames);
    std::vector<treeNode>().swap(kids);
  }

 private:
  const DocsFormat& format_;
  std::vector<std::shared_ptr<Node>>& out_;
};

}  // namespace

solvane::Result<ScanOutput> Client::Scan(const Context& ctx, std::span<const Link> links,
                                         const DocsFormat& docsFormat, const ProgressFunc& progress) const {
  scanner s(*this, ctx, progress);
  std::vector<std::string> warnings;
  std::vector<treeNode> top;
  top.reserve(links.size());
  for (const Link& link : links) {
    auto item = s.resolve(link);
    if (!item && s.useAPI && KindOf(item.error()) == ErrBadAPIKey) {
      warnings.push_back(item.error().message() + " Continuing without the API key.");
      s.useAPI = false;
      item = s.resolve(link);
    }
    if (!item) {
      if (ctx.Done()) return Fail(*ctx.Err());
      if (links.size() == 1) return Fail(item.error());
      warnings.push_back(fmt::format("{}: {}", link.Raw, item.error().message()));
      continue;
    }
    top.push_back(treeNode{std::move(*item), {}, nullptr});
  }
  if (top.empty()) return Fail("none of the links could be opened");

  SOLVANE_TRY(s.walk(top));

  ScanOutput out;
  out.UsingAPI = s.useAPI;
  out.Warnings = std::move(warnings);
  for (auto& w : s.takeWarnings()) out.Warnings.push_back(std::move(w));
  out.Nodes.reserve(top.size() + s.found());
  flattener f(docsFormat, out.Nodes);
  NameDeduper topNames;
  for (auto& t : top) f.visit(t, -1, 0, "", topNames);
  out.Title = top.size() == 1 ? out.Nodes.front()->Name : fmt::format("{} items", top.size());
  return out;
}

}  // namespace solvane::gdrive
