/*
 * Checks what Client::Open gives back for a Drive file or document: bytes, offset, total and file
 * name on success, error kind and text on refusal, and the requests it sent on the way. The
 * DownloadTest cases load one scenario into a fake Google, open nodes through clients with a good,
 * a bad or no key, and then read the fake's request log. That log is shared state, so a test
 * resets it before an open whose requests it wants to judge alone. The DownloadPagesTest cases run
 * their own HTTPS server with handwritten pages and route the client's Google host names to it.
 */
#include "gdrive/download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdrive/client.h"
#include "gdrive/errors.h"
#include "gdrive/sanitize.h"
#include "google_fixture.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace solvane::gdrive {
namespace {

using fakegoogle::Confirm;
using testing::GoogleTest;
using testing::kBadKey;
using testing::kGoodKey;

// Big enough for offset 1000 to fall inside a file, while kSize + 10 = 5010 lies past its end.
constexpr int64_t kSize = 5000;

// Reads a stream to its end.
std::string Drain(Stream& s) {
  // 64 << 20 is 64 MiB, far above the 5000 bytes of a scenario file. A failed read is recorded
  // without ending the test, and the empty string returned then also fails the caller's comparison
  // with the expected bytes.
  auto all = s.Body.ReadAll(64 << 20);
  EXPECT_TRUE(all) << (all ? "" : all.error().message());
  return all ? *all : std::string();
}

// The id doubles as the name, so a file name sent by the server can be told apart from the node's
// own.
Node FileNode(std::string id, std::string key = "") {
  Node n;
  n.ID = std::move(id);
  n.ResourceKey = std::move(key);
  n.Name = n.ID;
  n.MimeType = "application/octet-stream";
  return n;
}

// Export comes from ExportFor, so the export cases also check which format that function picks:
// with the default "office" a document is expected as docx, with "pdf" as a PDF. NoDownload and
// Name are left untouched.
Node DocNode(std::string id, std::string_view mime, std::string_view format = "office") {
  Node n;
  n.ID = std::move(id);
  n.MimeType = std::string(mime);
  n.Export = ExportFor(mime, format);
  return n;
}

// Tests call Serve(Files()) before anything else, because both lookup helpers read the items back
// from the running fake.
class DownloadTest : public GoogleTest {
 protected:
  // One file per download path and fault, all kSize bytes.
  static fakegoogle::Scenario Files() {
    auto s = NewScenario();
    // 1 << 30 is far above kSize, so size alone brings up no confirmation page; the items that
    // need one ask for it through faults.confirm.
    s.confirmThreshold = 1 << 30;
    // The item is taken by reference, so that the tweak changes the scenario's own entry and not a
    // copy.
    auto add = [&](const char* id, auto&& tweak) {
      auto& it = s.AddFile("", id, std::string(id) + ".bin", kSize);
      tweak(it);
    };
    auto none = [](fakegoogle::Item&) {};
    add("filePlain0001", none);
    add("fileForm00001", [](auto& it) { it.faults.confirm = Confirm::kForm; });
    // Differs from fileForm00001 by the cookie alone, so a failure of just this one points at the
    // cookie handling.
    add("fileFormCook1", [](auto& it) {
      it.faults.confirm = Confirm::kForm;
      it.faults.cookie = true;
    });
    add("fileLegacy001", [](auto& it) { it.faults.confirm = Confirm::kLegacy; });
    add("fileDlUrl0001", [](auto& it) { it.faults.confirm = Confirm::kDownloadUrl; });
    add("fileQuota0001", [](auto& it) { it.faults.quota = true; });
    add("fileSignIn001", [](auto& it) { it.faults.signIn = true; });
    add("fileAbusive01", [](auto& it) { it.faults.abusive = true; });
    add("fileNoApiDl01", [](auto& it) { it.faults.notDownloadable = true; });
    add("fileIgnore001", [](auto& it) { it.faults.ignoreRange = true; });
    add("fileWrongRng1", [](auto& it) { it.faults.wrongContentRange = true; });
    add("fileGzip00001", [](auto& it) { it.faults.gzip = true; });
    // An unshared file is refused differently on each path: Refusals expects ErrNotFound from the
    // API but ErrNotShared from the public download.
    add("fileSecret001", [](auto& it) { it.shared = false; });
    // The node must carry this same key to be served; ResourceKeyAndFilename opens the file both
    // without and with it.
    add("fileKeyed0001", [](auto& it) { it.resourceKey = "0-fileKey"; });
    // The accents and the space check that a name sent by the server arrives with its non-ASCII
    // characters intact.
    s.AddFile("", "fileNamed0001", "Résumé final.pdf", kSize);
    s.AddDoc("", "docNotes00001", "Notes", fakegoogle::kDocumentMime);
    s.AddDoc("", "docSheet00001", "Sheet", fakegoogle::kSpreadsheetMime);
    s.AddDoc("", "docDrawing001", "Sketch", fakegoogle::kDrawingMime);
    auto& big = s.AddDoc("", "docTooBig0001", "Huge", fakegoogle::kPresentationMime);
    big.faults.exportTooLarge = true;
    auto& quota = s.AddDoc("", "docQuota00001", "Popular", fakegoogle::kDocumentMime);
    quota.faults.quota = true;
    auto& secret = s.AddDoc("", "docSecret0001", "Secret", fakegoogle::kDocumentMime);
    secret.shared = false;
    return s;
  }

  // Expected bytes from the offset to the end, taken from the fake's own item. Find's result is
  // dereferenced unchecked, so the id must be one that Files() added. The item is used within this
  // one expression and not kept, which stays correct even if Snapshot() returns a temporary.
  [[nodiscard]] std::string Content(std::string_view id, int64_t offset = 0) const {
    return fakegoogle::ContentBytes(*fake_->Snapshot().Find(id), offset);
  }
  [[nodiscard]] std::string ExportOf(std::string_view id, std::string_view mime) const {
    return fakegoogle::ExportBody(*fake_->Snapshot().Find(id), mime).value_or("<none>");
  }
};

// Opens whole files at offset 0 and checks both the bytes and the path they came by, since a
// silent switch to the other path would still deliver correct content.
TEST_F(DownloadTest, WholeFilesByEveryPath) {
  Serve(Files());
  auto api = NewTestClient(kGoodKey);
  auto web = NewTestClient();
  auto bad = NewTestClient(kBadKey);  // refused by the API: the public download serves
  auto ctx = Context::Background();
  struct Case {
    const Client* client;
    const char* id;
    bool viaAPI;  // served by the API, else by the public download
  } cases[] = {
      {api.get(), "filePlain0001", true},  {web.get(), "filePlain0001", false},
      {web.get(), "fileForm00001", false}, {web.get(), "fileFormCook1", false},
      {web.get(), "fileLegacy001", false}, {web.get(), "fileDlUrl0001", false},
      {bad.get(), "fileForm00001", false},
  };
  for (const auto& tc : cases) {
    // Clears the log, so the checks below see the requests of this case alone.
    fake_->Reset();
    auto s = tc.client->Open(ctx, FileNode(tc.id), 0);
    ASSERT_TRUE(s) << tc.id << ": " << s.error().message();
    EXPECT_EQ(s->Offset, 0);
    EXPECT_EQ(Drain(*s), Content(tc.id)) << tc.id;
    auto log = Requests();
    ASSERT_FALSE(log.empty());
    // The last request is the one whose answer became the file. Earlier entries are steps on the
    // way: for the bad key and fileForm00001, the refused API call and the page with the form.
    const auto& k = log.back().kind;
    const bool byAPI = k == "api.media";
    // The web path can end at different addresses, depending on the page it met, so three kinds
    // are accepted.
    const bool byWeb = k == "uc.download" || k == "uc.uc" || k == "web.uc";
    EXPECT_TRUE(tc.viaAPI ? byAPI : byWeb) << tc.id << " served by " << k;
    for (auto& r : log) {
      // A missing header reads as an empty string here and fails the check. Asking for identity
      // keeps lengths and offsets in terms of the file's own bytes, which resuming depends on.
      EXPECT_EQ(r.headers["accept-encoding"], "identity") << r.target;
      // A download from the start must leave the header out altogether, not ask for "bytes=0-".
      EXPECT_EQ(r.headers.count("range"), 0u);
    }
  }
}

// The first request gets the form page and the second must carry what that page handed out, so the
// log has to hold exactly two entries.
TEST_F(DownloadTest, ConfirmationFormIsFollowedWithItsInputsAndCookie) {
  Serve(Files());
  // The client isn't kept in a variable, so the stream is drained after the caller's handle to it
  // is gone.
  auto s = NewTestClient()->Open(Context::Background(), FileNode("fileFormCook1"), 0);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(Drain(*s), Content("fileFormCook1"));
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "drive.usercontent.google.com");
  // Comparing the full target also fixes the order of the parameters: confirm, export, id.
  EXPECT_EQ(log[0].target, "/download?confirm=t&export=download&id=fileFormCook1");
  // The second pass submits the form: its action with every hidden input.
  EXPECT_EQ(log[1].host, "drive.usercontent.google.com");
  // The confirm value comes from the page and isn't known here, so the target is matched in
  // pieces. The first target had no uuid, so finding one now shows the form's inputs were read.
  EXPECT_TRUE(log[1].target.starts_with("/download?confirm=")) << log[1].target;
  EXPECT_NE(log[1].target.find("uuid="), std::string::npos);
  EXPECT_NE(log[1].target.find("id=fileFormCook1"), std::string::npos);
  EXPECT_FALSE(log[1].headers["cookie"].empty()) << "the page's cookie goes back";
}

// Offset in the result says where the body really starts, which can differ from what was asked.
// For fileIgnore001 the request is for 1000 but the answer is Offset 0 with all 5000 bytes, so a
// caller that appended at 1000 would corrupt its partial file.
TEST_F(DownloadTest, RangesAndTheirFaults) {
  Serve(Files());
  auto api = NewTestClient(kGoodKey);
  auto web = NewTestClient();
  auto ctx = Context::Background();
  struct Case {
    const Client* client;
    const char* id;
    int64_t offset;
    int64_t wantOffset;  // -1: refused with ErrResumeRefused
    // -1 means the length isn't known beforehand. Refused cases skip this check, so their 0 has no
    // meaning.
    int64_t wantTotal;
  } cases[] = {
      {api.get(), "filePlain0001", 1000, 1000, kSize},  // honoured
      {web.get(), "filePlain0001", 1000, 1000, kSize},
      {api.get(), "fileIgnore001", 1000, 0, kSize},  // ignored: whole file from 0
      {web.get(), "fileIgnore001", 1000, 0, kSize},
      {api.get(), "fileWrongRng1", 1000, -1, 0},        // another part than asked
      {api.get(), "filePlain0001", kSize + 10, -1, 0},  // past the end: 416
      {api.get(), "fileGzip00001", 0, 0, -1},           // encoded: length unknown, bytes decoded
  };
  for (const auto& tc : cases) {
    fake_->Reset();
    auto s = tc.client->Open(ctx, FileNode(tc.id), tc.offset);
    if (tc.wantOffset < 0) {
      ASSERT_FALSE(s) << tc.id;
      EXPECT_EQ(KindOf(s.error()), ErrResumeRefused) << tc.id << ": " << s.error().message();
      continue;
    }
    ASSERT_TRUE(s) << tc.id << ": " << s.error().message();
    EXPECT_EQ(s->Offset, tc.wantOffset) << tc.id;
    EXPECT_EQ(s->Total, tc.wantTotal) << tc.id;
    // The expected bytes start at wantOffset and not at the offset asked for, which is what
    // catches a whole file passed off as a continuation.
    EXPECT_EQ(Drain(*s), Content(tc.id, tc.wantOffset)) << tc.id;
    for (auto& r : Requests()) {
      // Offset 1000 must be sent as the open-ended "bytes=1000-". At offset 0 the header is absent
      // and reads as an empty string.
      EXPECT_EQ(r.headers["range"], tc.offset > 0 ? "bytes=" + std::to_string(tc.offset) + "-" : "");
    }
  }
  // Both refusals below are ErrResumeRefused, so the message is what separates a wrong part from
  // an offset past the end.
  auto wrong = api->Open(ctx, FileNode("fileWrongRng1"), 1000);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Server answered with the wrong part of the file");
  auto past = api->Open(ctx, FileNode("filePlain0001"), kSize + 10);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Couldn't continue the earlier download");
}

// Checks the error kind together with the route taken, because the same file can be refused in
// different ways: fileSecret001 is ErrNotShared through the public download and ErrNotFound
// through the API.
TEST_F(DownloadTest, Refusals) {
  Serve(Files());
  auto api = NewTestClient(kGoodKey);
  auto web = NewTestClient();
  auto ctx = Context::Background();
  struct Case {
    const Client* client;
    const char* id;
    ErrKind kind;
    const char* message;  // "" to skip
    // Whether a request to drive.usercontent.google.com is expected. For the API client, false
    // means the API's answer was final, as with a used-up quota or an unknown id.
    bool webTried;
  } cases[] = {
      {web.get(), "fileQuota0001", ErrQuotaExceeded,
       "Google's download limit for this file was reached (too many downloads in 24 h). Try again later.",
       true},
      {api.get(), "fileQuota0001", ErrQuotaExceeded, "", false},
      {web.get(), "fileSignIn001", ErrNotShared,
       "Not shared publicly. Set sharing to \"Anyone with the link\".", true},
      {web.get(), "fileNowhere01", ErrNotFound, "Not found. It may have been deleted, or the link is wrong.",
       true},
      {api.get(), "fileNowhere01", ErrNotFound, "", false},
      {web.get(), "fileSecret001", ErrNotShared, "", true},
      {api.get(), "fileSecret001", ErrNotFound, "", false},
      // Refused by the API as not downloadable: the public download is tried.
      {api.get(), "fileNoApiDl01", ErrNotShared, "", true},
      {web.get(), "fileAbusive01", ErrNotShared, "", true},
  };
  for (const auto& tc : cases) {
    fake_->Reset();
    auto s = tc.client->Open(ctx, FileNode(tc.id), 0);
    ASSERT_FALSE(s) << tc.id;
    EXPECT_EQ(KindOf(s.error()), tc.kind) << tc.id << ": " << s.error().message();
    // Reads the first character, so message must be an empty string and not null when the text
    // isn't to be compared.
    if (*tc.message) {
      EXPECT_EQ(s.error().message(), tc.message) << tc.id;
    }
    bool webTried = false;
    for (auto& r : Requests()) webTried = webTried || r.host == "drive.usercontent.google.com";
    EXPECT_EQ(webTried, tc.webTried) << tc.id;
  }
  // An error page's text is passed on.
  auto abusive = web->Open(ctx, FileNode("fileAbusive01"), 0);
  ASSERT_FALSE(abusive);
  // The prefix sets text quoted from Google's page apart from the client's own messages. The rest
  // is left open, so the fake's wording can change.
  EXPECT_TRUE(abusive.error().message().starts_with("Google: ")) << abusive.error().message();

  // A node that can never be downloaded makes no request at all.
  fake_->Reset();
  Node form = DocNode("formSurvey001", kFormMime);
  // DocNode doesn't fill this in. Open is expected to hand the text back unchanged as the error
  // message.
  form.NoDownload = "Google Forms can't be downloaded";
  auto f = api->Open(ctx, form, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(KindOf(f.error()), ErrNotDownloadable);
  EXPECT_EQ(f.error().message(), "Google Forms can't be downloaded");
  // Depends on the Reset above, since requests from the earlier opens would otherwise still be in
  // the log.
  EXPECT_TRUE(Requests().empty());
}

// The resource key travels differently on each path: the API gets a header pairing id and key,
// "fileKeyed0001/0-fileKey", while the public download gets a resourcekey query parameter.
TEST_F(DownloadTest, ResourceKeyAndFilename) {
  Serve(Files());
  auto ctx = Context::Background();
  for (const char* key : {kGoodKey, ""}) {
    fake_->Reset();
    auto c = NewTestClient(key);
    EXPECT_FALSE(c->Open(ctx, FileNode("fileKeyed0001"), 0)) << "the key is needed";
    auto s = c->Open(ctx, FileNode("fileKeyed0001", "0-fileKey"), 0);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(Drain(*s), Content("fileKeyed0001"));
    // The log also holds the requests of the refused open, so just the last entry, from the open
    // with the key, is examined. It is copied because a reference into the result of Requests()
    // might dangle.
    const auto r = Requests().back();
    if (*key) {
      EXPECT_EQ(r.headers.at("x-goog-drive-resource-keys"), "fileKeyed0001/0-fileKey");
    } else {
      EXPECT_NE(r.target.find("resourcekey=0-fileKey"), std::string::npos) << r.target;
    }
  }
  auto s = NewTestClient()->Open(ctx, FileNode("fileNamed0001"), 0);
  ASSERT_TRUE(s) << s.error().message();
  // The node's own name is its id, so this text must come from the server's answer.
  EXPECT_EQ(s->Filename, "Résumé final.pdf");
}

// Covers three routes: the API exports the document, a client without a key goes to the Docs page,
// and an API refusal over size hands the same document to the Docs page. The body is compared per
// MIME type, so a wrong format fails even if the address looks right.
TEST_F(DownloadTest, Exports) {
  Serve(Files());
  auto api = NewTestClient(kGoodKey);
  auto web = NewTestClient();
  auto ctx = Context::Background();
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  struct Case {
    const Client* client;
    Node node;
    std::string mime;     // expected export body's MIME type
    // Compared just for cases whose webPath is empty.
    const char* via;      // kind prefix that served it
    const char* webPath;  // Docs path that must have been asked ("" for the API)
  } cases[] = {
      {api.get(), DocNode("docNotes00001", kDocumentMime), docx, "api.export", ""},
      {web.get(), DocNode("docNotes00001", kDocumentMime), docx, "",
       "/document/d/docNotes00001/export?format=docx"},
      {web.get(), DocNode("docNotes00001", kDocumentMime, "pdf"), "application/pdf", "",
       "/document/d/docNotes00001/export?format=pdf"},
      {web.get(), DocNode("docSheet00001", kSpreadsheetMime),
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "",
       "/spreadsheets/d/docSheet00001/export?format=xlsx"},
      {web.get(), DocNode("docDrawing001", kDrawingMime), "image/png", "",
       "/drawings/d/docDrawing001/export/png"},
      // Too large for the API to convert: the Docs page does it.
      {api.get(), DocNode("docTooBig0001", kPresentationMime),
       "application/vnd.openxmlformats-officedocument.presentationml.presentation", "",
       "/presentation/d/docTooBig0001/export?format=pptx"},
  };
  for (const auto& tc : cases) {
    fake_->Reset();
    auto s = tc.client->Open(ctx, tc.node, 1234);  // an export always starts at 0
    ASSERT_TRUE(s) << tc.node.ID << ": " << s.error().message();
    EXPECT_EQ(s->Offset, 0);
    EXPECT_EQ(Drain(*s), ExportOf(tc.node.ID, tc.mime)) << tc.node.ID;
    const auto last = Requests().back();
    if (*tc.webPath) {
      EXPECT_EQ(last.host, "docs.google.com");
      // Compared in full, because the format sits in different places: in the path for a drawing
      // (/export/png), in the query for the others (?format=docx).
      EXPECT_EQ(last.target, tc.webPath);
    } else {
      EXPECT_TRUE(last.kind.starts_with(tc.via)) << last.kind;
    }
    // The 1234 passed to Open must be dropped, not sent on as a range.
    for (auto& r : Requests()) EXPECT_EQ(r.headers.count("range"), 0u);
  }

  // The API's quota answer for an export ends the attempt: the Docs page is
  // not asked instead.
  fake_->Reset();
  auto quota = api->Open(ctx, DocNode("docQuota00001", kDocumentMime), 0);
  ASSERT_FALSE(quota);
  EXPECT_EQ(KindOf(quota.error()), ErrQuotaExceeded) << quota.error().message();
  // A count of one also shows that the quota answer wasn't retried.
  EXPECT_EQ(Requests("api.export").size(), 1u);
  EXPECT_TRUE(Requests("docs").empty());

  // A document that isn't shared is refused by the Docs page too.
  for (const Client* c : {api.get(), web.get()}) {
    auto secret = c->Open(ctx, DocNode("docSecret0001", kDocumentMime), 0);
    ASSERT_FALSE(secret);
    // Both clients end with the same kind here, unlike the plain file fileSecret001, where the API
    // client gets ErrNotFound.
    EXPECT_EQ(KindOf(secret.error()), ErrNotShared) << secret.error().message();
  }
}

// Pages the fake doesn't make: a page that leads nowhere sends the download
// to the older "/uc" address once, then gives up; an export answered with an
// HTML page is a refusal.
TEST(DownloadPagesTest, FallbacksOfTheWebPath) {
  solvane::testing::HttpsServer server;
  std::vector<std::string> seen;
  std::mutex mu;
  // The server runs handlers on its own threads, hence the lock. The handlers call this before
  // setting their answer, so a request is recorded by the time the client can act on its reply.
  auto note = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    // One server plays three hosts, so the Host header goes in front of the target to tell them
    // apart.
    seen.push_back(req.get_header_value("Host") + req.target);
  };
  server.http().Get("/download", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content("<html><body>Something else</body></html>", "text/html; charset=utf-8");
  });
  server.http().Get("/uc", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    // The body is the same for both statuses, so the 503 alone must turn the refusal into a
    // temporary problem.
    res.status = req.get_param_value("id") == "busyFile0001" ? 503 : 200;
    res.set_content("<html><body>Still not the file</body></html>", "text/html");
  });
  server.http().Get(R"(/document/d/([^/]+)/export)",
                    [&](const httplib::Request& req, httplib::Response& res) {
                      note(req);
                      // No status is set, so this goes out as 200, and the refusal has to be
                      // recognised from the HTML answer itself.
                      res.set_content("<html>sign in to continue</html>", "text/html");
                    });
  server.Start();
  {  // clients close their pooled connections before the server stops
    ClientOptions o;
    // Requests keep the real host names, as the recorded Host values show, while the connections
    // go to this server.
    o.connectTo = server.ConnectTo({"drive.google.com", "drive.usercontent.google.com", "docs.google.com"});
    o.caFile = solvane::testing::GetTestCa().caFile;
    auto c = NewClient("", o);
    auto ctx = Context::Background();

    // The space in the key checks the query encoding: "0-k y" must appear as "0-k+y" at both
    // addresses.
    auto s = c->Open(ctx, FileNode("someFile0001", "0-k y"), 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(KindOf(s.error()), ErrNotShared);
    EXPECT_EQ(s.error().message(),
              "Google didn't allow the download. Check the file is shared as \"Anyone with the link\".");
    // Exactly two entries mean one request per address and no repeats. This has to come before the
    // next Open, because seen isn't cleared in between.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(
        seen[0],
        "drive.usercontent.google.com/download?confirm=t&export=download&id=someFile0001&resourcekey=0-k+y");
    EXPECT_EQ(seen[1], "drive.google.com/uc?export=download&id=someFile0001&resourcekey=0-k+y");

    auto busy = c->Open(ctx, FileNode("busyFile0001"), 0);
    ASSERT_FALSE(busy);
    // The 503 comes from the second address: /download first answers with its page that leads
    // nowhere, then /uc is busy.
    EXPECT_EQ(busy.error().message(), "Google Drive had a temporary problem");

    auto doc = c->Open(ctx, DocNode("someDoc00001", kDocumentMime), 0);
    ASSERT_FALSE(doc);
    EXPECT_EQ(KindOf(doc.error()), ErrNotShared);
    EXPECT_EQ(doc.error().message(),
              "Google didn't allow exporting this document. Check it is shared as \"Anyone with the link\".");
  }
  server.Stop();
}

// Exports through the API: a busy API hands over to the Docs page, a used-up
// quota does not.
TEST(DownloadPagesTest, APIExportFallbacks) {
  solvane::testing::HttpsServer server;
  std::atomic<int> docsCalls{0};
  server.http().Get(R"(/drive/v3/files/([^/]+)/export)", [](const httplib::Request& req,
                                                            httplib::Response& res) {
    // The first capture group is the document id. Ids other than docBusy00001 fall through to the
    // quota answer below.
    if (req.matches[1] == "docBusy00001") {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Backend Error","status":"UNAVAILABLE"}})",
                      "application/json");
      return;
    }
    res.status = 403;
    res.set_content(R"({"error":{"code":403,"message":"The download quota for this file has been exceeded.",)"
                    R"("errors":[{"reason":"downloadQuotaExceeded","domain":"usageLimits"}]}})",
                    "application/json");
  });
  server.http().Get(R"(/document/d/([^/]+)/export)", [&](const httplib::Request&, httplib::Response& res) {
    ++docsCalls;
    // DocNode sets no name, so the Filename checked later can come from this header alone.
    res.set_header("Content-Disposition", "attachment; filename=\"Doc.docx\"");
    res.set_content("DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  });
  server.Start();
  {
    ClientOptions o;
    o.connectTo = server.ConnectTo({"www.googleapis.com", "docs.google.com"});
    o.caFile = solvane::testing::GetTestCa().caFile;
    // No handler looks at the key; it is there to send the client to the API first.
    auto c = NewClient("AIzaAnyKey", o);
    auto ctx = Context::Background();
    auto busy = c->Open(ctx, DocNode("docBusy00001", kDocumentMime), 0);
    ASSERT_TRUE(busy) << busy.error().message();
    EXPECT_EQ(Drain(*busy), "DOCX");
    EXPECT_EQ(busy->Filename, "Doc.docx");
    EXPECT_EQ(docsCalls.load(), 1);
    auto quota = c->Open(ctx, DocNode("docQuota0001", kDocumentMime), 0);
    ASSERT_FALSE(quota);
    EXPECT_EQ(KindOf(quota.error()), ErrQuotaExceeded);
    // The counter runs on from the busy case, so still 1 means the quota refusal added no call to
    // the Docs page.
    EXPECT_EQ(docsCalls.load(), 1);
  }
  server.Stop();
}

// A chain of confirmation pages that never ends is given up after five passes.
TEST(DownloadPagesTest, EndlessConfirmationsGiveUp) {
  solvane::testing::HttpsServer server;
  std::atomic<int> passes{0};
  server.http().Get("/download", [&](const httplib::Request& req, httplib::Response& res) {
    // The confirm value changes on each pass (c1, c2, and so on), so the client meets a new form
    // every time and the pass limit must end the chain, not a repeated page.
    const int n = ++passes;
    res.set_content(
        "<form id=\"download-form\" action=\"https://drive.usercontent.google.com/download\">"
        "<input type=\"hidden\" name=\"id\" value=\"" +
            req.get_param_value("id") + "\"><input type=\"hidden\" name=\"confirm\" value=\"c" +
            std::to_string(n) + "\"></form>",
        "text/html");
  });
  server.Start();
  ClientOptions o;
  o.connectTo = server.ConnectTo({"drive.usercontent.google.com"});
  o.caFile = solvane::testing::GetTestCa().caFile;
  // The client is a temporary destroyed at the end of this statement, so it is gone before
  // server.Stop() without the inner block used above.
  auto s = NewClient("", o)->Open(Context::Background(), FileNode("loopFile0001"), 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(KindOf(s.error()), ErrDrivePageChanged);
  EXPECT_EQ(s.error().message(), "Couldn't get past Google's download confirmation page");
  // The counter includes the first request, so with a limit of five the form from the fifth answer
  // isn't submitted. Equality also shows that Open doesn't start the chain over.
  EXPECT_EQ(passes.load(), kDownloadPasses);
  server.Stop();
}

}  // namespace
}  // namespace solvane::gdrive
