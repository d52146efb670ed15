// The fake Google over real loopback HTTPS, reached by Google's host names.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "base/context.h"
#include "fake-google/fake_google.h"
#include "fake-google/scenario.h"
#include "net/client.h"
#include "net/connect_to.h"

namespace solvane::fakegoogle {
namespace {

using nlohmann::json;

// The key that Api() adds to its requests. Several tests below also spell the same value out
// inside full targets for Get(), so a change here has to be made there as well, and in the
// scenarios that list it as valid.
constexpr const char* kKey = "fake-api-key-valid";

// A plain copy of a response, so that tests can go on comparing status, body and headers after the
// client that fetched them is gone.
struct Reply {
  int status = 0;  // 0: the request failed (connection dropped, time-out)
  std::string body;
  httplib::Headers headers;
  // Looks a header up without regard to case, as httplib's header map does, and gives the first
  // match. A missing header comes back as "", which is how tests assert that one wasn't sent; an
  // empty header looks the same.
  [[nodiscard]] std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Gives each test its own server with its own scenario. Serve() or ServeBasic() has to come first
// in a test, because Client(), Get(), Api() and ItemOf() all go through fake_, which is null until
// then.
class FakeGoogleTest : public ::testing::Test {
 protected:
  // Takes the scenario over and starts the server on it. Later changes to the scenario go through
  // fake_->Update(). A failed ASSERT here ends this helper, not the test that called it.
  void Serve(Scenario s) {
    fake_ = std::make_unique<FakeGoogle>(std::move(s));
    ASSERT_TRUE(fake_->Start());
  }
  void ServeBasic() {
    auto s = Scenario::Builtin("basic");
    ASSERT_TRUE(s) << s.error().message();
    Serve(std::move(*s));
  }

  // A client that reaches the fake under a Google host name and checks its
  // certificate against the test CA.
  std::unique_ptr<httplib::SSLClient> Client(std::string_view host) {
    // The client is made for the Google name, so the TLS handshake and the certificate check use
    // that name, while the address map below sends the connection itself to the fake's port on
    // loopback.
    auto cli = std::make_unique<httplib::SSLClient>(std::string(host), fake_->Port());
    cli->set_hostname_addr_map({{std::string(host), "127.0.0.1"}});
    cli->set_ca_cert_path(fake_->CaFile().c_str());
    cli->enable_server_certificate_verification(true);
    // Bodies stay as they came over the wire. ByteFaults depends on this: it checks the
    // Content-Encoding header and unpacks the body with Gunzip() itself.
    cli->set_decompress(false);
    cli->set_url_encode(false);  // targets are sent exactly as written
    return cli;
  }

  // Makes a new client for each call, so calls share no connection and no cookies; a test that
  // needs a cookie passes it in `headers`. Redirects aren't followed, httplib's default, which
  // lets tests see a 302 or 303 and its Location. A body that breaks off counts as a failed
  // request: status 0, and the part that did arrive is not handed on.
  Reply Get(std::string_view host, const std::string& target, const httplib::Headers& headers = {},
            int readTimeoutSec = 20) {
    auto cli = Client(host);
    cli->set_read_timeout(readTimeoutSec, 0);
    auto res = cli->Get(target, headers);
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.headers = res->headers;
    return r;
  }

  // Adds the API prefix and the key, joined by "?" or "&" depending on whether the path already
  // has a query. "/files/noSuchItem000001" ends in "?key=…", while
  // "/files/docBasicDocument01?alt=media" ends in "&key=…". A test of other keys has to call Get()
  // directly.
  Reply Api(const std::string& pathAndQuery, const httplib::Headers& headers = {}) {
    std::string sep = pathAndQuery.find('?') == std::string::npos ? "?" : "&";
    return Get(kApiHost, "/drive/v3" + pathAndQuery + sep + "key=" + kKey, headers);
  }

  // Finds an item in a fresh snapshot, so changes made through Update() are seen. The reference
  // points into snapshot_ and lasts until the next call; tests that keep an item longer copy it.
  // The ID must exist in the scenario, since EXPECT_NE records a miss without stopping.
  const Item& ItemOf(const std::string& id) {
    snapshot_ = fake_->Snapshot();
    const Item* it = snapshot_.Find(id);
    EXPECT_NE(it, nullptr) << id;
    return *it;
  }

  std::unique_ptr<FakeGoogle> fake_;
  // Owns the item that ItemOf() last returned. As a member shared by all calls it must not be
  // touched from several threads at once.
  Scenario snapshot_;
};

// Unpacks a complete gzip stream held in memory. Input that is cut short or damaged gives a marker
// text instead of partial data, so a comparison with the expected content fails and shows why.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 asks for the largest window, 32 KiB, and the added 16 tells zlib to expect a gzip header
  // and trailer rather than the zlib format.
  inflateInit2(&zs, 15 + 16);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each round offers inflate a fresh 64 KiB of output, and Z_OK means there may be more. The loop
  // ends on Z_STREAM_END, or on an error; input that stops too early ends as Z_BUF_ERROR, because
  // inflate can make no further progress.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what it wrote this round. A
    // 20,000-byte file leaves 45,536 bytes free and adds 20,000.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Decodes the body of a JavaScript string the way a browser would (only the
// escapes the fake writes).
std::string JsDecode(const std::string& s) {
  std::string out;
  // Appends one code point as UTF-8, in one to four bytes by its size. U+00FC takes the second
  // branch: 0xC0 | 3 gives C3 and 0x80 | 0x3C gives BC.
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Four bytes for code points above U+FFFF. U+1F3B5, the note in the folder page test,
      // becomes F0 9F 8E B5, the same bytes that test writes into the file name.
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps from the backslash to the character that names the escape. The loop's own ++i later
    // moves past that character, so the branches below add just the length of what follows it.
    char e = s[++i];
    if (e == 'x') {
      // Two hex digits are a code point, not a raw byte: \x22 gives a quote, and a value of 0x80
      // or more becomes two bytes of UTF-8 through put().
      put(static_cast<uint32_t>(std::stoul(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (e == 'u') {
      uint32_t cp = static_cast<uint32_t>(std::stoul(s.substr(i + 1, 4), nullptr, 16));
      i += 4;
      if (cp >= 0xD800 && cp < 0xDC00 && s.compare(i + 1, 2, "\\u") == 0) {
        uint32_t lo = static_cast<uint32_t>(std::stoul(s.substr(i + 3, 4), nullptr, 16));
        // Each half carries ten bits. For D83C and DFB5 that is 0x10000 + (0x3C << 10) + 0x3B5 =
        // 0x1F3B5. The six characters of the second escape are then skipped as a whole.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 6;
      }
      put(cp);
    } else if (e == 'n') {
      out += '\n';
    } else {
      // An escaped character with no meaning of its own stands for itself, which covers the slash,
      // both quotes and the backslash.
      out += e;
    }
  }
  return out;
}

// Undoes the HTML escaping of names and links, for the five entities in the table. &amp; has to
// come last: "&amp;lt;" must end as "&lt;", but with &amp; first it would turn into "&lt;" and
// then be decoded a second time into "<".
std::string HtmlDecode(std::string s) {
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    // The search goes on after the replacement, so a new "&" isn't read together with the text
    // behind it. "&amp;amp;" therefore becomes "&amp;" and not "&".
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
      s.replace(p, from.size(), to);
    }
  }
  return s;
}

// ---------------------------------------------------------------- scenarios

TEST(FakeGoogleScenario, ShippedScenariosLoad) {
  auto basic = Scenario::Builtin("basic");
  ASSERT_TRUE(basic) << basic.error().message();
  const Item* large = basic->Find("filBasicLarge00001");
  ASSERT_NE(large, nullptr);
  // The confirmation tests below build on this: they request this item and expect the form without
  // setting a confirm style first.
  EXPECT_EQ(basic->ConfirmFor(*large), Confirm::kForm);
  EXPECT_EQ(basic->Find("filBasicReadme0001")->mimeType, "text/plain");
  EXPECT_EQ(basic->Find("docBasicSite000001")->mimeType, "application/vnd.google-apps.site");

  auto demo = Scenario::Builtin("demo");
  ASSERT_TRUE(demo) << demo.error().message();
  EXPECT_GT(demo->items.size(), 300u);
  // Generated items: nested rules expand against their own parent, sizes stay in range.
  const Item* album = demo->Find("fldDemoAlbums00001-a03");
  ASSERT_NE(album, nullptr);
  EXPECT_TRUE(album->IsFolder());
  EXPECT_EQ(album->children.size(), 48u);
  // IDs of generated items grow from their parent's: album a03 of the folder, then photo p007 in
  // that album. Finding this ID shows that the inner rule was expanded for its own album.
  const Item* photo = demo->Find("fldDemoAlbums00001-a03-p007");
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->name, "IMG_0007.jpg");
  // The size is picked by the generator, so the test checks the limits, both included, rather than
  // one value.
  EXPECT_GE(photo->size, 50000);
  EXPECT_LE(photo->size, 900000);
  EXPECT_EQ(demo->ConfirmFor(*demo->Find("filDemoInstaller01")), Confirm::kForm);
}

// Each text is valid JSON, so it is the scenario loader that has to refuse it. A misspelt fault
// such as "stal" must be an error: if it were skipped, a test would run without the fault it asked
// for and could pass for the wrong reason.
TEST(FakeGoogleScenario, RejectsBadScenarios) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"items":[{"id":"a1234567890","faults":{"stal":1}}]})", "unknown fault \"stal\""},
      {R"({"items":[{"id":"a1234567890"},{"id":"a1234567890"}]})", "duplicate item ID"},
      {R"({"items":[{"id":"a1234567890","type":"shortcut","target":"nowhere0000"}]})", "unknown item"},
      {R"({"apiKeys":{"k":"maybe"}})", "unknown API key state"},
      {R"({"items":[{"name":"no id"}]})", "has no \"id\""},
      {R"({"items":[{"id":"a1234567890","size":"big"}]})", "bad scenario"},
  };
  for (const auto& c : cases) {
    auto s = Scenario::FromJson(json::parse(c.json));
    ASSERT_FALSE(s) << c.json;
    // Just a part of the message is compared, which leaves the loader free to add details such as
    // the item concerned.
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
}

// Content is computed from the item rather than stored, and the range tests rely on it: any slice
// computed on its own must equal the same slice of the whole.
TEST(FakeGoogleScenario, ContentIsDeterministicAndRandomlyAccessible) {
  Scenario s;
  // The odd size keeps the end of the file off any round block boundary.
  Item& a = s.AddFile("", "fileAAAAAAAAAA", "a.bin", 100003);
  Item copy = a;
  std::string whole = ContentBytes(copy);
  ASSERT_EQ(whole.size(), 100003u);
  EXPECT_EQ(whole, ContentBytes(copy));
  // 7, 8 and 9 lie around an 8-byte boundary, and the read at 65535 crosses 64 KiB. At 99999 just
  // 4 of the 13 bytes asked for exist; substr() cuts the expected text there, so ContentBytes()
  // has to stop at the end of the file too.
  for (int64_t off : {0, 1, 7, 8, 9, 65535, 99999}) {
    EXPECT_EQ(ContentBytes(copy, off, 13), whole.substr(static_cast<size_t>(off), 13)) << off;
  }
  Item other = copy;
  // Same name and size, other ID: the bytes must differ, so that a test notices when it is served
  // the wrong file.
  other.id = "fileBBBBBBBBBB";
  EXPECT_NE(ContentBytes(other), whole);
  EXPECT_EQ(ContentSha256(copy).size(), 64u);
}

// ---------------------------------------------------------------- API

TEST_F(FakeGoogleTest, ApiKeyStatesAnswerGoogleErrorBodies) {
  ServeBasic();
  struct Case {
    std::string key;
    int status;
    std::string reason;  // a reason found in errors[] or details[]
  };
  // The disabled key has two rows because its one answer carries two reasons, and each row checks
  // for one of them. The empty key stands for a request with no key parameter at all.
  const Case cases[] = {
      {"fake-api-key-invalid", 400, "API_KEY_INVALID"},
      {"never-heard-of-it", 400, "API_KEY_INVALID"},
      {"fake-api-key-blocked", 403, "API_KEY_SERVICE_BLOCKED"},
      {"fake-api-key-referrer", 403, "API_KEY_HTTP_REFERRER_BLOCKED"},
      {"fake-api-key-ip", 403, "API_KEY_IP_ADDRESS_BLOCKED"},
      {"fake-api-key-disabled", 403, "accessNotConfigured"},
      {"fake-api-key-disabled", 403, "SERVICE_DISABLED"},
      {"", 403, "forbidden"},
  };
  for (const auto& c : cases) {
    // Getting an item and listing a folder must both refuse a bad key. Both paths already have a
    // query, so the key can be added with "&".
    for (const char* path : {"/drive/v3/files/filBasicReadme0001?fields=id",
                             "/drive/v3/files?q=%27fldBasicRoot000001%27+in+parents"}) {
      std::string target = std::string(path) + (c.key.empty() ? "" : "&key=" + c.key);
      Reply r = Get(kApiHost, target);
      EXPECT_EQ(r.status, c.status) << c.key << " " << path;
      json body = json::parse(r.body, nullptr, false);
      // Reasons from both lists are gathered into one text and searched together. A list that is
      // absent counts as empty, so the check doesn't depend on which of the two holds the reason.
      std::string reasons;
      for (const auto& e : body["error"].value("errors", json::array()))
        reasons += e.value("reason", "") + " ";
      for (const auto& d : body["error"].value("details", json::array()))
        reasons += d.value("reason", "") + " ";
      EXPECT_NE(reasons.find(c.reason), std::string::npos) << c.key << ": " << r.body;
    }
  }
  Reply invalid = Get(kApiHost, "/drive/v3/files/x?key=fake-api-key-invalid");
  EXPECT_NE(invalid.body.find("API key not valid"), std::string::npos);
}

// Walks a folder of 2500 files page by page as a client would, then checks refused parameters, and
// last a folder whose page tokens go in circles.
TEST_F(FakeGoogleTest, ListingPagesThroughLargeFolder) {
  Scenario s;
  // Api() sends kKey with each call, so a scenario built by hand has to list it as valid; a key
  // the server doesn't know is answered with 400, as the key test above shows.
  s.apiKeys[kKey] = KeyState::kValid;
  s.AddFolder("", "bigFolder0001", "Big");
  // Counting from 10000 gives all IDs the same length, from bigChild10000 to bigChild12499, and
  // the set below shows that none is missing or listed twice.
  for (int i = 0; i < 2500; ++i)
    s.AddFile("bigFolder0001", "bigChild" + std::to_string(10000 + i), "f.bin", 10);
  s.AddFile("bigFolder0001", "trashedChild1", "t.bin", 1).trashed = true;
  Serve(std::move(s));

  std::set<std::string> seen;
  std::vector<size_t> pages;
  std::string token;
  do {
    // Decoded, the query reads 'bigFolder0001' in parents and trashed = false. Client() sends
    // targets as written, so they have to be encoded here.
    std::string q =
        "/files?q=%27bigFolder0001%27+in+parents+and+trashed+%3D+false&pageSize=1000"
        "&includeItemsFromAllDrives=true&supportsAllDrives=true"
        "&fields=nextPageToken,files(id,name,size)";
    if (!token.empty()) q += "&pageToken=" + token;
    Reply r = Api(q);
    ASSERT_EQ(r.status, 200) << r.body;
    json page = json::parse(r.body);
    pages.push_back(page["files"].size());
    for (const auto& f : page["files"]) {
      // The fields parameter asks for id, name and size, so anything else in an entry means the
      // mask was not applied.
      EXPECT_FALSE(f.contains("mimeType")) << "fields not honoured";
      seen.insert(f["id"].get<std::string>());
    }
    // The last page has no token, which gives "" and ends the loop. The limit of five pages stops
    // a server that keeps handing out tokens; the comparison of page sizes then fails instead of
    // the test hanging.
    token = page.value("nextPageToken", "");
    EXPECT_EQ(token.find("bigFolder"), std::string::npos) << "token should be opaque";
  } while (!token.empty() && pages.size() < 5);
  EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(seen.size(), 2500u);
  EXPECT_EQ(seen.count("trashedChild1"), 0u);

  // A page size of 1000 is accepted above, so 1001 and 0 lie outside the range. A token the server
  // didn't issue and a query other than a folder listing must also be refused, not answered with a
  // wrong listing.
  const char* bad[] = {"/files?q=%27bigFolder0001%27+in+parents&pageSize=1001",
                       "/files?q=%27bigFolder0001%27+in+parents&pageSize=0",
                       "/files?q=%27bigFolder0001%27+in+parents&pageToken=forged",
                       "/files?q=name+contains+%27x%27"};
  for (const char* q : bad) EXPECT_EQ(Api(q).status, 400) << q;

  // A folder that repeats its page token: every page, the last included,
  // hands out the token of the second page.
  fake_->Update([](Scenario& sc) { sc.Find("bigFolder0001")->faults.repeatPageToken = true; });
  std::vector<std::string> tokens;
  token.clear();
  // A fixed number of requests, because waiting for an empty token would never end here. Four is
  // one more than the three pages the folder has, so the request after the real end is covered as
  // well.
  for (int i = 0; i < 4; ++i) {
    std::string q = "/files?q=%27bigFolder0001%27+in+parents&pageSize=1000&fields=nextPageToken,files(id)";
    if (!token.empty()) q += "&pageToken=" + token;
    Reply r = Api(q);
    ASSERT_EQ(r.status, 200) << r.body;
    token = json::parse(r.body).value("nextPageToken", "");
    tokens.push_back(token);
  }
  // Needed before the comparison: four empty tokens would also be equal to each other.
  ASSERT_FALSE(tokens[0].empty());
  EXPECT_EQ(tokens, std::vector<std::string>(4, tokens[0]));
}

TEST_F(FakeGoogleTest, FilesGetHonoursFieldsShortcutsAndResourceKeys) {
  ServeBasic();
  Reply r = Api("/files/filBasicReport0001?fields=id,name,size,md5Checksum");
  ASSERT_EQ(r.status, 200);
  json j = json::parse(r.body);
  // Compares the whole object, so an extra field fails as much as a missing one. The size is text,
  // not a number, as the Drive API writes 64-bit integers.
  EXPECT_EQ(j, (json{{"id", "filBasicReport0001"},
                     {"name", "Report 2.pdf"},
                     {"size", "20000"},
                     {"md5Checksum", ContentMd5(ItemOf("filBasicReport0001"))}}));

  j = json::parse(Api("/files/shcBasicToShared01?fields=id,name,mimeType,shortcutDetails").body);
  // The shortcut reports its own type, while the ID and type of what it points to sit in
  // shortcutDetails. A client has to look there to learn that the target is a PDF.
  EXPECT_EQ(j["mimeType"], "application/vnd.google-apps.shortcut");
  EXPECT_EQ(j["shortcutDetails"]["targetId"], "filOtherManual0001");
  EXPECT_EQ(j["shortcutDetails"]["targetMimeType"], "application/pdf");

  // Google-native documents carry no size; unshared, trashed-out and unknown items.
  j = json::parse(Api("/files/docBasicDocument01?fields=id,size,mimeType").body);
  EXPECT_FALSE(j.contains("size"));
  // Items that aren't shared are answered exactly like one that doesn't exist, so a client can't
  // tell the two apart by the status.
  EXPECT_EQ(Api("/files/filBasicUnshared01").status, 404);
  EXPECT_EQ(Api("/files/filOtherPrivate001").status, 404);
  EXPECT_EQ(Api("/files/noSuchItem000001").status, 404);

  // An item with a resource key is only found when the key comes along.
  EXPECT_EQ(Api("/files/filBasicKeyed00001").status, 404);
  EXPECT_EQ(
      Api("/files/filBasicKeyed00001", {{"X-Goog-Drive-Resource-Keys", "filBasicKeyed00001/wrong"}}).status,
      404);
  // The header is a comma-separated list of ID/key pairs. The pair for another item comes first
  // here, so the server has to search the list rather than read its first entry.
  EXPECT_EQ(Api("/files/filBasicKeyed00001",
                {{"X-Goog-Drive-Resource-Keys", "other0000001/x,filBasicKeyed00001/0-keyedFileKey"}})
                .status,
            200);
  std::string listKeyed = "/files?q=%27fldBasicKeyed00001%27+in+parents+and+trashed+%3D+false";
  // Listing a keyed folder without its key is refused like getting it.
  EXPECT_EQ(Api(listKeyed).status, 404);
  json keyed = json::parse(Api(listKeyed + "&fields=files(id,resourceKey)",
                               {{"X-Goog-Drive-Resource-Keys", "fldBasicKeyed00001/0-keyedFolderKey"}})
                               .body);
  // The listed file has a key of its own, different from its folder's. A client has to take it
  // from the listing in order to fetch the file afterwards.
  EXPECT_EQ(keyed["files"], json::parse(R"([{"id":"filBasicKeyed00001","resourceKey":"0-keyedFileKey"}])"));
}

TEST_F(FakeGoogleTest, MediaAndExportDownloads) {
  ServeBasic();
  // A copy, because the next ItemOf() call replaces the snapshot a reference would point into.
  const Item report = ItemOf("filBasicReport0001");
  Reply whole = Api("/files/filBasicReport0001?alt=media");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, ContentBytes(report));
  EXPECT_EQ(whole.Header("Content-Length"), "20000");

  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    int64_t from;
    int64_t length;
  };
  const Case cases[] = {
      {"bytes=1000-", 206, "bytes 1000-19999/20000", 1000, 19000},
      {"bytes=10-19", 206, "bytes 10-19/20000", 10, 10},
      {"bytes=19990-30000", 206, "bytes 19990-19999/20000", 19990, 10},
      {"bytes=-5", 206, "bytes 19995-19999/20000", 19995, 5},
      {"bytes=20000-", 416, "bytes */20000", 0, 0},
      {"bytes=50000-", 416, "bytes */20000", 0, 0},
  };
  for (const auto& c : cases) {
    Reply r = Api("/files/filBasicReport0001?alt=media", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange) << c.range;
    // A 416 answer holds no file data, so its body isn't compared.
    if (c.status == 206) {
      EXPECT_EQ(r.body, ContentBytes(report, c.from, c.length)) << c.range;
    }
  }

  // A Google document has no stored bytes to send. The request is refused with a reason, and the
  // content is reached through an export instead.
  Reply doc = Api("/files/docBasicDocument01?alt=media");
  EXPECT_EQ(doc.status, 403);
  EXPECT_NE(doc.body.find("fileNotDownloadable"), std::string::npos);

  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  Reply exp = Api("/files/docBasicDocument01/export?mimeType=" + docx);
  ASSERT_EQ(exp.status, 200);
  // ExportBody() computes the expected file here, in the test, so an export of the same item and
  // type has to give the same bytes each time.
  EXPECT_EQ(exp.body, *ExportBody(ItemOf("docBasicDocument01"), docx));
  EXPECT_EQ(exp.Header("Content-Type"), docx);
  // An export type the document doesn't offer is a bad request, 400, while a form is refused with
  // 403 even for PDF.
  EXPECT_EQ(Api("/files/docBasicDocument01/export?mimeType=image/png").status, 400);
  Reply formExport = Api("/files/frmBasicForm000001/export?mimeType=application/pdf");
  EXPECT_EQ(formExport.status, 403);
}

// ---------------------------------------------------------------- pages

TEST_F(FakeGoogleTest, EmbeddedFolderViewHasFlipEntries) {
  ServeBasic();
  Reply r = Get(kDriveHost, "/embeddedfolderview?hl=en&id=fldBasicPhotos0001");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>Photos</title>"), std::string::npos);
  // One anchor wraps the icon and the title.
  EXPECT_TRUE(RE2::PartialMatch(
      r.body,
      R"re(<div class="flip-entry" id="entry-filBasicPhoto00001"[^>]*><div class="flip-entry-info"><a href="https://drive.google.com/file/d/filBasicPhoto00001/view\?usp=drive_web"[^>]*><div class="flip-entry-list-icon"><img [^>]*></div><div class="flip-entry-title">IMG_0001.jpg</div></a>)re"))
      << r.body;
  EXPECT_NE(r.body.find("href=\"https://drive.google.com/drive/folders/fldBasicEmpty00001\""),
            std::string::npos);

  // Names are escaped; shortcuts link to their target under their own name;
  // documents and forms link to their editors; keyed folders carry the key.
  Reply root = Get(kDriveHost, "/embeddedfolderview?id=fldBasicRoot000001");
  EXPECT_NE(root.body.find("photo &quot;1&quot; &lt;small&gt;.jpg"), std::string::npos);
  // The link holds the target's ID and the title the shortcut's own name; a client that goes by
  // the link gets the right file under the name shown in the folder.
  EXPECT_TRUE(RE2::PartialMatch(
      root.body, R"re(file/d/filOtherManual0001/view[^"]*"[^>]*>.*?flip-entry-title">Link to manual<)re"));
  EXPECT_NE(root.body.find("https://docs.google.com/forms/d/frmBasicForm000001/edit"), std::string::npos);
  EXPECT_NE(root.body.find("https://docs.google.com/drawings/d/docBasicDrawing001/edit"), std::string::npos);
  EXPECT_NE(root.body.find("folders/fldBasicKeyed00001?resourcekey=0-keyedFolderKey"), std::string::npos);
  EXPECT_EQ(root.body.find("filBasicTrashed001"), std::string::npos);

  // An empty folder's view still has the (empty) entries container.
  Reply empty = Get(kDriveHost, "/embeddedfolderview?id=fldBasicEmpty00001");
  EXPECT_NE(empty.body.find("<title>Empty</title>"), std::string::npos);
  EXPECT_NE(empty.body.find("<div class=\"flip-entries\"></div>"), std::string::npos) << empty.body;
  // The closing quote in the search text matters: flip-entry" matches the class of an entry but
  // not that of the container, flip-entries", which this page does have.
  EXPECT_EQ(empty.body.find("flip-entry\""), std::string::npos);

  // Changes the scenario of the running server. Each fault goes on a different folder, so every
  // page requested below shows a single one.
  fake_->Update([](Scenario& s) {
    s.Find("fldBasicPhotos0001")->faults.embeddedSplit = true;
    s.Find("fldBasicEmpty00001")->faults.embeddedNoTitle = true;
    s.Find("fldBasicRoot000001")->faults.embeddedInterstitial = true;
  });
  // A consent page in place of the view: titled, no entries, no container,
  // no link to any item.
  Reply consent = Get(kDriveHost, "/embeddedfolderview?id=fldBasicRoot000001");
  // The consent page comes with status 200, so a client can't recognise it by the status and has
  // to notice that the container is missing.
  EXPECT_EQ(consent.status, 200);
  EXPECT_NE(consent.body.find("<title>Before you continue to Google Drive</title>"), std::string::npos);
  // The shortened text is the common start of "flip-entry" and "flip-entries", so one search rules
  // out both.
  EXPECT_EQ(consent.body.find("flip-entr"), std::string::npos);
  EXPECT_FALSE(RE2::PartialMatch(consent.body, R"re(href="https://drive\.google\.com/(file|drive))re"));
  Reply split = Get(kDriveHost, "/embeddedfolderview?id=fldBasicPhotos0001");
  // With the split fault the icon and the title each have their own anchor. A parser that expects
  // a single link around both would miss the name.
  EXPECT_TRUE(RE2::PartialMatch(
      split.body,
      R"re(<a href="([^"]+)"[^>]*><div class="flip-entry-list-icon"><img [^>]*></div></a><a href="([^"]+)"[^>]*><div class="flip-entry-title">IMG_0001.jpg</div></a>)re"));
  EXPECT_EQ(Get(kDriveHost, "/embeddedfolderview?id=fldBasicEmpty00001").body.find("<title>"),
            std::string::npos);
}

// The names carry quotes, brackets, a slash, a closing script tag and a character beyond U+FFFF,
// so they have to survive HTML escaping in the title and two layers, JSON inside a JavaScript
// string, in the listing.
TEST_F(FakeGoogleTest, FolderPageCarriesEscapedListing) {
  Scenario s;
  s.AddFolder("", "pageFolder001", "Müsic \"live\"");
  s.AddFile("pageFolder001", "pageChild0001", "It's [a] \"tricky\" </script> name \xF0\x9F\x8E\xB5.mp3", 10);
  s.AddDoc("pageFolder001", "pageChild0002", "Doc/with/slashes", kDocumentMime);
  Serve(std::move(s));

  Reply r = Get(kDriveHost, "/drive/folders/pageFolder001?hl=en");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<meta property=\"og:title\" content=\"Müsic &quot;live&quot;\">"),
            std::string::npos);
  std::string literal;
  // The pattern takes either a plain character or a backslash with the one after it, so an escaped
  // quote inside the literal doesn't end the match early.
  ASSERT_TRUE(RE2::PartialMatch(r.body, R"re(window\['_DRIVE_ivd'\] = '((?:[^'\\]|\\.)*)')re", &literal));
  // A browser ends the script at the first closing tag, even inside a string. The slash in the
  // name therefore has to be written as an escape.
  EXPECT_EQ(literal.find("</script>"), std::string::npos);
  EXPECT_NE(literal.find("\\x22"), std::string::npos);
  EXPECT_NE(literal.find("\\x5b"), std::string::npos);
  EXPECT_NE(literal.find("\\/"), std::string::npos);
  // The order is fixed: undo the JavaScript escapes first, and what remains is JSON text with
  // escapes of its own. Element 0 holds one row per child, with the ID at index 0, the name at 2
  // and the type at 3.
  json data = json::parse(JsDecode(literal));
  ASSERT_TRUE(data[0].is_array());
  ASSERT_EQ(data[0].size(), 2u);
  EXPECT_EQ(data[0][0][0], "pageChild0001");
  EXPECT_EQ(data[0][0][2], "It's [a] \"tricky\" </script> name \xF0\x9F\x8E\xB5.mp3");
  // The scenario gives no type for this file, so the server has to supply one. The rows come in
  // the order the items were added; sorted by name, the document would be first.
  EXPECT_EQ(data[0][0][3], "audio/mpeg");
  EXPECT_EQ(data[0][1][2], "Doc/with/slashes");
  EXPECT_EQ(data[0][1][3], "application/vnd.google-apps.document");
}

TEST_F(FakeGoogleTest, ViewOpenEditorAndSignInPages) {
  ServeBasic();
  struct Case {
    std::string host;
    std::string target;
    int status;
    std::string expect;  // in Location for redirects, in the body otherwise
  };
  // "/open" and a view address that doesn't fit the item's type both redirect to the page that
  // does, and a resource key is carried along. Unlike the API, the web pages tell the two misses
  // apart: an item that isn't shared, or lacks its key, leads to sign-in, while an unknown ID gets
  // 404.
  const Case cases[] = {
      {std::string(kDriveHost), "/file/d/filBasicReport0001/view?hl=en", 200,
       "<title>Report 2.pdf - Google Drive</title>"},
      {std::string(kDriveHost), "/file/d/filBasicReport0001/view", 200,
       "<meta property=\"og:title\" content=\"Report 2.pdf\">"},
      {std::string(kDriveHost), "/open?id=fldBasicPhotos0001", 302,
       "https://drive.google.com/drive/folders/fldBasicPhotos0001"},
      {std::string(kDriveHost), "/open?id=filBasicReport0001", 302,
       "https://drive.google.com/file/d/filBasicReport0001/view"},
      {std::string(kDriveHost), "/open?id=docBasicSlides0001&hl=en", 302,
       "https://docs.google.com/presentation/d/docBasicSlides0001/edit"},
      {std::string(kDriveHost), "/open?id=fldBasicKeyed00001&resourcekey=0-keyedFolderKey", 302,
       "folders/fldBasicKeyed00001?resourcekey=0-keyedFolderKey"},
      {std::string(kDriveHost), "/file/d/docBasicSheet00001/view", 302,
       "https://docs.google.com/spreadsheets/d/docBasicSheet00001/edit"},
      {std::string(kDocsHost), "/document/d/docBasicDocument01/edit?hl=en", 200,
       "<title>Notes - Google Docs</title>"},
      {std::string(kDocsHost), "/forms/d/frmBasicForm000001/viewform", 200,
       "<title>Survey - Google Forms</title>"},
      {std::string(kDriveHost), "/file/d/filBasicUnshared01/view", 302,
       "https://accounts.google.com/ServiceLogin?"},
      {std::string(kDriveHost), "/embeddedfolderview?id=fldBasicKeyed00001", 302,
       "https://accounts.google.com/ServiceLogin?"},
      {std::string(kDriveHost), "/file/d/noSuchItem000001/view", 404, "Error 404"},
      {std::string(kDriveHost), "/open?id=noSuchItem000001", 404, "Error 404"},
      {std::string(kSignInHost), "/ServiceLogin?continue=x", 200, "Sign in"},
  };
  for (const auto& c : cases) {
    Reply r = Get(c.host, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Integer division groups the statuses: 302 / 100 is 3, so any redirect is judged by its
    // Location and anything else by its body.
    std::string where = c.status / 100 == 3 ? r.Header("Location") : r.body;
    EXPECT_NE(where.find(c.expect), std::string::npos) << c.target << " -> " << where;
  }
  fake_->Update([](Scenario& s) { s.Find("filBasicReport0001")->faults.viewNoTitle = true; });
  // With this fault the page still loads but names no file: the title is the bare product name and
  // the og:title tag is gone. A client must not take that title for a file name.
  Reply hidden = Get(kDriveHost, "/file/d/filBasicReport0001/view");
  EXPECT_NE(hidden.body.find("<title>Google Drive</title>"), std::string::npos);
  EXPECT_EQ(hidden.body.find("og:title"), std::string::npos);
}

TEST_F(FakeGoogleTest, DocsWebExports) {
  ServeBasic();
  struct Case {
    std::string target;
    std::string mime;
    std::string filename;
  };
  // The expected file name is the document's name with the extension of the requested format.
  // Drawings have the format in the path, the other three in the query.
  const Case cases[] = {
      {"/document/d/docBasicDocument01/export?format=docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Notes.docx"},
      {"/spreadsheets/d/docBasicSheet00001/export?format=pdf", "application/pdf", "Budget.pdf"},
      {"/presentation/d/docBasicSlides0001/export?format=pptx",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation", "Deck.pptx"},
      {"/drawings/d/docBasicDrawing001/export/png", "image/png", "Diagram.png"},
  };
  for (const auto& c : cases) {
    Reply r = Get(kDocsHost, c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.mime);
    EXPECT_NE(r.Header("Content-Disposition").find("filename=\"" + c.filename + "\""), std::string::npos);
  }
  // On the web a form's export is a missing page, 404, where the API answered the same wish with
  // 403.
  EXPECT_EQ(Get(kDocsHost, "/forms/d/frmBasicForm000001/export?format=pdf").status, 404);
  fake_->Update([](Scenario& s) { s.Find("docBasicDocument01")->faults.signIn = true; });
  Reply refused = Get(kDocsHost, "/document/d/docBasicDocument01/export?format=pdf");
  EXPECT_EQ(refused.status, 302);
  EXPECT_NE(refused.Header("Location").find("ServiceLogin"), std::string::npos);
}

// ---------------------------------------------------------------- downloads

TEST_F(FakeGoogleTest, DirectUserContentDownload) {
  ServeBasic();
  Reply r = Get(kUserContentHost, "/download?confirm=t&export=download&id=filBasicReport0010");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ContentBytes(ItemOf("filBasicReport0010")));
  // (httplib's client percent-decodes header values, so the extended name reads back plain.)
  EXPECT_EQ(
      r.Header("Content-Disposition").rfind("attachment; filename=\"Report 10.pdf\"; filename*=UTF-8''", 0),
      0u);
  // The file has 30,000 bytes, so a range from 29990 leaves the last 10.
  Reply ranged =
      Get(kUserContentHost, "/download?export=download&id=filBasicReport0010", {{"Range", "bytes=29990-"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body.size(), 10u);

  // Without its key the file leads to a redirect, not to the 404 the API gives. On the web the key
  // travels as a query parameter instead of a header.
  Reply keyedMissingKey = Get(kUserContentHost, "/download?export=download&id=filBasicKeyed00001");
  EXPECT_EQ(keyedMissingKey.status, 302);
  Reply keyed =
      Get(kUserContentHost, "/download?export=download&id=filBasicKeyed00001&resourcekey=0-keyedFileKey");
  EXPECT_EQ(keyed.status, 200);
  Reply missing = Get(kUserContentHost, "/download?export=download&id=noSuchItem000001");
  EXPECT_EQ(missing.status, 404);
  // An HTML type and no Content-Disposition are the signs by which a client tells a page from a
  // file; the file answers above name an attachment.
  EXPECT_EQ(missing.Header("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_EQ(missing.Header("Content-Disposition"), "");

  Reply uc = Get(kDriveHost, "/uc?export=download&id=filBasicReport0010");
  // The older address sends no bytes itself but points to the user-content host.
  EXPECT_EQ(uc.status, 303);
  EXPECT_EQ(uc.Header("Location"),
            "https://drive.usercontent.google.com/download?id=filBasicReport0010&export=download");
}

// Follows the way a large file takes: a first request gets a page with a form, and the form's
// values make up the address that yields the file. The second half repeats it with a cookie
// required on top.
TEST_F(FakeGoogleTest, ConfirmationFormNeedsItsUuidAndCookie) {
  ServeBasic();
  // confirm=t alone doesn't release the file; this address keeps leading to the page until the
  // uuid from the form is added.
  const std::string first = "/download?confirm=t&export=download&id=filBasicLarge00001";
  Reply page = Get(kUserContentHost, first);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Disposition"), "");
  ASSERT_NE(
      page.body.find(
          R"re(<form id="download-form" action="https://drive.usercontent.google.com/download" method="get">)re"),
      std::string::npos);
  std::map<std::string, std::string> inputs;
  // FindAndConsume() moves this view past each match, so the loop visits one input after the other
  // and stops when none is left. It only points into page.body, which must stay unchanged
  // meanwhile.
  re2::StringPiece rest(page.body);
  std::string name;
  std::string value;
  while (RE2::FindAndConsume(&rest, R"re(<input type="hidden" name="([^"]+)" value="([^"]*)")re", &name,
                             &value)) {
    inputs[name] = value;
  }
  // Counted before the lookups below, because operator[] on a map would add a missing name and so
  // change the count.
  EXPECT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs["id"], "filBasicLarge00001");
  EXPECT_EQ(inputs["export"], "download");
  EXPECT_EQ(inputs["confirm"], "t");
  ASSERT_FALSE(inputs["uuid"].empty());

  std::string confirmed = "/download?confirm=t&export=download&id=filBasicLarge00001&uuid=" + inputs["uuid"];
  Reply file = Get(kUserContentHost, confirmed);
  ASSERT_EQ(file.status, 200);
  // 3 MiB, 3 × 1024 × 1024. The page also comes with status 200, so the size and content are what
  // show that this is the file.
  EXPECT_EQ(file.body.size(), 3145728u);
  EXPECT_EQ(file.body, ContentBytes(ItemOf("filBasicLarge00001")));
  EXPECT_EQ(
      Get(kUserContentHost, first + "&uuid=00000000-0000-4000-a000-000000000000").Header("Content-Type"),
      "text/html; charset=utf-8");

  // Cookie variant: the page sets a cookie that must come back with the uuid.
  fake_->Update([](Scenario& s) { s.Find("filBasicLarge00001")->faults.cookie = true; });
  // The page has to be fetched again: the earlier one was made before the cookie was required and
  // didn't set it.
  page = Get(kUserContentHost, first);
  std::string cookie = page.Header("Set-Cookie");
  ASSERT_NE(cookie.find("download_warning_"), std::string::npos);
  std::string uuid;
  ASSERT_TRUE(RE2::PartialMatch(page.body, R"re(name="uuid" value="([^"]+)")re", &uuid));
  std::string url = "/download?confirm=t&export=download&id=filBasicLarge00001&uuid=" + uuid;
  // The right uuid without the cookie gets the form again, not an error.
  EXPECT_EQ(Get(kUserContentHost, url).body.find("download-form") != std::string::npos, true);
  // Cuts the cookie at the first ";" so that its name and value go back without attributes. The
  // other cookie in front checks that the server looks through the whole header.
  Reply withCookie =
      Get(kUserContentHost, url, {{"Cookie", "other=1; " + cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(withCookie.status, 200);
  EXPECT_EQ(withCookie.body.size(), 3145728u);
}

TEST_F(FakeGoogleTest, OlderConfirmLinkAndDownloadUrlVariants) {
  ServeBasic();
  fake_->Update([](Scenario& s) {
    s.Find("filBasicLarge00001")->faults.confirm = Confirm::kLegacy;
    s.Find("filBasicReport0001")->faults.confirm = Confirm::kDownloadUrl;
  });
  // Legacy: a relative "/uc" link with &amp; separators, followed on the same host.
  for (auto host : {kUserContentHost, kDriveHost}) {
    // Each host has its own first address for a download, but the link in the page must work on
    // whichever host served it.
    std::string first = host == kDriveHost ? "/uc?export=download&id=filBasicLarge00001"
                                           : "/download?confirm=t&export=download&id=filBasicLarge00001";
    Reply page = Get(host, first);
    ASSERT_EQ(page.status, 200) << host;
    std::string href;
    ASSERT_TRUE(RE2::PartialMatch(page.body, R"re(href="(/uc\?export=download[^"]+)")re", &href))
        << page.body;
    EXPECT_TRUE(RE2::PartialMatch(
        href, R"re(^/uc\?export=download&amp;confirm=[-\w]{4}&amp;id=filBasicLarge00001$)re"))
        << href;
    // The link is taken from HTML source, where "&" is written "&amp;". Sent as it stands, it
    // would have a parameter called "amp;confirm" and no confirm code.
    Reply file = Get(host, HtmlDecode(href));
    EXPECT_EQ(file.status, 200) << host;
    EXPECT_EQ(file.body.size(), 3145728u) << host;
  }
  // A code that has the right form but wasn't handed out brings the page with the link again.
  EXPECT_NE(
      Get(kDriveHost, "/uc?export=download&confirm=ZZZZ&id=filBasicLarge00001").body.find("uc-download-link"),
      std::string::npos);

  // The third style has neither form nor link: the address sits as an escaped string in the page's
  // script, so it goes through JsDecode() rather than HtmlDecode().
  Reply page = Get(kUserContentHost, "/download?confirm=t&export=download&id=filBasicReport0001");
  std::string escaped;
  ASSERT_TRUE(RE2::PartialMatch(page.body, R"#("downloadUrl":"([^"]+)")#", &escaped)) << page.body;
  std::string url = JsDecode(escaped);
  const std::string prefix = "https://drive.usercontent.google.com";
  // Guards the cut below: only when the address starts with the host may that many characters be
  // dropped to leave the path and query that Get() expects.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  Reply file = Get(kUserContentHost, url.substr(prefix.size()));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, ContentBytes(ItemOf("filBasicReport0001")));
}

TEST_F(FakeGoogleTest, RefusedDownloadsOnApiAndWeb) {
  ServeBasic();
  struct Case {
    std::string fault;
    int apiStatus;
    std::string apiReason;
    int webStatus;
    std::string webText;  // in the page, or in Location for a redirect
  };
  // The first three faults refuse both ways of downloading. signIn concerns the web alone: the API
  // still sends the file with 200, hence the empty reason, while the web redirects to the sign-in
  // page.
  const Case cases[] = {
      {"quota", 403, "downloadQuotaExceeded", 403, "Too many users have viewed or downloaded this file"},
      {"abusive", 403, "cannotDownloadAbusiveFile", 403,
       "<p class=\"uc-error-subcaption\">This file has been identified as malware"},
      {"notDownloadable", 403, "fileNotDownloadable", 403, "uc-error-subcaption"},
      {"signIn", 200, "", 302, "https://accounts.google.com/ServiceLogin"},
  };
  for (const auto& c : cases) {
    fake_->Update([&](Scenario& s) {
      Faults& f = s.Find("filBasicReport0001")->faults;
      // Clears what the row before had set, so that one fault is active at a time.
      f = Faults{};
      if (c.fault == "quota") f.quota = true;
      if (c.fault == "abusive") f.abusive = true;
      if (c.fault == "notDownloadable") f.notDownloadable = true;
      if (c.fault == "signIn") f.signIn = true;
    });
    Reply api = Api("/files/filBasicReport0001?alt=media");
    EXPECT_EQ(api.status, c.apiStatus) << c.fault;
    if (!c.apiReason.empty()) {
      EXPECT_NE(api.body.find(c.apiReason), std::string::npos) << api.body;
    }
    Reply web = Get(kUserContentHost, "/download?confirm=t&export=download&id=filBasicReport0001");
    EXPECT_EQ(web.status, c.webStatus) << c.fault;
    std::string where = web.status == 302 ? web.Header("Location") : web.body;
    EXPECT_NE(where.find(c.webText), std::string::npos) << c.fault << ": " << where;
  }
}

TEST_F(FakeGoogleTest, FirstRequestsFailThenRecover) {
  ServeBasic();
  struct Case {
    int status;
    std::vector<std::string> on;
    std::string host;
    std::string target;
    std::string marker;  // in the failing body
  };
  // An empty `on` leaves the choice of requests to the default, which includes downloads through
  // the API and the web. The last row names "api.get" so that a metadata request fails instead.
  const Case cases[] = {
      {429,
       {},
       std::string(kApiHost),
       "/drive/v3/files/filBasicReport0001?alt=media&key=fake-api-key-valid",
       "rateLimitExceeded"},
      {403,
       {},
       std::string(kApiHost),
       "/drive/v3/files/filBasicReport0001?alt=media&key=fake-api-key-valid",
       "userRateLimitExceeded"},
      {503,
       {},
       std::string(kUserContentHost),
       "/download?export=download&id=filBasicReport0001",
       "Error 503"},
      {500,
       {"api.get"},
       std::string(kApiHost),
       "/drive/v3/files/filBasicReport0001?key=fake-api-key-valid",
       "internalError"},
  };
  for (const auto& c : cases) {
    // The server is reset and the faults start blank for each row; all rows use the same file, and
    // failures already spent must not count towards the next row's two.
    fake_->Reset();
    fake_->Update([&](Scenario& s) {
      Faults& f = s.Find("filBasicReport0001")->faults;
      f = Faults{};
      f.failCount = 2;
      f.failStatus = c.status;
      f.failOn = c.on;
    });
    // failCount is 2, so the first and second request fail and the third, after the loop, is
    // served.
    for (int i = 0; i < 2; ++i) {
      Reply r = Get(c.host, c.target);
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_NE(r.body.find(c.marker), std::string::npos) << r.body;
    }
    EXPECT_EQ(Get(c.host, c.target).status, 200) << c.target;
  }
  // Downloads are the default target of an item's failures; its metadata is not.
  EXPECT_EQ(Api("/files/filBasicReport0010").status, 200);

  // Server-wide failures hit every kind by default.
  fake_->Reset();
  fake_->Update([](Scenario& s) {
    s.Find("filBasicReport0001")->faults = Faults{};
    s.server.failCount = 1;
    s.server.failStatus = 502;
  });
  // With a count of 1 for the whole server, the first request uses up the failure even though it
  // is a page and not a download, and the second succeeds.
  EXPECT_EQ(Get(kDriveHost, "/embeddedfolderview?id=fldBasicRoot000001").status, 502);
  EXPECT_EQ(Get(kDriveHost, "/embeddedfolderview?id=fldBasicRoot000001").status, 200);
}

// Covers answers that go wrong in their bytes rather than their status. Each block sets one fault
// on the same file through setFaults and requests the file over the API or the web.
TEST_F(FakeGoogleTest, ByteFaults) {
  ServeBasic();
  const Item report = ItemOf("filBasicReport0001");
  const std::string media = "/drive/v3/files/filBasicReport0001?alt=media&key=fake-api-key-valid";
  // Starts each block from a reset server and blank faults, then lets the caller set what it
  // needs. Calling it with an empty function switches everything off.
  auto setFaults = [&](const std::function<void(Faults&)>& fn) {
    fake_->Reset();
    fake_->Update([&](Scenario& s) {
      Faults& f = s.Find("filBasicReport0001")->faults;
      f = Faults{};
      fn(f);
    });
  };

  // Dropped once at byte 5000, then whole; a resume past the drop point is unaffected.
  setFaults([](Faults& f) { f.dropAt = 5000; });
  // The headers promise 20,000 bytes but the connection ends early, so httplib reports a failure
  // and the status stays 0. The next request is whole because a drop happens once unless dropTimes
  // says otherwise.
  EXPECT_EQ(Get(kApiHost, media).status, 0);
  EXPECT_EQ(Get(kApiHost, media).body, ContentBytes(report));
  setFaults([](Faults& f) {
    f.dropAt = 5000;
    // -1 repeats the drop without limit. The ranged request below still succeeds, which shows that
    // dropAt is a position in the file and not a count of bytes sent; the request for the whole
    // file runs into it.
    f.dropTimes = -1;
  });
  EXPECT_EQ(Get(kApiHost, media, {{"Range", "bytes=6000-"}}).status, 206);
  EXPECT_EQ(Get(kUserContentHost, "/download?export=download&id=filBasicReport0001").status, 0);

  // Stalled: the body stops and the client's read times out; the next request is whole.
  setFaults([](Faults& f) { f.stallAt = 100; });
  // A read time-out of one second instead of the usual 20 keeps the test short.
  EXPECT_EQ(Get(kApiHost, media, {}, 1).status, 0);
  EXPECT_EQ(Get(kApiHost, media).body, ContentBytes(report));
  setFaults([](Faults& f) {
    f.stallAt = 100;
    // A pause of 50 ms is far below the client's time-out, so the body arrives late but complete.
    f.stallMs = 50;
  });
  EXPECT_EQ(Get(kApiHost, media).body, ContentBytes(report));

  setFaults([](Faults& f) { f.ignoreRange = true; });
  Reply ignored = Get(kApiHost, media, {{"Range", "bytes=1000-"}});
  // The status is the only hint: a client that asked for byte 1000 onwards and appends this answer
  // without checking for 206 would write the file's start in the wrong place.
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body.size(), 20000u);

  setFaults([](Faults& f) { f.wrongContentRange = true; });
  Reply wrong = Get(kApiHost, media, {{"Range", "bytes=1000-"}});
  EXPECT_EQ(wrong.status, 206);
  // The length is right, 19,000 bytes, but the stated start is 0 instead of 1000. A client has to
  // compare the start with what it asked for.
  EXPECT_EQ(wrong.Header("Content-Range"), "bytes 0-18999/20000");

  setFaults([](Faults& f) { f.gzip = true; });
  // The answer is compressed although the request asked for identity, and it gives no
  // Content-Length, so a client can't learn the size from it.
  Reply gz = Get(kApiHost, media, {{"Accept-Encoding", "identity"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.Header("Content-Length"), "");
  EXPECT_EQ(Gunzip(gz.body), ContentBytes(report));
  Reply gzRange = Get(kApiHost, media, {{"Range", "bytes=19000-"}});
  EXPECT_EQ(gzRange.status, 206);
  // The range is cut from the plain content and then compressed: unpacked, the answer is the last
  // 1,000 bytes of the file.
  EXPECT_EQ(Gunzip(gzRange.body), ContentBytes(report, 19000));

  // Server-wide byte faults reach every item; their counts are kept per item.
  setFaults([](Faults&) {});
  fake_->Update([](Scenario& s) {
    s.server.ignoreRange = true;
    s.server.dropAt = 10;
  });
  for (const char* id : {"filBasicReport0001", "filBasicReport0010"}) {
    std::string url = std::string("/download?export=download&id=") + id;
    EXPECT_EQ(Get(kUserContentHost, url).status, 0) << id;
    // The drop for this item is spent by now, but the range is still ignored, so the whole file
    // comes with 200.
    Reply again = Get(kUserContentHost, url, {{"Range", "bytes=100-"}});
    EXPECT_EQ(again.status, 200) << id;
    EXPECT_EQ(again.body, ContentBytes(ItemOf(id))) << id;
  }
}

// Every path that hands out a stored file's bytes answers a range: straight
// downloads and those behind each confirmation style. Exports are made on
// request and always come whole.
TEST_F(FakeGoogleTest, RangesOnEveryDownloadPath) {
  ServeBasic();
  // One item per confirmation style. The large file needs no setting, since it already asks for
  // the form.
  fake_->Update([](Scenario& s) {
    s.Find("filBasicReport0001")->faults.confirm = Confirm::kDownloadUrl;
    s.Find("filBasicReport0010")->faults.confirm = Confirm::kLegacy;
  });
  // The address a client ends up at for each path, with what its page handed out.
  auto formUrl = [&] {
    Reply page = Get(kUserContentHost, "/download?confirm=t&export=download&id=filBasicLarge00001");
    std::string uuid;
    EXPECT_TRUE(RE2::PartialMatch(page.body, R"re(name="uuid" value="([^"]+)")re", &uuid));
    return "/download?confirm=t&export=download&id=filBasicLarge00001&uuid=" + uuid;
  };
  auto legacyUrl = [&] {
    Reply page = Get(kDriveHost, "/uc?export=download&id=filBasicReport0010");
    std::string href;
    EXPECT_TRUE(RE2::PartialMatch(page.body, R"re(href="(/uc\?export=download[^"]+)")re", &href));
    return HtmlDecode(href);
  };
  auto downloadUrl = [&] {
    Reply page = Get(kUserContentHost, "/download?confirm=t&export=download&id=filBasicReport0001");
    std::string escaped;
    EXPECT_TRUE(RE2::PartialMatch(page.body, R"#("downloadUrl":"([^"]+)")#", &escaped));
    return JsDecode(escaped).substr(std::string("https://drive.usercontent.google.com").size());
  };
  struct Path {
    std::string name;
    std::string host;
    std::string target;
    std::string id;
  };
  // The confirmation pages are fetched while this array is filled, and each address is then used
  // for three requests. An address that has been confirmed must therefore work more than once, as
  // a resumed download needs.
  const Path paths[] = {
      {"alt=media", std::string(kApiHost),
       "/drive/v3/files/filBasicReport0001?alt=media&key=" + std::string(kKey), "filBasicReport0001"},
      {"direct", std::string(kUserContentHost), "/download?export=download&id=filBasicPhoto00001",
       "filBasicPhoto00001"},
      {"form", std::string(kUserContentHost), formUrl(), "filBasicLarge00001"},
      {"legacy", std::string(kDriveHost), legacyUrl(), "filBasicReport0010"},
      {"downloadUrl", std::string(kUserContentHost), downloadUrl(), "filBasicReport0001"},
  };
  for (const Path& p : paths) {
    const Item item = ItemOf(p.id);
    const int64_t size = ContentSize(item);
    const std::string total = "/" + std::to_string(size);
    // Both ends of a range count, so 100-1123 is 1,024 bytes.
    Reply mid = Get(p.host, p.target, {{"Range", "bytes=100-1123"}});
    EXPECT_EQ(mid.status, 206) << p.name;
    EXPECT_EQ(mid.Header("Content-Range"), "bytes 100-1123" + total) << p.name;
    EXPECT_EQ(mid.body, ContentBytes(item, 100, 1024)) << p.name;
    Reply tail = Get(p.host, p.target, {{"Range", "bytes=" + std::to_string(size - 10) + "-"}});
    EXPECT_EQ(tail.status, 206) << p.name;
    EXPECT_EQ(tail.body, ContentBytes(item, size - 10)) << p.name;
    // The offset equal to the size is the first one past the end, the smallest start that has to
    // be refused.
    Reply past = Get(p.host, p.target, {{"Range", "bytes=" + std::to_string(size) + "-"}});
    EXPECT_EQ(past.status, 416) << p.name;
    EXPECT_EQ(past.Header("Content-Range"), "bytes *" + total) << p.name;
  }
  const std::string pdf = "application/pdf";
  // The range is not answered with an error but left aside: status 200 and the full export.
  Reply exp = Api("/files/docBasicDocument01/export?mimeType=" + pdf, {{"Range", "bytes=10-"}});
  EXPECT_EQ(exp.status, 200);
  EXPECT_EQ(exp.body, *ExportBody(ItemOf("docBasicDocument01"), pdf));
}

// The faults a download split over several connections meets: a range
// ignored a given number of times, a ranged body cut short, a second
// connection to the same file refused, and a capped rate.
TEST_F(FakeGoogleTest, SplitDownloadFaults) {
  ServeBasic();
  const Item report = ItemOf("filBasicReport0001");
  const std::string media = "/drive/v3/files/filBasicReport0001?alt=media&key=fake-api-key-valid";
  const std::string web = "/download?export=download&id=filBasicReport0001";
  auto setFaults = [&](const std::function<void(Faults&)>& fn) {
    fake_->Reset();
    fake_->Update([&](Scenario& s) {
      Faults& f = s.Find("filBasicReport0001")->faults;
      f = Faults{};
      fn(f);
    });
  };

  // Ignored twice, then honoured; requests without a range don't count.
  setFaults([](Faults& f) {
    f.ignoreRange = true;
    f.ignoreRangeTimes = 2;
  });
  // Sent before the ranged requests on purpose: if it counted, the list below would see just one
  // ignored range.
  EXPECT_EQ(Get(kApiHost, media).status, 200);
  for (int status : {200, 200, 206}) {
    Reply r = Get(kApiHost, media, {{"Range", "bytes=5000-5999"}});
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, status == 200 ? ContentBytes(report) : ContentBytes(report, 5000, 1000));
  }

  // A ranged body dropped after 300 of its bytes, once; a whole body is never cut.
  setFaults([](Faults& f) { f.dropRangedAfter = 300; });
  EXPECT_EQ(Get(kApiHost, media).body, ContentBytes(report));
  EXPECT_EQ(Get(kUserContentHost, web, {{"Range", "bytes=8000-"}}).status, 0);
  // 20,000 bytes of the whole body and 300 of the cut one, counted since the reset in setFaults.
  // The check has to stand before the next request, which adds another 12,000.
  EXPECT_EQ(fake_->BytesServed(), 20000 + 300);
  EXPECT_EQ(Get(kUserContentHost, web, {{"Range", "bytes=8000-"}}).body, ContentBytes(report, 8000));
  // From the scenario file, server-wide: every item's ranged bodies, always.
  auto parsed = Scenario::FromJson(json::parse(
      R"({"faults": {"dropRangedAfter": 0, "dropRangedTimes": -1, "rateLimit": 1000000,
                     "maxConnections": 1, "maxConnectionsStatus": 403},
          "items": [{"id": "filJsonFile000001", "size": 100}]})"));
  // This scenario is only parsed, not served. It shows that faults at the top level of the file
  // land in the server-wide settings.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->server.dropRangedAfter, 0);
  EXPECT_EQ(parsed->server.dropRangedTimes, -1);
  EXPECT_EQ(parsed->server.rateLimit, 1000000);
  EXPECT_EQ(parsed->server.maxConnections, 1);
  EXPECT_EQ(parsed->server.maxConnectionsStatus, 403);

  // One body at a time: a second request while the first is still being
  // sent is refused in the host's own form; once it is done, the next is served.
  setFaults([](Faults& f) {
    // The stall holds the first body open for 1.5 seconds after byte 1000, which leaves the second
    // request time to arrive. It repeats without limit because the loop below runs once for each
    // host.
    f.maxConnections = 1;
    f.stallAt = 1000;
    f.stallTimes = -1;
    f.stallMs = 1500;
  });
  for (const auto& [host, target] :
       {std::pair{std::string(kApiHost), media}, std::pair{std::string(kUserContentHost), web}}) {
    // Tells the main thread that the first body has begun. Without it the second request might
    // reach the server first and be served.
    std::promise<void> started;
    std::string first;
    // host and target are copied into the lambda by name, since structured bindings can't be
    // captured directly before C++20.
    std::thread slow([&, host = host, target = target] {
      auto cli = Client(host);
      bool signalled = false;
      auto res = cli->Get(target, [&](const char* data, size_t n) {
        first.append(data, n);
        // A promise may be fulfilled once; a second set_value() would throw, and this function
        // runs for every piece of the body.
        if (!signalled) {
          signalled = true;
          started.set_value();
        }
        return true;
      });
      // If the request fails before any data comes, the signal is given here, so that the wait
      // below can't hang.
      if (!signalled) started.set_value();
    });
    started.get_future().wait();
    Reply second = Get(host, target, {{"Range", "bytes=10000-"}});
    // Join before reading `first`, which the thread writes to. It also makes sure the first
    // request is over, so the third one finds the connection free.
    slow.join();
    EXPECT_EQ(second.status, 429) << host;
    if (host == kApiHost) {
      EXPECT_NE(second.body.find("rateLimitExceeded"), std::string::npos);
    }
    EXPECT_EQ(first, ContentBytes(report)) << host;
    Reply third = Get(host, target, {{"Range", "bytes=10000-"}});
    EXPECT_EQ(third.status, 206) << host;
    EXPECT_EQ(third.body, ContentBytes(report, 10000)) << host;
  }

  // A capped rate: 20,000 bytes at 40,000 bytes/s can't arrive in less than
  // about half a second (the first piece, 1 KiB, goes at once).
  setFaults([](Faults& f) { f.rateLimit = 40000; });
  const auto start = std::chrono::steady_clock::now();
  Reply paced = Get(kApiHost, media);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(paced.body, ContentBytes(report));
  // (20,000 − 1,024) / 40,000 is about 0.47 seconds. Only a lower limit is checked, because a busy
  // machine may take longer.
  EXPECT_GE(took, (20000.0 - 1024) / 40000);
}

// The same flows through the project's own HTTP client: Google host names
// through the connect-to seam, redirects across hosts, and a real cookie jar.
TEST_F(FakeGoogleTest, BrowserFlowsThroughOurClient) {
  ServeBasic();
  fake_->Update([](Scenario& s) { s.Find("filBasicLarge00001")->faults.cookie = true; });
  net::Options opts = net::DriveOptions();
  auto connectTo = net::ParseConnectTo(fake_->ConnectTo());
  ASSERT_TRUE(connectTo);
  // Connections meant for Google's hosts go to the fake, while the addresses keep their real
  // names, so redirects between hosts and cookies work as they would outside a test.
  opts.connectTo = *connectTo;
  opts.caFile = fake_->CaFile();
  opts.decompress = false;
  // One client serves all fetches below, because its cookie jar has to carry the form's cookie
  // over to the confirmed request.
  net::Client client(opts);
  auto fetch = [&](const std::string& url) -> std::pair<net::Response, std::string> {
    auto res = client.Get(Context::Background(), url);
    EXPECT_TRUE(res) << url << ": " << (res ? "" : res.error().message());
    if (!res) return {};
    // Reads at most 8 MiB, well above the 3 MiB of the largest file fetched here. The body is read
    // before the response is moved into the result.
    auto body = res->body.ReadAll(8 << 20);
    EXPECT_TRUE(body);
    return {std::move(*res), body ? *body : ""};
  };

  // The older /uc address lands on the user-content host.
  auto [small, smallBody] = fetch("https://drive.google.com/uc?export=download&id=filBasicReport0010");
  EXPECT_EQ(small.status, 200);
  // After a redirect the response holds the address it ended up at, not the one asked for.
  EXPECT_EQ(small.url, "https://drive.usercontent.google.com/download?id=filBasicReport0010&export=download");
  EXPECT_EQ(smallBody, ContentBytes(ItemOf("filBasicReport0010")));

  // The form sets a cookie the jar sends back with the confirmed request.
  auto [page, pageBody] =
      fetch("https://drive.usercontent.google.com/download?confirm=t&export=download&id=filBasicLarge00001");
  std::string uuid;
  ASSERT_TRUE(RE2::PartialMatch(pageBody, R"re(name="uuid" value="([^"]+)")re", &uuid)) << pageBody;
  auto [file, fileBody] = fetch(
      "https://drive.usercontent.google.com/download?confirm=t&export=download&id=filBasicLarge00001&uuid=" +
      uuid);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(fileBody.size(), 3145728u);
  auto log = fake_->Log();
  ASSERT_FALSE(log.empty());
  // Each fetch is finished before the next begins, so the last log entry is the confirmed request.
  // Header names are lower case in the log.
  EXPECT_NE(log.back().headers["cookie"].find("download_warning_"), std::string::npos);

  // Unshared: the redirect chain ends on the sign-in page.
  auto [signIn, signInBody] = fetch("https://drive.google.com/file/d/filBasicUnshared01/view?hl=en");
  EXPECT_EQ(signIn.status, 200);
  EXPECT_EQ(signIn.url.rfind("https://accounts.google.com/ServiceLogin?", 0), 0u) << signIn.url;
  EXPECT_NE(signInBody.find("Sign in"), std::string::npos);
}

// ---------------------------------------------------------------- counters

TEST_F(FakeGoogleTest, CountersAndRequestLog) {
  ServeBasic();
  // The delay makes the four requests overlap; without it each could be over before the next
  // thread starts, and the maximum would stay at 1.
  fake_->Update([](Scenario& s) { s.server.latencyMs = 300; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Get() makes its own client and is fine to call from several threads. i is captured by value,
    // since the loop goes on changing it.
    threads.emplace_back([this, i] {
      if (i % 2 == 0) {
        Get(kDriveHost, "/embeddedfolderview?id=fldBasicRoot000001");
      } else {
        Get(kDriveHost, "/drive/folders/fldBasicPhotos0001");
      }
    });
  }
  for (auto& t : threads) t.join();
  Gauge web = fake_->WebListings();
  EXPECT_EQ(web.current, 0);
  // At least 2 rather than exactly 4, because how many overlap depends on how the threads are
  // scheduled. After the joins none may be left open.
  EXPECT_GE(web.max, 2);
  EXPECT_EQ(fake_->ApiListings().max, 0);
  EXPECT_EQ(fake_->Requests("web.embedded"), 2);
  EXPECT_EQ(fake_->Requests("web.folder"), 2);
  // "listing" is a group that takes in both kinds of page above, 2 + 2. The API's own listings are
  // kept in a separate gauge, which is still 0.
  EXPECT_EQ(fake_->Requests("listing"), 4);

  fake_->Reset();
  fake_->Update([](Scenario& s) { s.server.latencyMs = 0; });
  Api("/files?q=%27fldBasicKeyed00001%27+in+parents",
      {{"X-Goog-Drive-Resource-Keys", "fldBasicKeyed00001/0-keyedFolderKey"}});
  Api("/files/filBasicReport0001?alt=media", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(fake_->ApiListings().max, 1);
  // The two calls count as "api", and the media request counts as a download as well, so the
  // groups overlap.
  EXPECT_EQ(fake_->Requests("api"), 2);
  EXPECT_EQ(fake_->Requests("download"), 1);
  EXPECT_GE(fake_->BytesServed(), 10);
  // Get() opens a connection per call, so two requests make two connections.
  EXPECT_EQ(fake_->Connections(), 2);
  auto log = fake_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "www.googleapis.com");
  EXPECT_EQ(log[0].kind, "api.list");
  EXPECT_EQ(log[0].headers["x-goog-drive-resource-keys"], "fldBasicKeyed00001/0-keyedFolderKey");
  EXPECT_EQ(log[1].kind, "api.media");
  // The log has the status that was sent and, below, the target exactly as requested, including
  // the key that Api() added.
  EXPECT_EQ(log[1].status, 206);
  EXPECT_EQ(log[1].headers["range"], "bytes=10-19");
  EXPECT_EQ(log[1].target, "/drive/v3/files/filBasicReport0001?alt=media&key=fake-api-key-valid");

  // One client, one connection, several requests.
  fake_->Reset();
  auto cli = Client(kDriveHost);
  // Unlike Get(), this client lives on between requests, so all three travel over the one
  // connection it keeps open.
  cli->set_keep_alive(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cli->Get("/file/d/filBasicReport0001/view"));
  EXPECT_EQ(fake_->Connections(), 1);
  EXPECT_EQ(fake_->Requests("web.view"), 3);
}

}  // namespace
}  // namespace solvane::fakegoogle
