// solvane-get end to end: the built program against the fake Google.
#include <sodium.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "app/bridge.h"
#include "base/json.h"
#include "cli/text.h"
#include "cli_fixture.h"
#include "engine/manager.h"
#include "gdrive/client.h"

namespace solvane::cli::testing {
namespace {

namespace fs = std::filesystem;
using fakegoogle::Scenario;

// Checks the built program from outside: each test starts it as a child process and judges exit
// codes, printed text, files on disk and, for resuming, the requests the fake server logged. Most
// tests alter a copy of one shared scenario, hand it to Serve, then call Run, or drive a Child
// directly when something must happen mid-run. Serve has to come first, because Spec adds the
// connection settings only while a fake exists. Exit codes seen here are 0 for success, 1 for a
// file or folder problem, 2 for usage, 3 for a failed scan and 130 for an interrupt.
constexpr const char* kRoot = "fldCliRoot00000001";

// Builds the share that later expectations count on: six files that can be downloaded (alpha,
// notes, Plan, big, beta, photo) and one form that can't. Adding or removing an entry changes the
// literal 6 and 1 in the summary, JSON and folder checks, as well as the path lists.
Scenario shareScenario() {
  Scenario s;
  s.name = "cli";
  s.apiKeys[kKey] = fakegoogle::KeyState::kValid;
  s.AddFolder("", kRoot, "Share");
  s.AddFile(kRoot, "filCliAlpha000001", "alpha.bin", 200000);
  auto& notes = s.AddFile(kRoot, "filCliNotes000001", "notes.txt", 0);
  // The text stands in for a size, which is why AddFile gets 0. The returned reference is used
  // before the next Add call, so nothing depends on it staying valid while the scenario grows.
  notes.text = "some notes\n";
  s.AddDoc(kRoot, "docCliPlan0000001", "Plan", fakegoogle::kDocumentMime);
  s.AddDoc(kRoot, "frmCliSurvey00001", "Survey", fakegoogle::kFormMime);
  // 3 MiB leaves room for the tests that stall this file at 1 MiB: a partial file of that size is
  // on disk while two thirds are still to come.
  auto& big = s.AddFile(kRoot, "filCliBig00000001", "big.bin", 3 << 20);
  big.faults.confirm = fakegoogle::Confirm::kForm;
  s.AddFolder(kRoot, "fldCliSub00000001", "Sub");
  s.AddFile("fldCliSub00000001", "filCliBeta0000001", "beta.bin", 50000);
  s.AddFile("fldCliSub00000001", "filCliPhoto000001", "photo.jpg", 70000);
  return s;
}

// A file that can't be opened reads as an empty string, so a missing download shows up as a hash
// mismatch and not as an exception.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Uses the fake's own hex formatting, since the result is compared as text with ContentSha256.
  return fakegoogle::HexOf(digest, sizeof digest);
}

// Every file below root, as "/" paths relative to it.
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> out;
  // A root that was never created gives the same empty list as an empty folder, which the cases
  // expecting no files rely on.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Partial ".part" files count too, so an exact comparison also proves that none were left
    // behind. Folders are not reported.
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  }
  // Directory iteration has no fixed order. The sort goes by bytes, so capitals come first:
  // "Share/Sub/beta.bin" stands before "Share/alpha.bin", and expected lists must be written in
  // that order.
  std::sort(out.begin(), out.end());
  return out;
}

// Output meant for logs and pipes: printable text and line ends only.
void expectNoControlCharacters(const std::string& text) {
  for (char c : text) {
    // Through the cast, bytes from 0x80 up count as large positive values, so UTF-8 text passes.
    // With a signed char they would be negative and fail the 0x20 comparison. Tab, carriage return
    // and escape are all rejected.
    const auto u = static_cast<unsigned char>(c);
    // A fatal assertion in a helper leaves only the helper; the calling test is marked failed but
    // carries on.
    ASSERT_TRUE(u == '\n' || (u >= 0x20 && u != 0x7f)) << "control character " << int(u) << " in:\n" << text;
  }
}

class RunTest : public CliTest {};

TEST_F(RunTest, UsageMistakesAndHelp) {
  // No fake is served here, so Spec sets no connect-to address. A case added to this table must
  // therefore end before the program starts to scan.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // expected in stdout
    std::string err;  // expected in stderr
  } cases[] = {
      {{}, 2, "", "give at least one share link"},
      {{"--help"}, 0, "Usage: solvane-get", ""},
      {{"--help"}, 0, "\"*\" and \"?\" never match a \"/\"", ""},
      {{"--version"}, 0, "solvane-get 1.", ""},
      {{"--parallel", "9", kRoot}, 2, "", "--parallel must be a whole number from 1 to 8."},
      {{"--retries=11", kRoot}, 2, "", "--retries must be"},
      {{"--limit", "fast", kRoot}, 2, "", "--limit must be"},
      {{"--docs", "odt", kRoot}, 2, "", "--docs must be office or pdf."},
      {{"--frobnicate", kRoot}, 2, "", "unknown option --frobnicate."},
      {{"-o"}, 2, "", "-o needs a folder."},
      {{"--list=yes", kRoot}, 2, "", "--list takes no value."},
      {{"--no-sync=no", kRoot}, 2, "", "--no-sync takes no value."},
      {{"--help"}, 0, "--no-sync", ""},
      {{"https://example.com/folder"}, 2, "", "Not a Google Drive link: https://example.com/folder."},
      {{"just some words"}, 2, "", "Google Drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    // An empty expected string is found at position 0, so "" in the table means the stream isn't
    // checked, not that it must be empty.
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
}

TEST_F(RunTest, ListJsonIsTheScanResult) {
  Serve(shareScenario());
  Outcome o = Run({"--list", "--json", "-k", kKey, kRoot});
  ASSERT_EQ(o.code, 0) << o.err;
  auto got = ParseJSON(o.out);
  ASSERT_TRUE(got) << o.out;

  // The expected value is computed in this process with the same scan, engine and bridge calls, so
  // the comparison follows changes to the share without a hand-written JSON copy.
  Json want;
  {
    gdrive::ClientOptions opts;
    // The fake gives its redirections as one comma-separated string, the form the environment
    // variable takes; the client options want them as a list.
    opts.connectTo = Split(fake_->ConnectTo(), ",");
    opts.caFile = fake_->CaFile();
    auto client = gdrive::NewClient(kKey, opts);
    auto links = gdrive::ParseLinks(kRoot);
    // "office" has to agree with what the program uses when no --docs is given, as in the run
    // above; otherwise the exported documents could differ between the two results.
    auto scanned = client->Scan(Context::Background(), links.Links, "office", nullptr);
    ASSERT_TRUE(scanned) << scanned.error().message();
    auto result = std::make_shared<gdrive::ScanOutput>(std::move(*scanned));
    engine::Manager manager([](const engine::Event&) {});
    ASSERT_TRUE(manager.Load(result));
    want = app::ScanResult(*result, manager.Snapshot());
  }
  // Presence is asserted first, so that a key absent from both sides can't pass as equal in the
  // comparisons below.
  for (const char* key : {"title", "nodes", "usingAPI", "warnings", "tick"}) {
    ASSERT_TRUE(got->contains(key)) << key;
  }
  EXPECT_EQ((*got)["title"], want["title"]);
  EXPECT_EQ((*got)["nodes"], want["nodes"]);
  EXPECT_EQ((*got)["usingAPI"], true);
  EXPECT_EQ((*got)["warnings"], want["warnings"]);
  // Only the file counts of the tick are compared, not the whole object.
  EXPECT_EQ((*got)["tick"]["files"], want["tick"]["files"]);
  // The form is listed with its reason, a plain file without the key.
  const auto& nodes = (*got)["nodes"];
  auto row = [&](const std::string& path) {
    for (const auto& n : nodes)
      if (n["path"] == path) return n;
    return Json();
  };
  EXPECT_TRUE(row("Share/Survey").contains("na"));
  EXPECT_FALSE(row("Share/alpha.bin").contains("na"));
  EXPECT_EQ(row("Share/Sub")["f"], true);
}

TEST_F(RunTest, DownloadsEverythingByteForByte) {
  Serve(shareScenario());
  // With and without waiting for the disk: the same files, the same bytes.
  for (const char* sync : {"", "--no-sync"}) {
    SCOPED_TRACE(sync);
    // Each round has its own folder. In a shared one the second round would find the first round's
    // files and download nothing.
    const fs::path out = Out() / (*sync == 0 ? "synced" : "unsynced");
    std::vector<std::string> args{"-o", out.string(), "-k", kKey, kRoot};
    if (*sync != 0) args.insert(args.begin(), sync);
    Outcome o = Run(args);
    // Success is expected although the form can't be downloaded: an entry of that kind is reported
    // in the summary but doesn't change the exit code.
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(filesUnder(out),
              (std::vector<std::string>{"Share/Plan.docx", "Share/Sub/beta.bin", "Share/Sub/photo.jpg",
                                        "Share/alpha.bin", "Share/big.bin", "Share/notes.txt"}));
    const Scenario s = fake_->Snapshot();
    // The expected hashes come from the fake's own content. Plan.docx and photo.jpg are checked by
    // name only, in the list above.
    for (auto [id, path] : {std::pair{"filCliAlpha000001", "Share/alpha.bin"},
                            {"filCliBig00000001", "Share/big.bin"},
                            {"filCliBeta0000001", "Share/Sub/beta.bin"},
                            {"filCliNotes000001", "Share/notes.txt"}}) {
      EXPECT_EQ(sha256Hex(readFile(out / path)), fakegoogle::ContentSha256(*s.Find(id))) << path;
    }
    // The summary names what could not be had, with the reason.
    EXPECT_NE(o.out.find("Finished: 6 downloaded"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Not downloadable (1):\n  Share/Survey: "), std::string::npos) << o.out;
    expectNoControlCharacters(o.out);

    // A second run finds everything there.
    Outcome again = Run({"-o", out.string(), "-k", kKey, kRoot});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("0 downloaded, 6 already there"), std::string::npos) << again.out;
  }
}

// The download folder renamed, moved away or deleted while the job runs: the
// summary says where the files really are, never the old path.
TEST_F(RunTest, SummaryFollowsTheFolderMovedMidJob) {
  Scenario s = shareScenario();
  // Faults must be set before Serve, which takes the scenario by move.
  auto& big = *s.Find("filCliBig00000001");
  big.faults.stallAt = 1 << 20;  // held there a while, so the folder can be moved meanwhile
  big.faults.stallMs = 1500;
  Serve(std::move(s));

  struct Case {
    const char* name;
    bool throughLink;  // -o names a link to the folder
    std::function<void(const fs::path& dir, const fs::path& moved)> change;
    int code;
    const char* says;  // in stdout; %D is the folder given, %M where it went
  } cases[] = {
      {"unmoved, through a link", true, nullptr, 0, "Files are in %D\n"},
      {"renamed", false, [](const fs::path& d, const fs::path& m) { fs::rename(d, m); }, 0,
       "The download folder was moved while downloading (it was %D).\nFiles are in %M\n"},
      {"moved and another made in its place", false,
       [](const fs::path& d, const fs::path& m) {
         fs::rename(d, m);
         fs::create_directory(d);
       },
       0, "The download folder was moved while downloading (it was %D).\nFiles are in %M\n"},
      {"deleted", false,
       [](const fs::path& d, const fs::path&) {
         // Files may still be coming in while it goes.
         std::error_code ec;
         // Deletion can lose a race with a file being created, leaving the folder in place, so it
         // is repeated. The error code keeps a lost race from throwing, and the limit of 100 keeps
         // the test from looping forever.
         for (int i = 0; i < 100 && fs::exists(d); ++i) fs::remove_all(d, ec);
       },
       1, "The download folder %D was moved or deleted while downloading, and it can't be found.\n"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = Out() / std::to_string(k++);
    fs::create_directories(base / "real");
    fs::path dir = base / "real";
    if (c.throughLink) {
      // The target "real" is relative to the folder holding the link, so base/link leads to
      // base/real.
      fs::create_directory_symlink("real", base / "link");
      dir = base / "link";
    }
    const fs::path moved = base / "moved";
    Child child(Spec({"-o", dir.string(), "-k", kKey, "-j", "2", kRoot}));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(Child::WaitUntil([&] {
      std::error_code ec;
      // On failure file_size returns the largest possible value, which would pass the size test.
      // Checking ec afterwards keeps a file that doesn't exist yet from counting as ready.
      return fs::file_size(dir / "Share/big.bin.part", ec) >= (1 << 20) && !ec;
    })) << child.Out();
    if (c.change) c.change(dir, moved);
    EXPECT_EQ(child.Wait(), c.code) << child.Out() << child.Err();
    const std::string says = ReplaceAll(ReplaceAll(c.says, "%D", dir.string()), "%M", moved.string());
    EXPECT_NE(child.Out().find(says), std::string::npos) << child.Out();
    if (c.code == 0) {
      // Searches again from one character past the first match, so the sentence must appear
      // exactly once. The check above has already shown that it appears at all.
      EXPECT_EQ(child.Out().find("Files are in", child.Out().find("Files are in") + 1), std::string::npos);
      // When another folder was made in the old place, counting in the moved one proves that the
      // files followed the original folder and not its path.
      const fs::path there = c.change ? moved : dir;
      EXPECT_EQ(filesUnder(there).size(), 6U) << child.Out();
    } else {
      EXPECT_EQ(child.Out().find("Files are in"), std::string::npos) << child.Out();
    }
  }
}

TEST_F(RunTest, IncludeAndExcludeChooseFiles) {
  Serve(shareScenario());
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> files;
  } cases[] = {
      {{"--include", "*.bin"}, {"Share/Sub/beta.bin", "Share/alpha.bin", "Share/big.bin"}},
      {{"--include", "*.bin", "--exclude", "Sub"}, {"Share/alpha.bin", "Share/big.bin"}},
      {{"--exclude", "Share/Sub/*", "--exclude", "big.bin", "--exclude", "Plan*"},
       {"Share/alpha.bin", "Share/notes.txt"}},
      {{"--include", "Share/Sub"}, {"Share/Sub/beta.bin", "Share/Sub/photo.jpg"}},
      // "*" stays within its folder; "**" goes down any number of them.
      {{"--include", "Share/*.bin"}, {"Share/alpha.bin", "Share/big.bin"}},
      {{"--include", "Share/**/*.bin"}, {"Share/Sub/beta.bin", "Share/alpha.bin", "Share/big.bin"}},
      {{"--include", "**/Sub/*"}, {"Share/Sub/beta.bin", "Share/Sub/photo.jpg"}},
      {{"--include", "*.mp4"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.flags, " "));
    // A fresh folder for each case, because files left by an earlier filter would be counted in
    // the exact comparison below.
    const fs::path out = sandbox_.root() / ("out" + std::to_string(n++));
    std::vector<std::string> args{"-o", out.string(), "-k", kKey, kRoot};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(filesUnder(out), c.files);
    if (c.files.empty()) {
      EXPECT_NE(o.out.find("Nothing to download"), std::string::npos) << o.out;
    }
  }
}

TEST_F(RunTest, FailedFileIsNamedAndExitsOne) {
  Scenario s = shareScenario();
  s.Find("filCliBeta0000001")->faults.notDownloadable = true;
  s.Find("filCliBeta0000001")->faults.failOn = {"all"};
  Serve(std::move(s));
  // No retries, so the failure is final at once.
  Outcome o = Run({"-o", Out().string(), "-k", kKey, "--retries", "0", kRoot});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  // Announced as it happens, and again in the summary.
  EXPECT_NE(o.out.find("failed: Share/Sub/beta.bin: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Failed (1):\n  Share/Sub/beta.bin: "), std::string::npos) << o.out;
  // One failed file doesn't stop the others: alpha.bin is still delivered even though the run
  // exits with 1.
  EXPECT_TRUE(fs::exists(Out() / "Share/alpha.bin"));
}

TEST_F(RunTest, ChecksumsAreCheckedUnlessNoVerify) {
  // Drive lists a checksum the served bytes don't have.
  Scenario s = shareScenario();
  // Only the listed checksum changes; the served bytes stay as they were, so the mismatch can come
  // from nothing but the comparison.
  s.Find("filCliBeta0000001")->md5 = "0123456789abcdef0123456789abcdef";
  Serve(std::move(s));
  Outcome checked = Run({"-o", Out().string(), "-k", kKey, "--retries", "0", kRoot});
  EXPECT_EQ(checked.code, 1) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("didn't match Google's checksum"), std::string::npos) << checked.out;
  // A file that fails the check must not appear under its final name, where it would look like a
  // finished download.
  EXPECT_FALSE(fs::exists(Out() / "Share/Sub/beta.bin"));

  // Runs into the same folder, so beta.bin is the file still missing, and only the check that is
  // now switched off stood in its way.
  Outcome unchecked = Run({"-o", Out().string(), "-k", kKey, "--no-verify", kRoot});
  EXPECT_EQ(unchecked.code, 0) << unchecked.out << unchecked.err;
  EXPECT_TRUE(fs::exists(Out() / "Share/Sub/beta.bin"));
}

TEST_F(RunTest, ScanFailuresSayWhyOnStderr) {
  Scenario s = shareScenario();
  s.AddFolder("", "fldCliPrivate00001", "Private").shared = false;
  Serve(std::move(s));

  // Runs without a key: none is passed, and Spec removes SOLVANE_API_KEY from the inherited
  // environment.
  Outcome unshared = Run({"-o", Out().string(), "fldCliPrivate00001"});
  EXPECT_EQ(unshared.code, 3);
  EXPECT_NE(unshared.err.find("solvane-get: "), std::string::npos);
  // A refusal by the server must not be reported as a connection problem, the sentence
  // NoNetworkIsAConnectionSentence expects.
  EXPECT_EQ(unshared.err.find("Couldn't reach Google Drive"), std::string::npos) << unshared.err;
  EXPECT_TRUE(unshared.out.empty()) << unshared.out;

  Outcome missing = Run({"-o", Out().string(), "-k", kKey, "fldCliNowhere00001"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_NE(missing.err.find("solvane-get: "), std::string::npos) << missing.err;

  // A key Google refuses: said on stderr, and the public pages take over.
  Outcome badKey = Run({"-o", Out().string(), "-k", "AIzaNotAKeyAtAll", "--include", "alpha.bin", kRoot});
  EXPECT_EQ(badKey.code, 0) << badKey.err;
  EXPECT_NE(badKey.err.find("warning: Your API key isn't valid."), std::string::npos) << badKey.err;
  EXPECT_TRUE(fs::exists(Out() / "Share/alpha.bin"));
}

TEST_F(RunTest, NoNetworkIsAConnectionSentence) {
  // A loopback port where nothing listens.
  int closedPort = 0;
  {
    // The fake is started just to obtain a port number, then stopped so that connections to it are
    // refused.
    Serve(shareScenario());
    closedPort = fake_->Port();
    fake_->Stop();
    // With the pointer cleared, Spec no longer adds the fake's settings and TearDown has nothing
    // left to stop.
    fake_.reset();
  }
  Child::Spec spec = Spec({"-o", Out().string(), kRoot});
  std::string connectTo;
  for (const char* host : {"drive.google.com", "docs.google.com", "drive.usercontent.google.com",
                           "www.googleapis.com", "accounts.google.com"}) {
    connectTo += (connectTo.empty() ? "" : ",") + fmt::format("{}:443:127.0.0.1:{}", host, closedPort);
  }
  spec.env["SOLVANE_CONNECT_TO"] = connectTo;
  Child child(spec);
  EXPECT_EQ(child.Wait(), 3);
  EXPECT_NE(
      child.Err().find("solvane-get: Couldn't reach Google Drive. Check your internet connection and try "
                       "again."),
      std::string::npos)
      << child.Err();
}

TEST_F(RunTest, InterruptedRunContinuesToIdenticalFiles) {
  Scenario s = shareScenario();
  auto& big = *s.Find("filCliBig00000001");
  big.faults.stallAt = 1 << 20;  // the first download of it stops here until the server ends
  // Only one download is stalled, so the second run can fetch the rest of the file.
  big.faults.stallTimes = 1;
  Serve(std::move(s));

  const fs::path part = Out() / "Share/big.bin.part";
  {
    Child child(Spec({"-o", Out().string(), "-k", kKey, kRoot}));
    ASSERT_TRUE(Child::WaitUntil([&] {
      std::error_code ec;
      return fs::file_size(part, ec) >= (1 << 20) && !ec;
    })) << child.Out();
    child.Signal(SIGINT);
    // 130 is 128 + 2, the number of SIGINT. Wait would report the same value for a child killed
    // outright by the signal, so the "Stopped: " text below is what shows that the program handled
    // it and ended in order.
    EXPECT_EQ(child.Wait(20s), 130) << child.Err();
    EXPECT_NE(child.Out().find("Stopped: "), std::string::npos) << child.Out();
    EXPECT_NE(child.Out().find("run the same command again"), std::string::npos);
  }
  // The partial file must survive the interrupt, as the next run continues from it, while the
  // final name stays unused until the file is whole.
  EXPECT_TRUE(fs::exists(part));
  EXPECT_FALSE(fs::exists(Out() / "Share/big.bin"));

  // Marks where the first run's requests end in the log, so that the search below looks only at
  // the second run.
  const size_t firstRun = fake_->Log().size();
  Outcome o = Run({"-o", Out().string(), "-k", kKey, kRoot});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_FALSE(fs::exists(part));
  const Scenario now = fake_->Snapshot();
  EXPECT_EQ(sha256Hex(readFile(Out() / "Share/big.bin")),
            fakegoogle::ContentSha256(*now.Find("filCliBig00000001")));
  // It went on from the partial file instead of starting over.
  bool ranged = false;
  const auto log = fake_->Log();
  for (size_t i = firstRun; i < log.size(); ++i) {
    const auto& r = log[i];
    // "bytes=0-" asks for the whole file and doesn't count as resuming. The count test has to come
    // before at(), which throws when the header is absent.
    if (r.target.find("filCliBig00000001") != std::string::npos && r.headers.count("range") != 0 &&
        r.headers.at("range") != "bytes=0-")
      ranged = true;
  }
  EXPECT_TRUE(ranged);
}

// A Ctrl+C after the scan, before the download has started, keeps it from
// starting. The run is held there by its first write to standard error (the
// warning about the key) until the signal has been taken.
TEST_F(RunTest, InterruptBetweenScanAndDownloadStopsTheRun) {
  Serve(shareScenario());
  // The refused key is there to provoke the warning, the write to standard error at which the
  // child gets held.
  Child::Spec spec = Spec({"-o", Out().string(), "-k", "AIzaNotAKeyAtAll", kRoot});
  spec.holdStderr = true;
  Child child(spec);
  // Waits until a thread of the child is really inside that write. A signal sent earlier could
  // arrive during the scan and test a different path.
  ASSERT_TRUE(Child::WaitUntil([&] { return child.WritingStderr(); }));
  child.Signal(SIGINT);
  // Standard error may be released only once the signal is no longer pending. Released sooner, the
  // child could get on to the download before it noticed the interrupt.
  ASSERT_TRUE(Child::WaitUntil([&] { return !child.SignalPending(SIGINT); }));
  child.ReleaseStderr();
  EXPECT_EQ(child.Wait(), 130) << child.Out();
  // Standard error begins with the filler that blocked the pipe, so the warning is searched for
  // and not compared with the whole text.
  EXPECT_NE(child.Err().find("warning: Your API key isn't valid."), std::string::npos);
  EXPECT_NE(child.Out().find("Stopped: 0 of "), std::string::npos) << child.Out();
  EXPECT_EQ(filesUnder(Out()), std::vector<std::string>{});
}

// Stopped with --json, the last line says so, with the counts at that point.
TEST_F(RunTest, JsonEndsWithInterruptedWhenStopped) {
  Scenario s = shareScenario();
  s.Find("filCliBig00000001")->faults.stallAt = 1 << 20;
  s.Find("filCliBig00000001")->faults.stallTimes = 1;
  Serve(std::move(s));
  const fs::path part = Out() / "Share/big.bin.part";
  Child child(Spec({"--json", "-o", Out().string(), "-k", kKey, kRoot}));
  ASSERT_TRUE(Child::WaitUntil([&] {
    std::error_code ec;
    return fs::file_size(part, ec) >= (1 << 20) && !ec;
  }));
  child.Signal(SIGINT);
  ASSERT_EQ(child.Wait(20s), 130) << child.Err();
  // Wait has joined the reader thread, so the output is complete. Trimming removes the final line
  // end, which would otherwise leave an empty last piece that isn't JSON.
  auto lines = Split(TrimSpace(child.Out()), "\n");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) ASSERT_TRUE(ParseJSON(line)) << line;
  auto last = ParseJSON(lines.back());
  EXPECT_EQ((*last)["event"], "interrupted") << lines.back();
  // The stalled file can't have finished, so fewer files must be done than the total.
  EXPECT_LT((*last)["files"]["done"].get<int>(), (*last)["files"]["total"].get<int>()) << lines.back();
  // The quotes are part of the search, so it matches the JSON value and not the word inside some
  // longer text.
  EXPECT_EQ(child.Out().find("\"finished\""), std::string::npos);
}

TEST_F(RunTest, JsonLinesWhileDownloading) {
  Serve(shareScenario());
  Outcome o = Run({"--json", "-o", Out().string(), "-k", kKey, kRoot});
  ASSERT_EQ(o.code, 0) << o.err;
  auto lines = Split(TrimSpace(o.out), "\n");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    auto j = ParseJSON(line);
    ASSERT_TRUE(j) << line;
    // Each line must be one of these two events, so a warning or a plain summary line slipping
    // into standard output fails the test.
    ASSERT_TRUE((*j)["event"] == "tick" || (*j)["event"] == "finished") << line;
    if ((*j)["event"] == "tick") {
      EXPECT_TRUE(j->contains("state") && j->contains("files")) << line;
    }
  }
  auto last = ParseJSON(lines.back());
  EXPECT_EQ((*last)["event"], "finished");
  // The share's six downloadable files; the form is counted separately under "na".
  EXPECT_EQ((*last)["files"]["done"], 6);
  EXPECT_EQ((*last)["files"]["na"], 1);
}

TEST_F(RunTest, OutsideNamesCannotSteerTheTerminal) {
  Scenario s = shareScenario();
  // The name carries two terminal sequences: one sets the window title to "owned" and ends with a
  // bell character, the other clears the screen. Printed raw, they would act on the user's
  // terminal.
  auto& evil = s.AddFile(kRoot, "filCliEvil0000001", "evil\x1b]0;owned\x07\x1b[2J.txt", 0);
  evil.text = "x";
  Serve(std::move(s));
  Outcome list = Run({"--list", "-k", kKey, kRoot});
  EXPECT_EQ(list.code, 0) << list.err;
  expectNoControlCharacters(list.out);
  // The readable part of the name has to survive, so dropping the whole entry wouldn't pass.
  EXPECT_NE(list.out.find("evil"), std::string::npos);
  // The download path prints names in other places than the listing, so it is checked too, limited
  // to this one file.
  Outcome run = Run({"-o", Out().string(), "-k", kKey, "--include", "evil*", kRoot});
  EXPECT_EQ(run.code, 0) << run.err;
  expectNoControlCharacters(run.out);
}

}  // namespace
}  // namespace solvane::cli::testing
