/*
 * Tests the Drive client from building single requests up to listing whole folders. Plain tests
 * make a client directly and look at the requests it builds, or lead it to a loopback server
 * through connectTo. The fixture tests fill a scenario, move it into Serve and call a client from
 * NewTestClient; they check what came back and often the fake's request log, which shows retries,
 * paging and headers. A scenario has to be complete before Serve, since it is moved away there.
 * Results are tested before they are dereferenced, because a failed call holds an error in place
 * of a value.
 */
#include "gdrive/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gdrive/errors.h"
#include "google_fixture.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace solvane::gdrive {
namespace {

using fakegoogle::KeyState;
using testing::GoogleTest;
using testing::kBadKey;
using testing::kGoodKey;

// Whitespace around a key is dropped, and a key of nothing but whitespace counts as no key.
TEST(ClientTest, KeyIsTrimmed) {
  struct Case {
    const char* key;
    bool has;
  } cases[] = {{"", false}, {"  \t\n", false}, {"  abc ", true}, {"abc", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(NewClient(c.key)->HasAPIKey(), c.has) << '"' << c.key << '"';
  }
  // The trimmed key is what goes to the API.
  auto req = NewClient("  abc \n")->apiRequest("/files", {}, {});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url, "https://www.googleapis.com/drive/v3/files?key=abc&supportsAllDrives=true");
}

TEST(ClientTest, NewRequestCarriesBrowserHeaders) {
  auto c = NewClient("");
  auto req = c->newRequest("https://drive.google.com/open?id=x");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_FALSE(req->body.has_value());
  EXPECT_EQ(req->headers.Get("User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(req->headers.Get("Accept-Language"), "en-US,en;q=0.9");
  // %zz isn't a valid percent escape, so the URL is refused while the request is built, before
  // anything could be sent.
  EXPECT_FALSE(c->newRequest("https://drive.google.com/%zz"));
}

TEST(ClientTest, ApiRequestQueryAndResourceKeys) {
  auto c = NewClient("k");
  Values q;
  q.Set("fields", "id,name");
  q.Set("key", "someone-else");  // replaced by the client's
  q.Set("supportsAllDrives", "false");
  q.Set("alt", "media");
  struct Case {
    // Ids and their resource keys, alternating in one flat list. A pair with an empty key is
    // skipped: of id1, id2 and id3 below, the last two reach the header, joined by a comma. With
    // no key left there is no header at all.
    std::vector<std::string> pairs;
    std::optional<std::string> header;
  } cases[] = {
      {{}, std::nullopt},
      {{"id1", ""}, std::nullopt},
      {{"id1", "key1"}, "id1/key1"},
      {{"id1", "", "id2", "key2", "id3", "key3"}, "id2/key2,id3/key3"},
  };
  for (const auto& tc : cases) {
    auto req = c->apiRequest("/files/abc", q, tc.pairs);
    ASSERT_TRUE(req);
    // Parameters come out in name order with their values escaped, so the comma in id,name turns
    // into %2C. The key and the supportsAllDrives=false set above give way to k and true, while
    // alt and fields pass through.
    EXPECT_EQ(req->url,
              "https://www.googleapis.com/drive/v3/files/"
              "abc?alt=media&fields=id%2Cname&key=k&supportsAllDrives=true");
    EXPECT_EQ(req->headers.Get("X-Goog-Drive-Resource-Keys"), tc.header);
  }
}

// Cookies set in one answer go back with the next request of the same
// client, never with another client's.
TEST(ClientTest, CookiesAreKeptPerClient) {
  solvane::testing::HttpsServer server;
  // The cookie is marked Secure, so it goes back over HTTPS only, which is why the test needs a
  // TLS server.
  server.http().Get("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "NID=abc123; Path=/; Secure");
    res.set_content("ok", "text/plain");
  });
  server.http().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // Answers with the Cookie header it got, so the page body shows what the client sent; without
    // that header the body is empty.
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  server.Start();
  {  // clients close their pooled connections before the server stops
    ClientOptions o;
    // Connections for drive.google.com are led to the local server while the URLs keep that host
    // name. The test CA below lets the server's certificate pass verification.
    o.connectTo = server.ConnectTo({"drive.google.com"});
    o.caFile = solvane::testing::GetTestCa().caFile;
    auto a = NewClient("", o);
    auto b = NewClient("", o);
    auto ctx = Context::Background();
    ASSERT_TRUE(a->fetchPage(ctx, "https://drive.google.com/set"));
    auto sameClient = a->fetchPage(ctx, "https://drive.google.com/echo");
    ASSERT_TRUE(sameClient);
    EXPECT_EQ(sameClient->body, "NID=abc123");
    auto otherClient = b->fetchPage(ctx, "https://drive.google.com/echo");
    ASSERT_TRUE(otherClient);
    EXPECT_EQ(otherClient->body, "");
    // A page longer than the limit says it was cut; one that ends there doesn't.
    for (size_t limit : {9u, 10u}) {
      // The echoed cookie is 10 bytes long: a limit of 9 gives NID=abc12 and sets cut, a limit of
      // 10 gives the whole page and leaves cut false.
      auto page = a->fetchPage(ctx, "https://drive.google.com/echo", limit);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->body, std::string("NID=abc123").substr(0, limit));
      EXPECT_EQ(page->cut, limit < 10) << limit;
    }
  }
  server.Stop();
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ClientAPITest : public GoogleTest {};

TEST_F(ClientAPITest, TestKey) {
  auto s = NewScenario();
  s.apiKeys["AIzaDisabled"] = KeyState::kDisabled;
  s.apiKeys["AIzaBlocked"] = KeyState::kBlocked;
  Serve(std::move(s));
  auto ctx = Context::Background();
  EXPECT_TRUE(NewTestClient(kGoodKey)->TestKey(ctx));

  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {kBadKey, "Your API key isn't valid. Check it in Settings."},
      {"AIzaDisabled",
       "The Google Drive API is turned off for your API key's project. Turn it on in Google Cloud Console → "
       "APIs & "
       "Services → Library → Google Drive API."},
      {"AIzaBlocked",
       "Your API key is restricted and can't call the Drive API. Remove the restriction or allow \"Google "
       "Drive "
       "API\" for it."},
  };
  for (const auto& c : cases) {
    // The error kind is the same for the three refusals, so the message alone tells the user which
    // remedy applies.
    auto st = NewTestClient(c.key)->TestKey(ctx);
    ASSERT_FALSE(st) << c.key;
    EXPECT_EQ(KindOf(st.error()), ErrBadAPIKey) << c.key;
    EXPECT_EQ(st.error().message(), c.message);
  }
  // A bad key is not worth a second attempt.
  EXPECT_EQ(fake_->Requests("api"), 4);
}

// A loopback listener that closes every connection as soon as it is
// accepted, so each request fails at the transport, and counts them. The
// count is taken before the close the client sees, so it is complete once the
// client's call returns.
class ClosingListener {
 public:
  // Binds to port 0, so the system picks a free port, and reads the number back with getsockname.
  // If a step fails, the test is marked as failed, no thread starts and port_ stays 0. ADD_FAILURE
  // is used because gtest's ASSERT macros can't be used in a constructor.
  ClosingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Each step needs the one before it, and the || stops at the first failure, so later calls
    // don't overwrite its errno.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The lambda holds this, so the listener must outlive the thread; the join in the destructor
    // sees to that.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) {
          // A signal merely interrupted the wait; ending the thread here would leave later
          // connections uncounted.
          if (errno == EINTR) continue;
          return;  // shut down
        }
        accepted_.fetch_add(1);
        close(c);
      }
    });
  }
  // The order is needed: shutdown makes the blocked accept return, join waits for the thread, and
  // then the descriptor is closed. Closing it earlier could let its number be reused while the
  // thread still passes it to accept. After a failed constructor there may be no socket or no
  // thread, hence the checks.
  ~ClosingListener() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes accept
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  // A copy would share the descriptor, which the destructor closes, and the thread's this pointer
  // belongs to one object.
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the listener's thread and read by the test's, hence atomic.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(ClientTest, TestKeyOfflineFailsAfterThreeAttempts) {
  ClosingListener listener;
  ClientOptions o;
  // Read as host, port, target host, target port: requests for the API's usual address land on the
  // listener.
  o.connectTo = {fmt::format("www.googleapis.com:443:127.0.0.1:{}", listener.port())};
  o.caFile = solvane::testing::GetTestCa().caFile;
  // Keeps the waits between attempts short, as this test goes through the whole series of retries.
  o.retry.unit = std::chrono::milliseconds(5);
  auto st = NewClient(kGoodKey, o)->TestKey(Context::Background());
  ASSERT_FALSE(st);
  // No HTTP answer arrived, so there is no DriveError to find; KindOf still sorts the error as a
  // network failure.
  EXPECT_EQ(st.error().As<DriveError>(), nullptr) << "a transport failure stays a plain error";
  EXPECT_EQ(KindOf(st.error()), ErrNetwork);
  EXPECT_EQ(listener.accepted(), 3) << "three attempts, one connection each";
}

TEST_F(ClientAPITest, BusyAPIIsRetried) {
  auto s = NewScenario();
  s.AddFile("", "fileAAAAAAAAAA", "a.pdf", 12345);
  // The first two requests are answered with 503 and the third gets through, which makes the 3
  // counted below. That is as many attempts as the offline test sees before the client gives up.
  s.server.failCount = 2;
  s.server.failStatus = 503;
  Serve(std::move(s));
  auto item = NewTestClient(kGoodKey)->apiGet(Context::Background(), "fileAAAAAAAAAA", "");
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->Name, "a.pdf");
  EXPECT_EQ(fake_->Requests("api"), 3);
}

TEST_F(ClientAPITest, GetConvertsItems) {
  auto s = NewScenario();
  s.AddFile("", "filePDF0000001", "a.pdf", 12345);
  s.AddFile("", "fileEmpty00001", "empty.bin", 0);
  s.AddDoc("", "docNotes000001", "Notes", fakegoogle::kDocumentMime);
  s.AddFolder("", "folderRoot0001", "Root");
  Serve(std::move(s));
  auto c = NewTestClient(kGoodKey);
  struct Case {
    const char* id;
    // Empty means that the type isn't compared.
    std::string mime;
    // 0 is a real but empty file; -1 stands for an item without a byte size, here a Google
    // document and a folder.
    int64_t size;
  } cases[] = {
      {"filePDF0000001", "application/pdf", 12345},
      {"fileEmpty00001", "", 0},
      {"docNotes000001", std::string(kDocumentMime), -1},
      {"folderRoot0001", std::string(kFolderMime), -1},
  };
  for (const auto& tc : cases) {
    auto item = c->apiGet(Context::Background(), tc.id, "");
    ASSERT_TRUE(item) << tc.id << ": " << item.error().message();
    EXPECT_EQ(item->ID, tc.id);
    if (!tc.mime.empty()) {
      EXPECT_EQ(item->MimeType, tc.mime);
    }
    EXPECT_EQ(item->Size, tc.size) << tc.id;
    EXPECT_FALSE(item->NameFromResponse);
    EXPECT_FALSE(item->Modified.empty());
  }
  auto pdf = c->apiGet(Context::Background(), "filePDF0000001", "");
  ASSERT_TRUE(pdf);
  // The expected hash is taken from the fake's own copy of the item, so there is no fixed value to
  // keep in step with it.
  EXPECT_EQ(pdf->MD5, fakegoogle::ContentMd5(*fake_->Snapshot().Find("filePDF0000001")));

  auto missing = c->apiGet(Context::Background(), "nothingHere000", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(KindOf(missing.error()), ErrNotFound);
}

TEST_F(ClientAPITest, ShortcutsResolveToTheirTarget) {
  auto s = NewScenario();
  s.AddFolder("", "folderRoot0001", "Root");
  s.AddFile("folderRoot0001", "fileTarget0001", "target.pdf", 500);
  auto& hidden = s.AddFile("folderRoot0001", "fileHidden0001", "hidden.pdf", 10);
  // Not public, which breaks the second shortcut below for a client that has only a key.
  hidden.shared = false;
  // One item serves for both shortcuts: it is added, then its id, name and target are changed and
  // it is added again.
  fakegoogle::Item sc;
  sc.id = "shortcutGood01";
  sc.name = "Link to target";
  sc.mimeType = fakegoogle::kShortcutMime;
  sc.parent = "folderRoot0001";
  sc.target = "fileTarget0001";
  s.Add(sc);
  sc.id = "shortcutBad001";
  sc.name = "Link to hidden";
  sc.target = "fileHidden0001";
  s.Add(sc);
  Serve(std::move(s));
  auto c = NewTestClient(kGoodKey);
  auto ctx = Context::Background();

  auto got = c->apiGet(ctx, "shortcutGood01", "");
  ASSERT_TRUE(got) << got.error().message();
  // The id, type and size are the target's; the name is the shortcut's own.
  EXPECT_EQ(got->ID, "fileTarget0001");
  EXPECT_EQ(got->Name, "Link to target");
  EXPECT_EQ(got->MimeType, "application/pdf");
  EXPECT_EQ(got->Size, 500);

  // A key can't see a file that isn't public: the API calls it missing.
  auto bad = c->apiGet(ctx, "shortcutBad001", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(KindOf(bad.error()), ErrNotFound);

  // In a listing the broken shortcut is left out, the good one stands in for
  // its target under its own name.
  auto list = c->apiList(ctx, "folderRoot0001", "");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (auto& it : *list) names.push_back(it.Name + "=" + it.ID);
  // Three of the folder's four entries remain. hidden.pdf itself is still listed as a child; it is
  // the shortcut to it that goes.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("target.pdf=fileTarget0001", "hidden.pdf=fileHidden0001",
                                                     "Link to target=fileTarget0001"));
}

TEST_F(ClientAPITest, ListPagesThroughLargeFolders) {
  auto s = NewScenario();
  s.AddFolder("", "folderBig00001", "Big");
  std::vector<std::string> ids;
  for (int i = 0; i < 2500; ++i) {
    ids.push_back(fmt::format("file{:010d}", i));
    s.AddFile("folderBig00001", ids.back(), fmt::format("f{}.bin", i), i);
  }
  Serve(std::move(s));
  auto list = NewTestClient(kGoodKey)->apiList(Context::Background(), "folderBig00001", "");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2500u);
  // ASSERT stops at the first id out of place instead of reporting up to 2500 of them.
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ((*list)[i].ID, ids[i]) << "API order is kept";
  auto pages = Requests("api.list");
  // 2500 files at 1000 a page make pages of 1000, 1000 and 500. The first request has no token
  // yet; the second must carry the one from the first answer.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].target.find("pageToken"), std::string::npos);
  EXPECT_NE(pages[1].target.find("pageToken="), std::string::npos);
  for (auto& p : pages) {
    EXPECT_NE(p.target.find("pageSize=1000"), std::string::npos);
    // Decoded, the query reads 'folderBig00001' in parents and trashed = false, so trashed items
    // are left out by the API itself.
    EXPECT_NE(p.target.find("q=%27folderBig00001%27+in+parents+and+trashed+%3D+false"), std::string::npos);
  }
}

// A server that hands out a page token it has already given would be asked
// for the same pages for ever; the listing stops at the repeat instead.
TEST_F(ClientAPITest, ListStopsAtARepeatedPageToken) {
  auto s = NewScenario();
  s.AddFolder("", "folderLoop0001", "Loop");
  // At 1000 a page, 1200 files need a second request, so there is a token that can come again.
  for (int i = 0; i < 1200; ++i) s.AddFile("folderLoop0001", fmt::format("file{:010d}", i), "f.bin", 1);
  s.Find("folderLoop0001")->faults.repeatPageToken = true;
  Serve(std::move(s));
  // Only a bound for a listing that would never end, not a time being tested.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto list = NewTestClient(kGoodKey)->apiList(ctx, "folderLoop0001", "");
  // Called before the checks, because a failing ASSERT leaves the test at once.
  cancel();
  // The pages already read aren't handed back, as a partial list could pass for the full folder.
  ASSERT_FALSE(list);
  EXPECT_EQ(KindOf(list.error()), ErrNetwork);
  EXPECT_EQ(
      list.error().message(),
      "Google Drive sent the same page of this folder's list twice, so the folder couldn't be listed in "
      "full. Try again later.");
  EXPECT_EQ(fake_->Requests("api.list"), 2) << "the first page and the one whose token came again";
}

TEST_F(ClientAPITest, ResourceKeysAreSentOnlyWhereNeeded) {
  auto s = NewScenario();
  auto& locked = s.AddFolder("", "folderLocked01", "Locked");
  locked.resourceKey = "0-lockKey";
  s.AddFile("folderLocked01", "fileInside0001", "inside.txt", 3);
  s.AddFolder("", "folderOpen0001", "Open");
  Serve(std::move(s));
  auto c = NewTestClient(kGoodKey);
  auto ctx = Context::Background();

  // Google refuses to list a keyed folder without its key: the folder is
  // unknown, and asking again doesn't help.
  for (const char* key : {"", "0-wrongKey"}) {
    // Clears the log so that the count below covers this key alone.
    fake_->Reset();
    auto without = c->apiList(ctx, "folderLocked01", key);
    ASSERT_FALSE(without) << key;
    EXPECT_EQ(KindOf(without.error()), ErrNotFound) << without.error().message();
    EXPECT_EQ(Requests("api.list").size(), 1u) << "not retried";
  }
  // From here the log holds just the two listings that succeed, so the refused tries don't disturb
  // the header count.
  fake_->Reset();

  auto with = c->apiList(ctx, "folderLocked01", "0-lockKey");
  ASSERT_TRUE(with) << with.error().message();
  ASSERT_EQ(with->size(), 1u);
  ASSERT_TRUE(c->apiList(ctx, "folderOpen0001", ""));

  auto log = Requests("api");
  ASSERT_FALSE(log.empty());
  int withHeader = 0;
  for (auto& r : log) {
    auto h = r.headers.find("x-goog-drive-resource-keys");
    // The open folder's request must have no key header, though the same client has just used a
    // key for another folder. A locked-folder request that lacks the header would also pass
    // through here unnoticed.
    if (r.target.find("folderOpen0001") != std::string::npos || h == r.headers.end()) {
      EXPECT_EQ(h, r.headers.end()) << r.target;
      continue;
    }
    EXPECT_EQ(h->second, "folderLocked01/0-lockKey");
    ++withHeader;
  }
  // Closes that gap: exactly one request, the one for the locked folder, carried the key.
  EXPECT_EQ(withHeader, 1);
}

}  // namespace
}  // namespace solvane::gdrive
