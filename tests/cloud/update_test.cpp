// Update offers: the signing text, Verify's refusals, the installer download
// against the fake service, fileMatches and starting a program detached.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cloud/detached.h"
#include "cloud/update.h"
#include "fake-service/fake_service.h"
#include "support/sandbox.h"

namespace solvane::cloud {
namespace {

using fakes::FakeService;
using fakes::Reply;
using fakes::Route;
using testing::Sandbox;
using namespace std::chrono_literals;

std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SigningText, Form) {
  Update u;
  u.Version = "1.4.0";
  u.SHA256 = "ABCdef";
  u.Size = 1234;
  u.URL = "https://service.test/files/x.exe";
  EXPECT_EQ(SigningText(u), "solvane-update-v1\n1.4.0\nABCdef\n1234\nhttps://service.test/files/x.exe");
  u.Size = -5;
  EXPECT_EQ(SigningText(u), "solvane-update-v1\n1.4.0\nABCdef\n-5\nhttps://service.test/files/x.exe");
}

class UpdateTest : public testing::SandboxTest {
 protected:
  Update::DownloadOptions Options() const { return {fake_.Service(), fake_.publicKey()}; }
  std::filesystem::path Folder() { return sandbox().cache() / "SolvaneDownloader" / "updates"; }
  std::vector<std::string> FolderFiles() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(Folder())) return out;
    for (const auto& e : std::filesystem::directory_iterator(Folder())) out.push_back(e.path().filename());
    return out;
  }

  FakeService fake_;
};

struct RefusalCase {
  const char* name;
  std::function<void(Update&, FakeService&)> change;  // applied to a valid offer
  std::string want;                                   // "" for accepted
};

class VerifyTest : public UpdateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(VerifyTest, Decides) {
  Update u = fake_.Offer("1.4.0", Content(1000));
  GetParam().change(u, fake_);
  const Status st = u.Verify(fake_.publicKey());
  if (GetParam().want.empty()) {
    EXPECT_TRUE(st) << st.error().message();
    return;
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kUpdateRejected));
  EXPECT_EQ(st.error().message(), "the update failed its security check: " + GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Update, VerifyTest,
    ::testing::Values(
        RefusalCase{"Valid", [](Update&, FakeService&) {}, ""},
        RefusalCase{"UnsignedFieldsMayChange",
                    [](Update& u, FakeService&) {
                      u.Notes = "other";
                      u.Mandatory = true;
                      u.PublishedAt = "later";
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
  for (const std::string& key :
       {std::string(), std::string("not base64!"), std::string("AAAA"), fake_.publicKey().substr(4)}) {
    const Status st = u.Verify(key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the update failed its security check: no update key in this build");
  }
  // The key built into this test build is empty.
  const Status builtIn = u.Verify();
  ASSERT_FALSE(builtIn);
  EXPECT_TRUE(builtIn.error().Is(kUpdateRejected));
}

TEST_F(UpdateTest, DownloadsVerifiesAndReportsProgress) {
  const std::string content = Content(3 * 256 * 1024 + 17);
  const Update u = fake_.Offer("1.4.0", content);
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto path = u.Download(
      Context::Background(), Folder(), [&](int64_t d, int64_t t) { calls.emplace_back(d, t); }, Options());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, Folder() / "SolvaneDownloader-Setup-1.4.0.exe");
  EXPECT_EQ(Sandbox::ReadFile(*path), content);
  EXPECT_EQ(FolderFiles(), std::vector<std::string>{"SolvaneDownloader-Setup-1.4.0.exe"});
  ASSERT_GE(calls.size(), 2u);  // the first chunk and the end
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
  fake_.Sign(u);
  auto path = u.Download(Context::Background(), Folder(), nullptr, Options());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(fileMatches(*path, u));
}

TEST_F(UpdateTest, MatchingInstallerIsReusedWithoutDownloading) {
  const std::string content = Content(4096);
  const Update u = fake_.Offer("1.4.0", content);
  Sandbox::WriteFile(Folder() / "SolvaneDownloader-Setup-1.4.0.exe", content);
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto path = u.Download(
      Context::Background(), Folder(), [&](int64_t d, int64_t t) { calls.emplace_back(d, t); }, Options());
  ASSERT_TRUE(path);
  EXPECT_EQ(fake_.Count(Route::kFile), 0u);
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{4096, 4096}}));
}

TEST_F(UpdateTest, StaleInstallerIsReplaced) {
  const std::string content = Content(4096);
  const Update u = fake_.Offer("1.4.0", content);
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
  EXPECT_EQ(path.error().As<PathError>(), nullptr);
  EXPECT_TRUE(FolderFiles().empty());
}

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
  u.URL = "https://service.test/files/other.exe";
  ASSERT_FALSE(u.Download(Context::Background(), Folder(), nullptr, Options()));
  EXPECT_EQ(fake_.Count(Route::kFile), 0u);
  EXPECT_FALSE(std::filesystem::exists(Folder() / "SolvaneDownloader-Setup-1.4.0.exe"));
}

TEST_F(UpdateTest, CancelledMidBodyLeavesNoPartialFile) {
  const Update u = fake_.Offer("1.4.0", Content(64 * 1024 * 1024));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> cancelled{false};
  auto path = u.Download(
      ctx, Folder(),
      [&, c = cancel](int64_t, int64_t) {
        if (!cancelled.exchange(true)) c();
      },
      Options());
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Is(kCanceled)) << path.error().message();
  EXPECT_TRUE(FolderFiles().empty());
}

TEST_F(UpdateTest, FolderThatCantBeMadeIsAPathError) {
  Sandbox::WriteFile(sandbox().root() / "blocker", "a file, not a folder");
  const Update u = fake_.Offer("1.4.0", Content(10));
  auto path = u.Download(Context::Background(), sandbox().root() / "blocker" / "updates", nullptr, Options());
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().As<PathError>(), nullptr);
  EXPECT_FALSE(path.error().Is(kUpdateRejected));
}

TEST_F(UpdateTest, UnwritableFolderIsAPathError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::filesystem::create_directories(Folder());
  std::filesystem::permissions(Folder(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const Update u = fake_.Offer("1.4.0", Content(10));
  auto path = u.Download(Context::Background(), Folder(), nullptr, Options());
  std::filesystem::permissions(Folder(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(path);
  ASSERT_NE(path.error().As<PathError>(), nullptr);
  EXPECT_EQ(path.error().As<PathError>()->op, "open");
}

TEST(FileMatches, Table) {
  Sandbox sb;
  const auto file = sb.root() / "setup.exe";
  Sandbox::WriteFile(file, "abc");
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
}

TEST(StartDetached, PassesArgumentsApart) {
  Sandbox sb;
  const auto out = sb.root() / "args.txt";
  const auto script = sb.root() / "SolvaneDownloader-Setup-1.4.0.exe";
  // Writes its arguments and its session id: "/S|/UPDATE|<sid>".
  Sandbox::WriteFile(script,
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$0.tmp\"\n"
                     "cut -d' ' -f6 /proc/$$/stat >> \"$0.tmp\"\nmv \"$0.tmp\" \"" +
                         out.string() + "\"\n");
  ::chmod(script.c_str(), 0644);  // as downloaded: not executable yet
  ASSERT_TRUE(startDetached(script, kInstallerArgs));
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(out));
  const std::string got = Sandbox::ReadFile(out);
  ASSERT_EQ(got.substr(0, 11), "/S|/UPDATE|");
  const std::string sid = got.substr(11, got.find('\n') - 11);
  EXPECT_FALSE(sid.empty());
  EXPECT_NE(sid, std::to_string(::getsid(0)));  // a session of its own
}

TEST(StartDetached, MissingProgramIsAPathError) {
  Sandbox sb;
  const Status st = startDetached(sb.root() / "nothing.exe", kInstallerArgs);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().As<PathError>(), nullptr);
}

}  // namespace
}  // namespace solvane::cloud
