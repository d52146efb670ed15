// Job model, ticks and error classification: the parts of the engine that
// need no server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/files.h"
#include "engine/manager.h"
#include "gdrive/errors.h"

namespace solvane::engine {
namespace {

namespace fs = std::filesystem;

// Collects the events a Manager emits so a test can check them later. The mutex lets the callback
// append while the test thread polls names().
struct Recorder {
  std::mutex mu;
  std::vector<Event> events;
  EmitFunc fn() {
    // The callback holds a bare pointer to this recorder, so the recorder must outlive the
    // Manager. The tests declare it first, which makes it the last of the two to be destroyed.
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.Name);
    return out;
  }
  Tick lastTick() {
    std::lock_guard lock(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->Name == kEventTick) return std::get<Tick>(it->Payload);
    }
    return {};
  }
};

// Builds one tree entry. The parent is an index into the scan's node list, with -1 for a root, and
// a size of -1 stands for no known size.
std::shared_ptr<gdrive::Node> node(std::string name, std::string mime, int parent, int64_t size,
                                   std::string rel) {
  auto n = std::make_shared<gdrive::Node>();
  // The ID has to be built before the next line moves the name away.
  n->ID = "id-" + name;
  n->Name = std::move(name);
  n->MimeType = std::move(mime);
  n->Parent = parent;
  n->Size = size;
  n->RelPath = std::move(rel);
  return n;
}

constexpr const char* kFolder = "application/vnd.google-apps.folder";
constexpr const char* kPDF = "application/pdf";

// Root/            0
//   Sub/           1
//     a.pdf        2  (100 bytes)
//   Empty/         3
//   Form           4  (na)
//   b.pdf          5  (no size)
std::shared_ptr<gdrive::ScanOutput> sampleTree() {
  // The push order fixes each node's index, and parents, selections and LocalPath all use those
  // indices. Inserting a node in the middle would shift the numbers the tests rely on, such as 2
  // for a.pdf and 5 for b.pdf.
  auto r = std::make_shared<gdrive::ScanOutput>();
  r->Nodes.push_back(node("Root", kFolder, -1, -1, "Root"));
  r->Nodes.push_back(node("Sub", kFolder, 0, -1, "Root/Sub"));
  r->Nodes.push_back(node("a.pdf", kPDF, 1, 100, "Root/Sub/a.pdf"));
  r->Nodes.push_back(node("Empty", kFolder, 0, -1, "Root/Empty"));
  auto form = node("Form", "application/vnd.google-apps.form", 0, -1, "Root/Form");
  // A file with this text set is counted as NA instead of in Total, and the text comes back as the
  // Err of its row.
  form->NoDownload = "Google Forms can't be downloaded";
  r->Nodes.push_back(form);
  r->Nodes.push_back(node("b.pdf", kPDF, 0, -1, "Root/b.pdf"));
  r->Title = "Root";
  return r;
}

// Gives each test a download path of its own but doesn't create it, so a test decides what is
// there before Start. The counter is static because gtest builds a new fixture object for every
// test.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("engine-test-{}-{}", ::getpid(), counter_++);
    // Clears what an earlier process with the same pid may have left at this path.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  Options opts() {
    Options o;
    o.Dir = dir_.string();
    o.Parallel = 2;
    o.Retries = 1;
    return o;
  }
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(ManagerTest, CommandsBeforeAnyScanAndSnapshotAfterLoad) {
  Recorder rec;
  Manager m(rec.fn());
  EXPECT_EQ(m.state(), State::Idle);
  auto st = m.Start(opts(), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "scan a link first");
  EXPECT_FALSE(m.LocalPath(0));

  ASSERT_TRUE(m.Load(sampleTree()));
  EXPECT_EQ(m.state(), State::Ready);
  EXPECT_FALSE(m.LocalPath(2)) << "no folder before the first Start";

  Tick snap = m.Snapshot();
  ASSERT_EQ(snap.Updates.size(), 3u) << "one row per file record, folders have none";
  // Rows follow node order with the folders left out: a.pdf, Form, b.pdf. Row 1 is therefore Form,
  // though its node index is 4.
  EXPECT_EQ(snap.Updates[1].St, Status::NA);
  EXPECT_EQ(snap.Updates[1].Err, "Google Forms can't be downloaded");
  EXPECT_EQ(snap.Files.Total, 2);
  EXPECT_EQ(snap.Files.NA, 1);
  // Only a.pdf adds bytes here; b.pdf has no size and is counted in UnknownSize instead.
  EXPECT_EQ(snap.TotalBytes, 100);
  EXPECT_EQ(snap.UnknownSize, 1);
  EXPECT_TRUE(m.Snapshot().Updates.size() == 3u) << "every snapshot lists every file";
}

TEST_F(ManagerTest, EmptySelectionEndsAtOnceAndMakesOnlyNeededFolders) {
  Recorder rec;
  Manager m(rec.fn());
  ASSERT_TRUE(m.Load(sampleTree()));
  // An empty selection excludes every file, while nullopt after a fresh Load takes them all.
  ASSERT_TRUE(m.Start(opts(), std::vector<int>{}));
  // The run ends by itself: wait for its closing events.
  for (int i = 0; i < 500 && m.state() != State::Done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  m.Stop();  // no effect once done
  EXPECT_EQ(m.state(), State::Done);
  // The state can read Done before the last event has reached the recorder, so the events get a
  // wait of their own, up to 5 seconds.
  for (int i = 0; i < 500 && rec.names().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"job:tick", "job:finished"}));
  auto counts = std::get<Counts>(rec.events.back().Payload);
  EXPECT_EQ(counts.Total, 0);
  EXPECT_EQ(counts.Excluded, 2);
  EXPECT_EQ(counts.NA, 1);

  // Empty folders are made; folders whose files are all excluded are not.
  EXPECT_TRUE(fs::is_directory(dir_ / "Root" / "Empty"));
  EXPECT_FALSE(fs::exists(dir_ / "Root" / "Sub"));
  // The path is worked out from the tree and the download folder, so even an excluded file that
  // was never written has one.
  EXPECT_EQ(m.LocalPath(2).value_or(""), (dir_ / "Root" / "Sub" / "a.pdf").string());
  // The nodes run from 0 to 5, so 6 is the first index out of range and gives no path.
  EXPECT_FALSE(m.LocalPath(6));
}

TEST_F(ManagerTest, ExistingFilesAreSkippedWithoutAClient) {
  // With overwriting off, files already present at their expected size are
  // "skipped" before any request. b.pdf has no size: a file at its name
  // counts only once the server confirms its size, which takes a client.
  fs::create_directories(dir_ / "Root" / "Sub");
  // The 100 bytes match the size in the tree, and that is enough for a skip: the content is not
  // compared. The temporary stream closes at the end of the statement, so the file is complete
  // before Start looks at it.
  std::ofstream(dir_ / "Root" / "Sub" / "a.pdf") << std::string(100, 'x');
  std::ofstream(dir_ / "Root" / "b.pdf") << "hello";
  Recorder rec;
  Manager m(rec.fn());
  ASSERT_TRUE(m.Load(sampleTree()));
  ASSERT_TRUE(m.Start(opts(), std::nullopt));
  for (int i = 0; i < 500 && m.state() != State::Done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(m.state(), State::Done);
  Tick t = m.Snapshot();
  EXPECT_EQ(t.Files.Skipped, 1);
  EXPECT_EQ(t.Files.Failed, 1);
  // A skipped file's size counts as done bytes; b.pdf failed and adds nothing.
  EXPECT_EQ(t.DoneBytes, 100);
}

TEST_F(ManagerTest, FolderErrorKeepsStateAndSelection) {
  // A download folder that can't be made stops the start. (Something in the
  // way of a folder below it only fails that folder's files.)
  fs::create_directories(dir_.parent_path());
  // A plain file at the download path makes creating the folder fail, whatever rights the user
  // has.
  std::ofstream(dir_) << "not a folder";
  Manager m(nullptr);
  ASSERT_TRUE(m.Load(sampleTree()));
  auto st = m.Start(opts(), std::vector<int>{5});
  fs::remove(dir_);
  ASSERT_FALSE(st);
  const auto* fe = st.error().As<FolderError>();
  ASSERT_NE(fe, nullptr);
  // The error names the folder relative to the download folder, so the download folder itself
  // shows as a dot.
  EXPECT_EQ(fe->Path, ".");
  EXPECT_TRUE(st.error().message().starts_with("can't create folder .: ")) << st.error().message();
  EXPECT_EQ(m.state(), State::Ready);
  // The selection of node 5 survives the failed start: a.pdf is the one file left out.
  EXPECT_EQ(m.Snapshot().Files.Excluded, 1);
}

TEST_F(ManagerTest, SetParallelAndLimitAreStored) {
  Manager m(nullptr);
  // Values below 1 are raised to 1, and both settings can be given before any job is loaded.
  for (int n : {0, -3}) {
    m.SetParallel(n);
    EXPECT_EQ(m.summary().Parallel, 1);
  }
  m.SetLimit(2048);
  EXPECT_EQ(m.summary().Limit, 2048);
}

// Each row runs one error through the user's text, the kind and the retry decision. Disk,
// permission, checksum and quota errors are final, while stalled, interrupted, page and transport
// errors may be retried. The wrapped rows show that added context doesn't hide the error
// underneath.
TEST(ErrorClassification, TextAndKind) {
  struct Case {
    const char* what;
    Error err;
    std::string text;
    std::string kind;
    bool retry;
  };
  const Case cases[] = {
      {"disk full", localError(MakeSysError("write", "/x.part", ENOSPC)), "Not enough disk space",
       "disk_full", false},
      {"quota", localError(MakeSysError("write", "/x.part", EDQUOT)), "Not enough disk space", "disk_full",
       false},
      {"denied", localError(MakeSysError("open", "/x.part", EACCES)),
       "No permission to save here. Choose another download folder.", "no_permission", false},
      {"other local", localError(MakeSysError("rename", "/x.part", EIO)),
       "Couldn't save the file on this computer", "save_failed", false},
      {"stalled", Error(errStalled), "The connection stopped responding", "stalled", true},
      {"ended early", Error(errEndedEarly).WrapAs("download ended early (1 of 2 bytes)"),
       "The download was interrupted", "interrupted", true},
      {"checksum", Error(errChecksum), "The downloaded file didn't match Google's checksum. Try again later.",
       "checksum_mismatch", false},
      {"drive quota", gdrive::errQuotaExceeded(403).Wrap("open"), gdrive::errQuotaExceeded(403).message(),
       "quota_exceeded", false},
      {"drive page", gdrive::newErr(gdrive::ErrDrivePageChanged, 0, "page changed"), "page changed",
       "drive_page_changed", true},
      {"transport", Error("connection reset"), "Network problem. Check your internet connection.", "network",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(c.err), c.text) << c.what;
    EXPECT_EQ(ErrorKind(c.err), c.kind) << c.what;
    EXPECT_EQ(retryable(c.err), c.retry) << c.what;
  }
  EXPECT_TRUE(isDiskFull(localError(MakeSysError("write", "/x", ENOSPC))));
  EXPECT_FALSE(isDiskFull(Error("x")));
}

}  // namespace
}  // namespace solvane::engine
