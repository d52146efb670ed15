// The two forms of a scanned job: the command line's object per node and the
// page's columns carry the same nodes and the same first tick.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "app/bridge.h"
#include "base/json.h"

namespace solvane::app {
namespace {

// Builds a small scan tree and a matching tick by hand, encodes them with both PageJob and
// ScanResult, and turns the page's columns back into rows so the two forms can be compared as
// equal JSON. MakeNode, Tree and FirstTick supply the input, while NodesOf and UpdatesOf do the
// decoding. Tick rows name nodes by their position in Tree's list, so inserting or moving a node
// there shifts the numbers the tests expect. Further tests cover a job whose tick adds nothing, an
// empty job, and the streamed text against the text written in one go.
std::shared_ptr<gdrive::Node> MakeNode(int parent, int depth, std::string name, std::string mime,
                                       int64_t size, std::string relPath, std::string noDownload = "") {
  auto n = std::make_shared<gdrive::Node>();
  n->Parent = parent;
  n->Depth = depth;
  n->Name = std::move(name);
  n->MimeType = std::move(mime);
  n->Size = size;
  n->RelPath = std::move(relPath);
  n->NoDownload = std::move(noDownload);
  return n;
}

// A tree with what the columns fold together (repeated MIME types and
// reasons) and names that must stay text in a script.
gdrive::ScanOutput Tree() {
  const std::string folder(gdrive::kFolderMime);
  const std::string form(gdrive::kFormMime);
  gdrive::ScanOutput out;
  out.Title = "Sh<a>red & co";
  out.UsingAPI = true;
  out.Warnings = {"One folder couldn't be read.", "</script><b>"};
  // Parents are positions in this same list and stand before their children; NodesOf needs that
  // order because it reads the parent's finished row. The nodes run from 0 (the root) to 10
  // (odd.txt), with six different MIME types and two different reasons among them.
  out.Nodes = {
      MakeNode(-1, 0, "Sh<a>red & co", folder, -1, "Sh<a>red & co"),
      MakeNode(0, 1, "Fotos \xE2\x80\xA8 2024", folder, -1, "Sh<a>red & co\\Fotos \xE2\x80\xA8 2024"),
      MakeNode(1, 2, "a.jpg", "image/jpeg", 1234567, "Sh<a>red & co\\Fotos \xE2\x80\xA8 2024\\a.jpg"),
      MakeNode(1, 2, "b \"q\".jpg", "image/jpeg", 0, "Sh<a>red & co\\Fotos \xE2\x80\xA8 2024\\b \"q\".jpg"),
      MakeNode(0, 1, "Survey", form, -1, "Sh<a>red & co\\Survey", "Google Forms have no downloadable file."),
      MakeNode(0, 1, "Poll", form, -1, "Sh<a>red & co\\Poll", "Google Forms have no downloadable file."),
      MakeNode(0, 1, "Link", std::string(gdrive::kShortcutMime), -1, "Sh<a>red & co\\Link", "A shortcut."),
      MakeNode(0, 1, "big.iso", "application/octet-stream", int64_t{1} << 40, "Sh<a>red & co\\big.iso"),
      MakeNode(0, 1, "c.txt", "text/plain", 10, "Sh<a>red & co\\c.txt"),
      MakeNode(0, 1, "d.txt", "text/plain", 10, "Sh<a>red & co\\d.txt"),
      MakeNode(0, 1, "odd.txt", "text/plain", 1,
               "Elsewhere\\odd.txt"),  // a path not joined from its parent's
  };
  return out;
}

engine::Tick FirstTick() {
  engine::Tick t;
  t.St = engine::State::Paused;
  t.Parallel = 3;
  t.DoneBytes = 500;
  t.TotalBytes = 1234567;
  t.Files.Total = 3;
  t.Dir = "/tmp/dl";
  using engine::Status;
  // The index is the node's position in Tree. The rows below differ from their nodes on purpose in
  // some places and agree in others, because only rows that add something are expected in the
  // page's form.
  auto row = [](int i, Status st, int64_t done, int64_t size, double speed, std::string err = "") {
    engine::FileUpdate u;
    u.I = i;
    u.St = st;
    u.Done = done;
    u.Size = size;
    u.Speed = speed;
    u.Err = std::move(err);
    return u;
  };
  // Node 5 has a reason of its own in the tree, so its different text here has to survive. Node 9
  // was scanned with 10 bytes and now says 12. The order isn't ascending (9 comes before 7), and
  // the comparison expects it to be kept.
  t.Updates = {
      row(2, Status::Done, 1234567, 1234567, 0),
      row(3, Status::Failed, 0, 0, 0, "The connection was <reset>."),
      row(4, Status::NA, 0, -1, 0, "Google Forms have no downloadable file."),  // as loaded
      row(5, Status::NA, 0, -1, 0, "Not this time."),
      row(6, Status::NA, 0, -1, 0, "A shortcut."),  // as loaded
      row(8, Status::Queued, 0, 10, 0),             // as loaded
      row(9, Status::Queued, 0, 12, 0),             // a size learned since
      row(7, Status::Paused, 500, 2048, 1.5),
  };
  // back() is the row of node 7, so that row has to stay last in the list for the new name and
  // path to land on it.
  t.Updates.back().Name = "disk & image.iso";
  t.Updates.back().Path = "Sh<a>red & co/disk & image.iso";
  return t;
}

// The page's reading of the columns: NodeInfo objects and tick rows again.
Json NodesOf(const Json& page) {
  const Json& c = page["nodes"];
  Json rows = Json::array();
  // Cursor into the sparse path column. It moves only when pathAt names the current node, so
  // pathAt has to be in ascending order.
  size_t given = 0;
  for (size_t k = 0; k < c["count"].get<size_t>(); ++k) {
    std::string path;
    if (given < c["pathAt"].size() && c["pathAt"][given] == k) {
      path = c["path"][given++].get<std::string>();
    } else {
      const int p = c["parent"][k].get<int>();
      // A root has no parent to join with, so its path is its name alone. Any other path is the
      // parent's finished path, a slash and the name, as in "Sh<a>red & co/c.txt".
      path = (p < 0 ? "" : rows[static_cast<size_t>(p)]["path"].get<std::string>() + "/") +
             c["name"][k].get<std::string>();
    }
    // Bit 0 marks a folder; the bits above it hold the reason's position plus one, with 0 for no
    // reason. A value of 4 is thus a file whose reason is reasons[1], and a value of 1 a folder
    // without one.
    const int flags = c["flags"][k].get<int>();
    Json r = Json::object();
    r["i"] = k;
    r["p"] = c["parent"][k];
    r["n"] = c["name"][k];
    r["f"] = (flags & 1) != 0;
    r["s"] = c["size"][k];
    r["m"] = c["mimes"][c["mime"][k].get<size_t>()];
    r["d"] = c["depth"][k];
    r["path"] = path;
    // The key is left out when there is no reason, since an empty text would make the row unequal
    // to the object form.
    if (flags >> 1) r["na"] = c["reasons"][static_cast<size_t>((flags >> 1) - 1)];
    rows.push_back(std::move(r));
  }
  return rows;
}

// Turns the tick's columns back into one object per row. Errors and names are sparse: ei and ni
// list the rows that have one, counted by position in this tick and not by node. In FirstTick the
// renamed node 7 ends up as row 4 once the three redundant rows are gone.
Json UpdatesOf(const Json& u) {
  Json rows = Json::array();
  size_t ke = 0;
  size_t kn = 0;
  for (size_t k = 0; k < u["i"].size(); ++k) {
    Json r = Json::object();
    r["i"] = u["i"][k];
    r["st"] = u["statuses"][u["st"][k].get<size_t>()];
    r["d"] = u["d"][k];
    r["s"] = u["s"][k];
    r["sp"] = u["sp"][k];
    if (ke < u["ei"].size() && u["ei"][ke] == k) r["e"] = u["e"][ke++];
    if (kn < u["ni"].size() && u["ni"][kn] == k) {
      // Name and path share the one position list, so the cursor moves only after both are read.
      r["n"] = u["n"][kn];
      r["path"] = u["path"][kn++];
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(BridgeTest, PageColumnsCarryTheNodesAndTickOfTheScanResult) {
  const auto tree = Tree();
  const auto tick = FirstTick();
  const Json objects = ScanResult(tree, tick);
  const Json page = PageJob(tree, tick);

  EXPECT_EQ(page["title"], objects["title"]);
  EXPECT_EQ(page["usingAPI"], objects["usingAPI"]);
  EXPECT_EQ(page["warnings"], objects["warnings"]);
  EXPECT_EQ(NodesOf(page), objects["nodes"]);
  // Only the path that isn't joined from its parent's is sent.
  EXPECT_EQ(page["nodes"]["pathAt"], Json::array({10}));
  // Repeated texts are sent once.
  EXPECT_EQ(page["nodes"]["mimes"].size(), 6U);
  EXPECT_EQ(page["nodes"]["reasons"].size(), 2U);

  // The tick's rows, but those that only say what the nodes say.
  Json pageTick = page["tick"];
  Json objectTick = objects["tick"];
  Json told = Json::array();
  for (const auto& r : objectTick["updates"]) {
    // Nodes 4 and 6 repeat the reason the tree already gives and node 8 is queued at its scanned
    // size. The page can work these out from the nodes, so their rows must be missing.
    const int i = r["i"].get<int>();
    if (i != 4 && i != 6 && i != 8) told.push_back(r);
  }
  EXPECT_EQ(UpdatesOf(pageTick["updates"]), told);
  // The rows have different shapes in the two forms and were compared above; the rest of the tick
  // must match as it stands.
  pageTick.erase("updates");
  objectTick.erase("updates");
  EXPECT_EQ(pageTick, objectTick);
  // Done, failed, not available, queued and paused are all still in use by the five rows that
  // remain.
  EXPECT_EQ(page["tick"]["updates"]["statuses"].size(), 5U);

  // The answer goes into a script as text: nothing in it may end or open markup.
  const std::string text = WriteJSON(page);
  for (const char* bad : {"<", ">", "&", "\xE2\x80\xA8"}) EXPECT_EQ(text.find(bad), std::string::npos) << bad;
  auto back = ParseJSON(text);
  ASSERT_TRUE(back);
  // The escapes must be undone by parsing: the line separator in the folder's name comes back as
  // the same three bytes.
  EXPECT_EQ(NodesOf(*back)[1]["n"], "Fotos \xE2\x80\xA8 2024");
}

TEST(BridgeTest, AFreshScansTickHasNoRowsForThePage) {
  auto tree = Tree();
  engine::Tick tick;
  tick.St = engine::State::Ready;
  for (size_t i = 0; i < tree.Nodes.size(); ++i) {
    const auto& n = *tree.Nodes[i];
    // Folders get no row, so positions in the tick and in the node list differ.
    if (n.IsFolder()) continue;
    engine::FileUpdate u;
    u.I = static_cast<int>(i);
    u.St = n.NoDownload.empty() ? engine::Status::Queued : engine::Status::NA;
    u.Err = n.NoDownload;
    u.Size = n.Size;
    tick.Updates.push_back(u);
  }
  // Each row repeats its node's size and reason, so none is left, and the page gets null instead
  // of a set of empty columns.
  EXPECT_TRUE(PageJob(tree, tick)["tick"]["updates"].is_null());
}

TEST(BridgeTest, AnEmptyJobAndATickWithoutRows) {
  gdrive::ScanOutput empty;
  empty.Title = "0 items";
  engine::Tick tick;
  const Json page = PageJob(empty, tick);
  EXPECT_EQ(page["nodes"]["count"], 0);
  // The node columns are present though empty, while missing warnings and rows are null.
  EXPECT_TRUE(page["nodes"]["name"].empty());
  EXPECT_TRUE(page["warnings"].is_null());
  EXPECT_TRUE(page["tick"]["updates"].is_null());
  EXPECT_EQ(page["tick"]["state"], "idle");
}

// The command line streams ScanResult's text; scripts rely on it staying the
// tree's text to the byte.
TEST(BridgeTest, StreamedScanResultIsTheTreesText) {
  auto awkward = Tree();
  // C3 opens a two-byte character but 28 is a plain bracket, and FF never occurs in UTF-8, so both
  // writers must treat the broken bytes alike.
  awkward.Nodes.push_back(
      MakeNode(0, 1, "bad \xC3\x28 utf8 \xFF", "text/plain", 3, "Sh<a>red & co\\bad \xC3\x28 utf8 \xFF"));
  awkward.Nodes.push_back(MakeNode(0, 1,
                                   "ctl \x01\x1F\x7F \t\r\n \\ / \xE2\x80\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC",
                                   "a\"b", -1, "x\\ctl", "Why \"not\" <here> & \xE2\x80\xA8"));
  // The size is one past 2^53 in magnitude, which a double can't hold exactly; it must be written
  // as an integer.
  awkward.Nodes.push_back(MakeNode(0, 1, "", "", int64_t{-9007199254740993}, ""));
  gdrive::ScanOutput bare;
  bare.Title = "\xE2\x80";  // a cut-off character
  bare.UsingAPI = false;
  // Enough nodes to be written in several pieces.
  gdrive::ScanOutput large;
  large.Title = "Large";
  for (int i = 0; i < 6000; ++i) {
    const std::string name = "file <" + std::to_string(i) + "> & \xE2\x80\xA8 name.bin";
    large.Nodes.push_back(MakeNode(-1, 0, name, "application/octet-stream", i, name));
  }
  const auto tree = Tree();
  const auto first = FirstTick();
  engine::Tick noRows;
  engine::Tick oddNumbers = FirstTick();
  oddNumbers.Speed = 1.0 / 3;
  // JSON has no number for infinity, so this checks that both writers put the same thing in its
  // place.
  oddNumbers.ETA = std::numeric_limits<double>::infinity();
  oddNumbers.Percent = 99.99999999;
  oddNumbers.Dir = "/tmp/\xFF<dir>";

  // The cases hold references, which avoids copying the large tree and lets the loop recognise it
  // by address.
  struct Case {
    const char* name;
    const gdrive::ScanOutput& tree;
    const engine::Tick& tick;
  } cases[] = {
      {"tree", tree, first},
      {"awkward", awkward, oddNumbers},
      {"bare", bare, noRows},
      {"large", large, noRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string streamed;
    int pieces = 0;
    WriteScanResult(c.tree, c.tick, [&](std::string_view piece) {
      streamed.append(piece);
      ++pieces;
    });
    EXPECT_EQ(streamed, WriteJSON(ScanResult(c.tree, c.tick)));
    if (&c.tree == &large) {
      // Without this, a writer that gathers the whole text and hands it over once would pass as
      // well.
      EXPECT_GT(pieces, 1);
    }
  }
}

}  // namespace
}  // namespace solvane::app
