// Update offers: the signing text, Verify's refusals, the installer download
// against the fake service, fileMatches and starting a program detached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cloud/detached.h"
#include "cloud/update.h"
#include "fake-service/fake_service.h"
#include "platform/environment.h"
#include "support/sandbox.h"

namespace solvane::cloud {
namespace {

using fakes::FakeService;
using fakes::Reply;
using fakes::Route;
using testing::Sandbox;
using namespace std::chrono_literals;

// Follows an update offer from its signing text to the running installer. Verify judges the
// signature and the fields, Download makes that check before it sends a request and then compares
// the file with the offer, and startDetached can compare it once more before starting it. The fake
// service hands out offers that are already valid. Most refusal tests change one thing in such an
// offer, and sign it again when the change has to get past the signature check.
std::string Content(size_t n) {
  std::string s(n, '\0');
  // 7i alone repeats every 256 bytes; the i / 251 part shifts the pattern as it goes on. Byte 0 is
  // 0, while byte 256 is (1792 + 1) & 0xff = 1, so blocks that were swapped or repeated change the
  // content.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold; hence the detour
  // through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SigningText, Forms) {
  Update u;
  u.Version = "1.4.0";
  // Mixed case on purpose: the hash goes into the text exactly as written.
  u.SHA256 = "ABCdef";
  u.Size = 1234;
  u.URL = "https://service.test/files/x.exe";
  // Appears in neither form, so notes can be edited without a new signature.
  u.Notes = "not signed";
  u.ExpiresAt = "2027-01-01T00:00:00Z";
  // Five values joined by newlines, with none at the end. The second form changes the first line
  // and adds the mandatory flag and the expiry.
  EXPECT_EQ(SigningText(u, Update::Form::kV1),
            "solvane-update-v1\n1.4.0\nABCdef\n1234\nhttps://service.test/files/x.exe");
  EXPECT_EQ(SigningText(u, Update::Form::kV2),
            "solvane-update-v2\n1.4.0\nABCdef\n1234\nhttps://service.test/files/"
            "x.exe\nfalse\n2027-01-01T00:00:00Z");
  // Building the text doesn't judge the values: a negative size is simply written out, and
  // refusing it is left to Verify.
  u.Size = -5;
  u.Mandatory = true;
  EXPECT_EQ(SigningText(u, Update::Form::kV1),
            "solvane-update-v1\n1.4.0\nABCdef\n-5\nhttps://service.test/files/x.exe");
  EXPECT_EQ(
      SigningText(u, Update::Form::kV2),
      "solvane-update-v2\n1.4.0\nABCdef\n-5\nhttps://service.test/files/x.exe\ntrue\n2027-01-01T00:00:00Z");
}

TEST(CompareVersions, AsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    // nullopt means that one side isn't a version, which must stay distinct from 0 for two equal
    // ones.
    std::optional<int> want;
  };
  // Compared as text, 1.10.0 would come before 1.9.2 because '1' sorts before '9'; as numbers, 10
  // is more than 9. The suffix only says that a version is a pre-release, so rc1 and rc2 of 1.4.0
  // compare as equal.
  const Case cases[] = {
      {"1.10.0", "1.9.2", 1},
      {"1.9.2", "1.10.0", -1},
      {"2.0.0", "1.99.99", 1},
      {"1.3.0", "1.3.0", 0},
      {"1.3.10", "1.3.9", 1},
      {"01.3.0", "1.3.0", 0},          // the same numbers
      {"1.4.0", "1.4.0-rc1", 1},       // a release is newer than its pre-release
      {"1.4.0-dev", "1.4.0", -1},      //
      {"1.4.0-rc1", "1.4.0-rc2", 0},   // two pre-releases of one version: the same
      {"1.4.0-rc1", "1.3.9", 1},       //
      {"1.4", "1.3.0", std::nullopt},  // malformed on either side
      {"1.3.0", "1.4", std::nullopt},
      {"1.3.0", "", std::nullopt},
      {"1.3.0.1", "1.3.0", std::nullopt},
      {"1.30000.0", "1.3.0", std::nullopt},
      {"v1.3.0", "1.3.0", std::nullopt},
      {"1.3.0-", "1.3.0", std::nullopt},
      {"1.3.0+build", "1.3.0", std::nullopt},
      {" 1.3.0", "1.3.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

class UpdateTest : public testing::SandboxTest {
 protected:
  // Replaces the built-in key and version, so the fake's offers verify and 1.4.0 counts as newer
  // than the running 1.3.0.
  Update::DownloadOptions Options() const { return {fake_.Service(), fake_.publicKey(), "1.3.0"}; }
  std::filesystem::path Folder() { return sandbox().cache() / "SolvaneDownloader" / "updates"; }
  std::vector<std::string> FolderFiles() {
    std::vector<std::string> out;
    // directory_iterator throws for a folder that doesn't exist; a refused download may not have
    // made one.
    if (!std::filesystem::exists(Folder())) return out;
    for (const auto& e : std::filesystem::directory_iterator(Folder())) out.push_back(e.path().filename());
    return out;
  }

  FakeService fake_;
};

struct RefusalCase {
  const char* name;
  // A change without Sign leaves the signature stale. With Sign the offer is properly signed
  // again, and a later check has to find the problem.
  std::function<void(Update&, FakeService&)> change;  // applied to a valid offer
  // Just the reason; the test puts the common beginning of the message in front.
  std::string want;                                   // "" for accepted
};

class VerifyTest : public UpdateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(VerifyTest, Decides) {
  Update u = fake_.Offer("1.4.0", Content(1000));
  GetParam().change(u, fake_);
  const auto st = u.Verify({fake_.publicKey(), "1.3.0", {}});
  if (GetParam().want.empty()) {
    EXPECT_TRUE(st) << st.error().message();
    return;
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kUpdateRejected));
  EXPECT_EQ(st.error().message(), "the update failed its security check: " + GetParam().want);
}

// Of the offers that are refused, those changed without a new signature end in "bad signature",
// and those signed again reach the check for the field that was changed.
INSTANTIATE_TEST_SUITE_P(
    Update, VerifyTest,
    ::testing::Values(
        RefusalCase{"Valid", [](Update&, FakeService&) {}, ""},
        RefusalCase{"UnsignedFieldsMayChange",
                    [](Update& u, FakeService&) {
                      // Neither field is part of the signing text, so the old signature still
                      // fits.
                      u.Notes = "other";
                      u.PublishedAt = "later";
                    },
                    ""},
        RefusalCase{"TamperedMandatory", [](Update& u, FakeService&) { u.Mandatory = true; }, "bad signature"},
        RefusalCase{"TamperedExpiry", [](Update& u, FakeService&) { u.ExpiresAt = "2999-01-01T00:00:00Z"; },
                    "bad signature"},
        RefusalCase{"Expired",
                    [](Update& u, FakeService& f) {
                      // Signed again, since otherwise the changed date would be reported as a bad
                      // signature instead of an expired offer.
                      u.ExpiresAt = "2020-01-01T00:00:00Z";
                      f.Sign(u);
                    },
                    "the offer expired at 2020-01-01T00:00:00Z"},
        RefusalCase{"NoExpiry",
                    [](Update& u, FakeService& f) {
                      u.ExpiresAt.clear();
                      f.Sign(u);
                    },
                    "incomplete offer"},
        RefusalCase{"ExpiryNotATime",
                    [](Update& u, FakeService& f) {
                      u.ExpiresAt = "next year";
                      f.Sign(u);
                    },
                    "incomplete offer"},
        RefusalCase{"OldFormWithoutExpiry",
                    [](Update& u, FakeService& f) {
                      u.ExpiresAt.clear();
                      // The kV1 text has no expiry, so an offer signed that way is accepted
                      // without one. Signed in the default form, as in NoExpiry, the same offer is
                      // incomplete.
                      f.Sign(u, Update::Form::kV1);
                    },
                    ""},
        RefusalCase{"OldFormSameVersion",
                    [](Update& u, FakeService& f) {
                      // The old form is no way round the version check: an equal version is
                      // refused there too.
                      u.Version = "1.3.0";
                      f.Sign(u, Update::Form::kV1);
                    },
                    "version 1.3.0 isn't newer than this copy (1.3.0)"},
        RefusalCase{"OlderVersion",
                    [](Update& u, FakeService& f) {
                      u.Version = "1.2.9";
                      f.Sign(u);
                    },
                    "version 1.2.9 isn't newer than this copy (1.3.0)"},
        RefusalCase{"NewerByNumberNotByText",
                    [](Update& u, FakeService& f) {
                      // As text, 1.10.0 sorts before 1.3.0 and would be refused as older.
                      u.Version = "1.10.0";
                      f.Sign(u);
                    },
                    ""},
        RefusalCase{"TamperedVersion", [](Update& u, FakeService&) { u.Version = "1.4.1"; }, "bad signature"},
        RefusalCase{"TamperedSize", [](Update& u, FakeService&) { u.Size += 1; }, "bad signature"},
        RefusalCase{"TamperedHash",
                    [](Update& u, FakeService&) { u.SHA256[0] = u.SHA256[0] == 'a' ? 'b' : 'a'; },
                    "bad signature"},
        RefusalCase{"HashCaseChanged", [](Update& u, FakeService&) { u.SHA256 = Upper(u.SHA256); },
                    "bad signature"},
        RefusalCase{"TamperedURL", [](Update& u, FakeService&) { u.URL += "?x"; }, "bad signature"},
        RefusalCase{"SignatureNotBase64", [](Update& u, FakeService&) { u.Signature = "!!!"; },
                    "bad signature"},
        RefusalCase{"SignatureUnpadded",
                    [](Update& u, FakeService&) {
                      while (!u.Signature.empty() && u.Signature.back() == '=') u.Signature.pop_back();
                    },
                    "bad signature"},
        RefusalCase{"SignatureTooShort", [](Update& u, FakeService&) { u.Signature = "AAAA"; },
                    "bad signature"},
        RefusalCase{"SignatureEmpty", [](Update& u, FakeService&) { u.Signature.clear(); }, "bad signature"},
        RefusalCase{"TwoPartVersion",
                    [](Update& u, FakeService& f) {
                      // Correctly signed, so it is the form of the version that fails: three parts
                      // are required.
                      u.Version = "1.4";
                      f.Sign(u);
                    },
                    "incomplete offer"},
        RefusalCase{"FiveDigitPart",
                    [](Update& u, FakeService& f) {
                      u.Version = "1.40000.0";
                      f.Sign(u);
                    },
                    "incomplete offer"},
        RefusalCase{"VersionWithNewline",
                    [](Update& u, FakeService& f) {
                      // Newlines separate the fields of the signing text. A version that contained
                      // one could make two different offers read the same once joined.
                      u.Version = "1.4.0\n";
                      f.Sign(u);
                    },
                    "incomplete offer"},
        RefusalCase{"SizeZero",
                    [](Update& u, FakeService& f) {
                      u.Size = 0;
                      f.Sign(u);
                    },
                    "incomplete offer"},
        RefusalCase{"SizeNegative",
                    [](Update& u, FakeService& f) {
                      u.Size = -1;
                      f.Sign(u);
                    },
                    "incomplete offer"},
        RefusalCase{"Hash63",
                    [](Update& u, FakeService& f) {
                      // A SHA-256 in hex has 64 digits; this leaves 63.
                      u.SHA256.pop_back();
                      f.Sign(u);
                    },
                    "incomplete offer"},
        RefusalCase{"PlainHttp",
                    [](Update& u, FakeService& f) {
                      u.URL = "http://service.test/files/x.exe";
                      f.Sign(u);
                    },
                    "download link isn't https"},
        RefusalCase{"SchemeInCapitals",
                    [](Update& u, FakeService& f) {
                      // The scheme is compared exactly, in lower case, although URLs in general
                      // allow capitals there.
                      u.URL = "HTTPS://service.test/files/x.exe";
                      f.Sign(u);
                    },
                    "download link isn't https"},
        RefusalCase{"NotAURL",
                    [](Update& u, FakeService& f) {
                      u.URL = "https://exa mple.com/x";
                      f.Sign(u);
                    },
                    "download link isn't https"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(UpdateTest, NoUsableKeyRefusesEverything) {
  const Update u = fake_.Offer("1.4.0", Content(10));
  // An empty key, one that isn't base64, one of three bytes, and the right key with its first four
  // characters, or three bytes, cut off. A key of the wrong length is treated like having none.
  for (const std::string& key :
       {std::string(), std::string("not base64!"), std::string("AAAA"), fake_.publicKey().substr(4)}) {
    const auto st = u.Verify({key, "1.3.0", {}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the update failed its security check: no update key in this build");
  }
  // The key built in (none in test builds, the maker's otherwise) never
  // accepts the fake's signature.
  const auto builtIn = u.Verify();
  ASSERT_FALSE(builtIn);
  EXPECT_TRUE(builtIn.error().Is(kUpdateRejected));
}

TEST_F(UpdateTest, DownloadsVerifiesAndReportsProgress) {
  // 786449 bytes: 17 more than three blocks of 256 KiB, so a short last piece has to arrive and be
  // hashed as well.
  const std::string content = Content(3 * 256 * 1024 + 17);
  const Update u = fake_.Offer("1.4.0", content);
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto path = u.Download(
      Context::Background(), Folder(), [&](int64_t d, int64_t t) { calls.emplace_back(d, t); }, Options());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, Folder() / "SolvaneDownloader-Setup-1.4.0.exe");
  EXPECT_EQ(Sandbox::ReadFile(*path), content);
  // The folder holds the installer under its final name and nothing else; the partial file is
  // gone.
  EXPECT_EQ(FolderFiles(), std::vector<std::string>{"SolvaneDownloader-Setup-1.4.0.exe"});
  ASSERT_GE(calls.size(), 2u);  // the first chunk and the end
  // The last report says that the full size has been received, so a progress display ends at 100%.
  EXPECT_EQ(calls.back(), std::make_pair(u.Size, u.Size));
  EXPECT_EQ(calls.front().second, u.Size);
  EXPECT_GT(calls.front().first, 0);
  const auto reqs = fake_.Requests(Route::kFile);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("x-app-key"), "");  // no extra headers
}

TEST_F(UpdateTest, UpperCaseHashMatches) {
  Update u = fake_.Offer("1.4.0", Content(5000));
  u.SHA256 = Upper(u.SHA256);
  // Needed because the signature covers the hash as written; HashCaseChanged above is refused
  // without it. Only the comparison with the file ignores case.
  fake_.Sign(u);
  auto path = u.Download(Context::Background(), Folder(), nullptr, Options());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(fileMatches(*path, u));
}

TEST_F(UpdateTest, MatchingInstallerIsReusedWithoutDownloading) {
  const std::string content = Content(4096);
  const Update u = fake_.Offer("1.4.0", content);
  // Put in place before the call, under the name Download would use itself.
  Sandbox::WriteFile(Folder() / "SolvaneDownloader-Setup-1.4.0.exe", content);
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto path = u.Download(
      Context::Background(), Folder(), [&](int64_t d, int64_t t) { calls.emplace_back(d, t); }, Options());
  ASSERT_TRUE(path);
  EXPECT_EQ(fake_.Count(Route::kFile), 0u);
  // With nothing to fetch there is still one report, already complete, so a caller waiting for the
  // end gets it.
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{4096, 4096}}));
}

TEST_F(UpdateTest, StaleInstallerIsReplaced) {
  const std::string content = Content(4096);
  const Update u = fake_.Offer("1.4.0", content);
  // 4095 matching bytes and a different last one give the announced size of 4096, so the hash
  // alone can tell that this file is stale.
  Sandbox::WriteFile(Folder() / "SolvaneDownloader-Setup-1.4.0.exe", Content(4095) + "x");
  auto path = u.Download(Context::Background(), Folder(), nullptr, Options());
  ASSERT_TRUE(path);
  EXPECT_EQ(fake_.Count(Route::kFile), 1u);
  EXPECT_EQ(Sandbox::ReadFile(*path), content);
}

struct FailureCase {
  const char* name;
  std::function<void(Update&, FakeService&)> setup;  // on a valid offer of 300000 bytes
  std::string want;
  // Separates a failed security check from a plain download failure such as an HTTP status.
  bool rejected;
};

class DownloadFailureTest : public UpdateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, LeavesNothingBehind) {
  Update u = fake_.Offer("1.4.0", Content(300000));
  GetParam().setup(u, fake_);
  auto path = u.Download(Context::Background(), Folder(), nullptr, Options());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), GetParam().want);
  EXPECT_EQ(path.error().Is(kUpdateRejected), GetParam().rejected);
  // A PathError would blame the local folder; these failures come from the offer or from what the
  // server sent.
  EXPECT_EQ(path.error().As<PathError>(), nullptr);
  // Covers the partial file as well as the finished one.
  EXPECT_TRUE(FolderFiles().empty());
}

// ServeFile swaps the bytes while the signed offer still announces 300000. One byte too many has
// its own message about the size; one too few, or one altered, is found when the file is compared
// with the offer.
INSTANTIATE_TEST_SUITE_P(
    Update, DownloadFailureTest,
    ::testing::Values(
        FailureCase{"OneByteMore",
                    [](Update& u, FakeService& f) { f.ServeFile(installerName(u.Version), Content(300001)); },
                    "the update failed its security check: file is larger than announced", true},
        FailureCase{"Shorter",
                    [](Update& u, FakeService& f) { f.ServeFile(installerName(u.Version), Content(299999)); },
                    "the update failed its security check: file doesn't match", true},
        FailureCase{"OtherBytes",
                    [](Update& u, FakeService& f) {
                      std::string c = Content(300000);
                      // Flips one bit in the middle, so the length stays right and only the hash
                      // differs.
                      c[150000] ^= 1;
                      f.ServeFile(installerName(u.Version), c);
                    },
                    "the update failed its security check: file doesn't match", true},
        FailureCase{"NotFound",
                    [](Update&, FakeService& f) {
                      f.Script(Route::kFile, {Reply{404, "gone", "text/plain", {}, {}}});
                    },
                    "download failed (HTTP 404)", false},
        FailureCase{
            "ServerError",
            [](Update&, FakeService& f) { f.Script(Route::kFile, {FakeService::LongHtmlPage(500, 5000)}); },
            "download failed (HTTP 500)", false},
        FailureCase{"RefusedOfferDownloadsNothing",
                    [](Update& u, FakeService&) { u.Size = 299999; },  // no longer the signed size
                    "the update failed its security check: bad signature", true}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(UpdateTest, RefusedOfferSendsNoRequest) {
  Update u = fake_.Offer("1.4.0", Content(10));
  // Not signed again, so Verify refuses the offer inside Download before the service is contacted.
  u.URL = "https://service.test/files/other.exe";
  ASSERT_FALSE(u.Download(Context::Background(), Folder(), nullptr, Options()));
  EXPECT_EQ(fake_.Count(Route::kFile), 0u);
  EXPECT_FALSE(std::filesystem::exists(Folder() / "SolvaneDownloader-Setup-1.4.0.exe"));
}

TEST_F(UpdateTest, CancelledMidBodyLeavesNoPartialFile) {
  // 64 MiB, large enough that the body should still be on its way when the first progress report
  // cancels it.
  const Update u = fake_.Offer("1.4.0", Content(64 * 1024 * 1024));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> cancelled{false};
  auto path = u.Download(
      ctx, Folder(),
      [&, c = cancel](int64_t, int64_t) {
        // Progress may be reported again before the transfer stops; exchange returns false the
        // first time only, so cancel is called once.
        if (!cancelled.exchange(true)) c();
      },
      Options());
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Is(kCanceled)) << path.error().message();
  EXPECT_TRUE(FolderFiles().empty());
}

TEST_F(UpdateTest, FolderThatCantBeMadeIsAPathError) {
  // A regular file where a parent folder is needed makes creating the folder fail, even for root.
  Sandbox::WriteFile(sandbox().root() / "blocker", "a file, not a folder");
  const Update u = fake_.Offer("1.4.0", Content(10));
  auto path = u.Download(Context::Background(), sandbox().root() / "blocker" / "updates", nullptr, Options());
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().As<PathError>(), nullptr);
  EXPECT_FALSE(path.error().Is(kUpdateRejected));
}

TEST_F(UpdateTest, UnwritableFolderIsAPathError) {
  // Root isn't held back by permission bits, so the download would succeed and the test would mean
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::filesystem::create_directories(Folder());
  // The folder can be listed and entered but not written to, so it is opening the new file that
  // fails, as the "open" below confirms.
  std::filesystem::permissions(Folder(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const Update u = fake_.Offer("1.4.0", Content(10));
  auto path = u.Download(Context::Background(), Folder(), nullptr, Options());
  // Given back before the assertions, which may leave the test early; the sandbox could otherwise
  // not be emptied.
  std::filesystem::permissions(Folder(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(path);
  ASSERT_NE(path.error().As<PathError>(), nullptr);
  EXPECT_EQ(path.error().As<PathError>()->op, "open");
}

TEST(FileMatches, Table) {
  Sandbox sb;
  const auto file = sb.root() / "setup.exe";
  Sandbox::WriteFile(file, "abc");
  // The well-known SHA-256 of the three bytes "abc".
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char* name;
    std::filesystem::path path;
    int64_t size;
    std::string sha;
    bool want;
  } cases[] = {
      {"Match", file, 3, abc, true},
      {"UpperCaseHash", file, 3, Upper(abc), true},
      {"OtherSize", file, 4, abc, false},
      {"OtherHash", file, 3, std::string(64, 'a'), false},
      {"ShortHash", file, 3, abc.substr(1), false},
      {"Missing", sb.root() / "missing.exe", 3, abc, false},
      {"Folder", sb.root(), 3, abc, false},
  };
  for (const auto& c : cases) {
    Update u;
    u.Size = c.size;
    u.SHA256 = c.sha;
    EXPECT_EQ(fileMatches(c.path, u), c.want) << c.name;
  }
}

TEST(UpdatesDir, UnderTheUserCacheFolder) {
  Sandbox sb;
  EXPECT_EQ(updatesDir(), sb.cache() / "SolvaneDownloader" / "updates");
  // Without one, a folder of this user's own in the shared temporary folder.
  EXPECT_EQ(updatesDirIn(std::nullopt, "/tmp", 1000), "/tmp/SolvaneDownloader-1000/updates");
  // With a cache folder the temporary folder and the user id play no part; the id is needed only
  // where several users share one parent.
  EXPECT_EQ(updatesDirIn(std::filesystem::path("/c"), "/tmp", 1000), "/c/SolvaneDownloader/updates");
}

// Things another user could plant under the installer's names. None is
// opened or written through; each ends up replaced by the verified file.
TEST_F(UpdateTest, PlantedLinksAndFifosAreNeverFollowed) {
  const std::string content = Content(5000);
  const Update u = fake_.Offer("1.4.0", content);
  const auto installer = Folder() / installerName(u.Version);
  auto part = installer;
  // += appends to the file name itself, giving "SolvaneDownloader-Setup-1.4.0.exe.part"; /= would
  // start a new path component.
  part += ".part";
  const auto victim = sandbox().root() / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"partial file is a link", [&] { std::filesystem::create_symlink(victim, part); }},
      {"partial file is a FIFO", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
      // Even one to the right bytes: a link is not the installer we checked.
      {"installer is a link to a matching file", [&] { std::filesystem::create_symlink(victim, installer); }},
      {"installer is a FIFO", [&] { ASSERT_EQ(::mkfifo(installer.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Folder());
    std::filesystem::create_directories(Folder());
    // Holds exactly the bytes of the offer, so size and hash give no reason to refuse the planted
    // installer link. It has to be turned down for being a link.
    Sandbox::WriteFile(victim, content);
    c.plant();
    // Each case must add exactly one request, which shows that the planted installer wasn't taken
    // as already downloaded.
    const size_t before = fake_.Count(Route::kFile);
    // A FIFO opened for reading would wait for a writer: if the download
    // doesn't come back, one comes to let it end.
    auto done = std::async(std::launch::async,
                           [&] { return u.Download(Context::Background(), Folder(), nullptr, Options()); });
    // Without this limit a blocked download would hang the whole test run instead of failing it.
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the download waits on a FIFO";
      // Opening the FIFO for writing lets a blocked reader go on, and closing it gives that reader
      // the end of the file. O_NONBLOCK makes the open fail at once when nobody is reading, where
      // it would otherwise block too.
      for (const auto& f : {part, installer}) ::close(::open(f.c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto path = done.get();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(fake_.Count(Route::kFile), before + 1);
    // Looks at the entry itself; following it would let a link to a regular file pass.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(*path)));
    EXPECT_EQ(Sandbox::ReadFile(*path), content);
    EXPECT_EQ(Sandbox::ReadFile(victim), content);
    EXPECT_EQ(FolderFiles(), std::vector<std::string>{installerName(u.Version)});
  }
}

// The updates folder is closed to other users, and refused when someone else
// could change what it holds.
TEST_F(UpdateTest, UpdatesFolderIsOursAlone) {
  namespace fs = std::filesystem;
  const Update u = fake_.Offer("1.4.0", Content(100));
  // perms::all stands for the nine access bits, so a sticky bit would not show in the result.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };

  ASSERT_TRUE(u.Download(Context::Background(), Folder(), nullptr, Options()));
  EXPECT_EQ(mode(Folder()), fs::perms::owner_all);
  // One an earlier version made open to others is closed.
  fs::permissions(Folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  // The installer from the first call is still in place and matches, but the folder must be closed
  // again all the same.
  ASSERT_TRUE(u.Download(Context::Background(), Folder(), nullptr, Options()));
  EXPECT_EQ(mode(Folder()), fs::perms::owner_all);

  // In a folder everyone may write to: refused, unless it has the sticky bit
  // (as /tmp has), which keeps others from moving our folder.
  const fs::path shared = sandbox().root() / "shared";
  fs::create_directories(shared);
  // Open to everyone and without the sticky bit: another user could rename or remove our folder in
  // it, whatever that folder's own permissions are.
  fs::permissions(shared, fs::perms::all);
  auto refused =
      u.Download(Context::Background(), shared / "SolvaneDownloader-1" / "updates", nullptr, Options());
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<PathError>(), nullptr);
  // The error names the folder at fault, two levels above the one asked for.
  EXPECT_EQ(refused.error().As<PathError>()->path, shared.string());
  EXPECT_FALSE(refused.error().Is(kUpdateRejected));
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  EXPECT_TRUE(
      u.Download(Context::Background(), shared / "SolvaneDownloader-1" / "updates", nullptr, Options()));

  // A per-user folder someone else made first.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder of another user's";
  const fs::path theirs = shared / "SolvaneDownloader-2";
  fs::create_directories(theirs / "updates");
  // Only the parent changes hands; "updates" inside still belongs to root. The refusal therefore
  // has to come from looking at the parent's owner.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto taken = u.Download(Context::Background(), theirs / "updates", nullptr, Options());
  ASSERT_FALSE(taken);
  ASSERT_NE(taken.error().As<PathError>(), nullptr);
  // A directory iterator that equals the default one is at its end, so nothing was written to the
  // folder.
  EXPECT_EQ(fs::directory_iterator(theirs / "updates"), fs::directory_iterator());
}

class StartDetachedTest : public testing::SandboxTest {
 protected:
  // A stand-in installer: writes its arguments, SOLVANE_TEST_OURS and its
  // session id ("/S|/UPDATE|ours=unset|<sid>") to `out`, which appears once
  // it is complete.
  std::filesystem::path Script() {
    const auto script = sandbox().root() / "SolvaneDownloader-Setup-1.4.0.exe";
    const std::string tmp = out().string() + ".tmp";
    // ${VAR-unset} gives "unset" only if the variable doesn't exist; an empty one would give
    // nothing. The sixth field of /proc/<pid>/stat on Linux is the session id, and cutting at
    // spaces works because the script's name has none. The final mv makes the finished record
    // appear in one step.
    Sandbox::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"" + tmp +
                                   "\"\nprintf 'ours=%s|' \"${SOLVANE_TEST_OURS-unset}\" >> \"" + tmp +
                                   "\"\ncut -d' ' -f6 /proc/$$/stat >> \"" + tmp + "\"\nmv \"" + tmp +
                                   "\" \"" + out().string() + "\"\n");
    ::chmod(script.c_str(), 0644);  // as downloaded: not executable yet
    return script;
  }
  std::filesystem::path out() { return sandbox().root() / "args.txt"; }
  // The script's record, once it has run.
  std::string Record() {
    // The installer runs on its own and can't be waited for, so this polls for up to 1000 x 10 ms
    // = 10 s. An empty string means that no record appeared.
    for (int i = 0; i < 1000 && !std::filesystem::exists(out()); ++i) std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(out()) ? Sandbox::ReadFile(out()) : "";
  }
  // Fills in the version, size and hash but no signature: startDetached compares the file with the
  // offer, while judging the offer itself belongs to Verify.
  static Update OfferFor(const std::filesystem::path& file) {
    const std::string bytes = Sandbox::ReadFile(file);
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    Update u;
    u.Version = "1.4.0";
    u.Size = static_cast<int64_t>(bytes.size());
    // Two digits per byte, with a leading zero where needed: 0x0a becomes "0a". Without it the
    // hash could be shorter than 64 characters.
    for (unsigned char b : digest) u.SHA256 += fmt::format("{:02x}", b);
    return u;
  }
};

// The installer gets its arguments apart, a session of its own and the
// user's environment without what this program set for itself.
TEST_F(StartDetachedTest, PassesArgumentsApartInASessionOfItsOwn) {
  // Starting from unset makes sure that the value set next is this program's own and not the
  // user's.
  sandbox().UnsetEnv("SOLVANE_TEST_OURS");  // and unset again after the test
  ASSERT_TRUE(platform::SetOwnDefault("SOLVANE_TEST_OURS", "1"));
  const auto script = Script();
  const Update offer = OfferFor(script);
  for (bool verified : {false, true}) {
    SCOPED_TRACE(verified ? "checked against the offer" : "plain");
    // An old record would satisfy Record at once, and the second round would check the first one's
    // output.
    std::filesystem::remove(out());
    ASSERT_TRUE(verified ? startDetached(script, kInstallerArgs, offer)
                         : startDetached(script, kInstallerArgs));
    const std::string got = Record();
    // The expected beginning is 22 characters long: "/S|" is 3, "/UPDATE|" is 8 and "ours=unset|"
    // is 11. The session id follows, up to the newline written by cut.
    ASSERT_EQ(got.substr(0, 22), "/S|/UPDATE|ours=unset|") << got;
    const std::string sid = got.substr(22, got.find('\n') - 22);
    EXPECT_FALSE(sid.empty());
    EXPECT_NE(sid, std::to_string(::getsid(0)));  // a session of its own
    // The owner may run it now; nobody else got anything.
    EXPECT_EQ(std::filesystem::status(script).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::others_read);
  }
}

// The installer holds its own program (descriptor 3) and 0-2, nothing else
// of ours: an installer that inherited our lock or files keeps them in the
// program it restarts, and the next update waits on itself.
TEST_F(StartDetachedTest, InheritsNoDescriptorOfOurs) {
  const auto script = sandbox().root() / "SolvaneDownloader-Setup-1.4.0.exe";
  const std::string tmp = out().string() + ".tmp";
  Sandbox::WriteFile(script,
                     "#!/bin/sh\nfor f in /proc/$$/fd/*; do printf '%s %s\\n' \"${f##*/}\" "
                     "\"$(readlink \"$f\")\"; done > \"" +
                         tmp + "\"\nmv \"" + tmp + "\" \"" + out().string() + "\"\n");
  ::chmod(script.c_str(), 0700);
  const auto marker = sandbox().root() / "our-lock";
  const int file = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC on purpose
  ASSERT_GE(file, 0);
  int pipeFds[2];
  // Plain pipe() doesn't set close-on-exec either, so both ends would pass to the child unless
  // they are closed for it.
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct stat pipeStat {};
  // /proc shows a pipe as pipe:[inode], so the inode number is what identifies ours in the record.
  ASSERT_EQ(::fstat(pipeFds[0], &pipeStat), 0);
  const Status st = startDetached(script, kInstallerArgs, OfferFor(script));
  // Read while our descriptors are still open. They are closed right after this and before the
  // assertions, so a failing test doesn't leak them.
  const std::string held = Record();
  ::close(file);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.find(marker.string()), std::string::npos) << held;
  EXPECT_EQ(held.find("pipe:[" + std::to_string(pipeStat.st_ino) + "]"), std::string::npos) << held;
  // The newline in front keeps the 3 from matching the end of a number such as 13.
  EXPECT_NE(held.find("\n3 " + script.string() + "\n"), std::string::npos) << held;
  // The shell lists the descriptors in sorted order, so the record begins with standard input,
  // which must be /dev/null.
  EXPECT_EQ(held.substr(0, 13), "0 /dev/null\n1") << held;
}

// What isn't a regular file of ours that only we can write is not started,
// and nothing is waited on.
TEST_F(StartDetachedTest, RefusesWhatCouldBeSwapped) {
  const auto script = Script();
  const auto root = sandbox().root();
  // Points to a script that could itself be started, so the link is the reason for the refusal.
  std::filesystem::create_symlink(script, root / "link.exe");
  // Opening a FIFO to read normally waits for a writer, so a start that didn't guard against it
  // would hang here.
  ASSERT_EQ(::mkfifo((root / "fifo.exe").c_str(), 0700), 0);
  std::filesystem::copy_file(script, root / "shared.exe");
  ::chmod((root / "shared.exe").c_str(), 0766);
  std::filesystem::create_directories(root / "folder.exe");
  for (const char* name : {"missing.exe", "link.exe", "fifo.exe", "shared.exe", "folder.exe"}) {
    SCOPED_TRACE(name);
    // No offer is passed, so these refusals come from the kind of file and its permissions, not
    // from a hash.
    const Status st = startDetached(root / name, kInstallerArgs);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().As<PathError>(), nullptr);
  }
}

// The installer is checked again through the descriptor that is started: a
// file changed since the download is refused as a failed check.
TEST_F(StartDetachedTest, ChangedInstallerIsNotStarted) {
  const auto script = Script();
  Update offer = OfferFor(script);
  struct Case {
    const char* name;
    std::function<void(Update&)> change;
  } cases[] = {
      {"other bytes", [](Update& u) { u.SHA256[0] = u.SHA256[0] == '0' ? '1' : '0'; }},
      {"other size", [](Update& u) { u.Size += 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the changes don't add up.
    Update changed = offer;
    c.change(changed);
    const Status st = startDetached(script, kInstallerArgs, changed);
    ASSERT_FALSE(st);
    // Reported as a failed update check and not as a PathError: the file can be opened, but its
    // content isn't what was offered.
    EXPECT_TRUE(st.error().Is(kUpdateRejected)) << st.error().message();
    EXPECT_EQ(st.error().message(), "the update failed its security check: file doesn't match");
  }
  EXPECT_FALSE(std::filesystem::exists(out()));
}

}  // namespace
}  // namespace solvane::cloud
