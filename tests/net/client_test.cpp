/*
 * Runs the HTTP client end to end against a local HTTPS server. The fixture registers its routes
 * and starts the server, and TestOptions redirects drive.google.com and docs.google.com to it, so
 * tests use ordinary URLs while the traffic stays on loopback. Streamed bodies follow a pattern
 * fixed by byte position, which DrainPattern regenerates to check order and completeness. Handlers
 * such as /seen and /echo send back what they received, so a test can judge the request by reading
 * the answer. The server's connection count shows whether connections were reused, or whether
 * anything was sent at all.
 */
#include "net/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/url.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace solvane::net {
namespace {

using namespace std::chrono_literals;
using testing::FillPattern;
using testing::GetTestCa;
using testing::HttpsServer;
using testing::StreamSpec;

// A cause of the test's own, distinct from kCanceled, so the cancellation test can tell the cause
// kept by the context from the error the client returns.
constexpr ErrorTag kGaveUp{"gave up"};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers inflate memory use, so LargeBodyStreamsInFlatMemory streams a smaller body and skips
// its RSS limit when this is true.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The __has_feature test sits in a nested #if because a preprocessor without it could not parse
// the call inside one joined condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Peak resident set size of this process in KiB.
int64_t PeakRssKiB() {
  // VmHWM is a high-water mark: it does not fall when memory is freed, so the difference of two
  // readings is how far the peak rose between them.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // substr(6) skips the six characters of the label; stoll then skips the blanks and stops at
    // the unit, so "VmHWM:   5120 kB" gives 5120.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  // Reached when the file cannot be opened or has no such line.
  return -1;
}

// A loopback port nobody listens on.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0, which makes bind choose a free port; getsockname then
  // reads back which one. The socket is closed without ever listening, so a connection to that
  // port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  // The socket API stores the port in network byte order.
  return ntohs(addr.sin_port);
}

// gzip-compresses s (the member form of Content-Encoding: gzip).
std::string Gzip(const std::string& s) {
  z_stream zs{};
  // 15 window bits select the largest window, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own format.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives an upper limit for the output, so a single deflate call with Z_FINISH has
  // room for everything and no loop is needed.
  std::string out(deflateBound(&zs, static_cast<uLong>(s.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Cuts the buffer from that upper limit down to the bytes really written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Even an empty input yields a gzip header and trailer, so an empty result can only mean
  // failure. Callers check for it.
  return rc == Z_STREAM_END ? out : std::string();
}

// The JSON answer the gzip handler sends compressed, whatever was asked.
const std::string& PlainJson() {
  // Built once, on first use. Initialising a local static is thread-safe, which matters because
  // both the test and the server's handler threads call this.
  static const std::string text = [] {
    // Yields {"files":[{"id":"file0"},{"id":"file1"},...]} with no comma before the first entry.
    // It is 34901 bytes long, so a 1 MiB ReadAll takes all of it, and repetitive enough to
    // compress well.
    std::string t = "{\"files\":[";
    for (int i = 0; i < 2000; ++i)
      t += (i ? "," : "") + std::string("{\"id\":\"file") + std::to_string(i) + "\"}";
    return t + "]}";
  }();
  return text;
}

// Reads a whole body, checking it against the server's pattern as it comes.
Result<uint64_t> DrainPattern(Body& body, size_t bufSize = 256 * 1024) {
  // bufSize must be above zero, because a read of zero bytes is taken as the end of the body.
  std::vector<char> buf(bufSize), want(bufSize);
  uint64_t total = 0;
  while (true) {
    auto n = body.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    // total is the offset of this chunk within the whole body. The expected bytes are made for
    // that offset, so lost, repeated or swapped data is noticed however the reads happen to be
    // split.
    FillPattern(total, std::span<char>(want.data(), *n));
    // The offset reported is where the chunk starts, not the exact byte that differs.
    if (std::memcmp(buf.data(), want.data(), *n) != 0)
      return Fail("body differs at " + std::to_string(total));
    total += *n;
  }
}

StreamSpec Spec(uint64_t size, std::optional<uint64_t> stallAt = std::nullopt,
                std::optional<uint64_t> dropAt = std::nullopt) {
  StreamSpec s;
  s.size = size;
  s.stallAt = stallAt;
  s.dropAt = dropAt;
  return s;
}

class NetTest : public ::testing::Test {
 protected:
  NetTest() {
    auto& h = server_.http();
    h.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      // Two headers whose names differ only in case: httplib keeps both, and the client must list
      // them as two values of one name.
      res.set_header("X-Multi", "one");
      res.set_header("x-multi", "two");
      res.set_content("hello", "application/octet-stream");  // not compressed
    });
    // The size is only known per request, so the streaming handler is built and called on the
    // spot: /stream/300000 sends 300000 bytes.
    h.Get(R"(/stream/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      server_.Stream(Spec(std::stoull(req.matches[1])))(req, res);
    });
    h.Get("/stall", server_.Stall());
    // Announces 1 MiB but stalls early, so the headers and the first bytes arrive and the client
    // is left waiting in the body phase.
    h.Get("/stall-body", server_.Stream(Spec(1 << 20, 1000)));
    h.Get("/drop", server_.Stream(Spec(1 << 20, std::nullopt, 5000)));
    h.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      // /redirect/3 passes through 2, 1 and 0 and then leaves for the other host, so /redirect/N
      // costs N + 1 redirects.
      res.set_redirect(n > 0 ? "/redirect/" + std::to_string(n - 1) : "https://docs.google.com/final?x=1");
    });
    // Redirects to ?url= with the status ?status= (302 by default).
    auto to = [](const httplib::Request& req, httplib::Response& res) {
      const std::string status = req.get_param_value("status");
      res.set_redirect(req.get_param_value("url"), status.empty() ? 302 : std::stoi(status));
    };
    h.Get("/to", to);
    h.Post("/to", to);
    // A missing header reads as an empty string, so anything the client dropped shows up as an
    // empty field between the bars.
    auto seen = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("Authorization") + "|" +
                          req.get_header_value("Content-Type"),
                      "text/plain");
    };
    h.Get("/seen", seen);
    h.Post("/seen", seen);
    // Each hop takes 200 ms before sending the request on.
    h.Get(R"(/slowhop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      // /slowhop/5 passes six handlers, about 1200 ms in all, while each hop stays at 200 ms. A
      // 500 ms limit can therefore only expire if it is counted across the hops.
      const int n = std::stoi(req.matches[1]);
      server_.SleepUnlessStopping(200ms);
      if (n > 0) {
        res.set_redirect("/slowhop/" + std::to_string(n - 1));
      } else {
        res.set_content("end", "text/plain");
      }
    });
    h.Get("/final",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("final", "text/plain"); });
    h.Get("/login", [](const httplib::Request&, httplib::Response& res) {
      // Path=/ lets the cookie go to /whoami, and Secure restricts it to HTTPS, which the test
      // URLs use.
      res.set_header("Set-Cookie", "session=abc; Path=/; Secure");
      res.set_redirect("/whoami");
    });
    h.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    h.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          req.body + "|" + req.get_header_value("Content-Type") + "|" + req.get_header_value("X-Req"),
          "text/plain");
    });
    h.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      // Sent as text/plain, a type httplib compresses by itself when the request accepts it,
      // unlike the octet-stream answers.
      std::string text;
      for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
      res.set_content(text, "text/plain");
    });
    // A body compressed up front, sent as it is: a server that encodes
    // without being asked, or one that honours "gzip".
    h.Get("/gzipped", [](const httplib::Request& req, httplib::Response& res) {
      static const std::string packed = Gzip(PlainJson());
      res.set_header("Content-Encoding", "gzip");
      // The body is fixed, so the Accept-Encoding that arrived is reported in a header instead.
      res.set_header("X-Seen-Accept-Encoding", req.get_header_value("Accept-Encoding"));
      res.set_content(packed, "application/octet-stream");  // httplib leaves this type alone
    });
    // Started last, so that the routes are in place before a request can arrive.
    server_.Start();
  }

  // Starts from DriveOptions and changes only where connections go and which CA vouches for the
  // server there. Tests adjust the returned copy before building a Client from it, as the client
  // is configured at construction.
  Options TestOptions() const {
    Options o = DriveOptions();
    o.connectTo = server_.ConnectTo({"drive.google.com", "docs.google.com"});
    o.caFile = GetTestCa().caFile;
    return o;
  }

  static std::string Url(const std::string& path) { return "https://drive.google.com" + path; }

  // Returns at most 1 MiB of the body and does not look at the status. Callers add value_or("?"),
  // which keeps a failed request apart from a successful one with an empty body.
  static Result<std::string> Fetch(const Client& c, const std::string& url,
                                   const Context& ctx = Context::Background()) {
    auto r = c.Get(ctx, url);
    if (!r) return Fail(r.error());
    return r->body.ReadAll(1 << 20);
  }

  // googletest builds a new fixture for each test, so the connection count starts from zero every
  // time.
  HttpsServer server_;
};

TEST_F(NetTest, ResponseCarriesStatusHeadersAndBody) {
  Client c(TestOptions());
  auto r = c.Get(Context::Background(), Url("/hello"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, Url("/hello"));
  EXPECT_EQ(r->headers.Get("content-type"), "application/octet-stream");
  // Lookup ignores case, and repeated headers come back in the order they were sent.
  EXPECT_EQ(r->headers.Values("X-MULTI"), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(r->headers.Get("X-Absent"));
  EXPECT_EQ(r->contentLength, 5);
  auto body = r->body.ReadAll(1024);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello");
  // Reading into an empty buffer after the end gives zero rather than an error.
  EXPECT_EQ(r->body.Read(std::span<char>()).value(), 0u);
}

TEST_F(NetTest, SmallReadsSeeEveryByteInOrder) {
  Client c(TestOptions());
  auto r = c.Get(Context::Background(), Url("/stream/300000"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->contentLength, 300000);
  // Tiny reads force the body to keep what is left of a chunk for the next call. 300000 is 42857
  // times 7 plus 1, so the reads cannot all fill the buffer.
  auto total = DrainPattern(r->body, 7);  // much smaller than curl's chunks
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_EQ(*total, 300000u);
}

TEST_F(NetTest, ReadAllStopsAtTheLimit) {
  Client c(TestOptions());
  auto r = c.Get(Context::Background(), Url("/stream/100000"));
  ASSERT_TRUE(r);
  // The limit truncates and is not an error: 10 of the 100000 bytes come back as a success, so the
  // result alone does not tell that the body went on.
  auto head = r->body.ReadAll(10);
  ASSERT_TRUE(head);
  std::string want(10, '\0');
  FillPattern(0, want);
  EXPECT_EQ(*head, want);
}

TEST_F(NetTest, CookiesAreSharedWithinAClientOnly) {
  Client first(TestOptions());
  Client copy = first;  // a copy is the same client
  Client second(TestOptions());
  // The cookie comes with a redirect, and the redirect's target already sees it.
  EXPECT_EQ(Fetch(first, Url("/login")).value_or("?"), "session=abc");
  EXPECT_EQ(Fetch(copy, Url("/whoami")).value_or("?"), "session=abc");
  EXPECT_EQ(Fetch(second, Url("/whoami")).value_or("?"), "");

  Options noJar = TestOptions();
  noJar.cookies = false;
  Client plain(noJar);
  // The redirect to /whoami is still followed but carries no cookie. An empty answer, not "?",
  // shows that the request itself worked.
  EXPECT_EQ(Fetch(plain, Url("/login")).value_or("?"), "");
}

TEST_F(NetTest, CookiesAreSharedAcrossThreads) {
  Client c(TestOptions());
  ASSERT_EQ(Fetch(c, Url("/login")).value_or("?"), "session=abc");
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 4; ++i) {
    // launch::async forces real threads; the default policy could run the fetches one after
    // another inside get(). Capturing the client by reference holds because these futures wait for
    // their tasks, and they are destroyed before c.
    results.push_back(std::async(std::launch::async, [&] { return Fetch(c, Url("/whoami")).value_or("?"); }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), "session=abc");
}

TEST_F(NetTest, RedirectsAreFollowedAcrossHostsWithTheFinalUrl) {
  Client c(TestOptions());
  auto r = c.Get(Context::Background(), Url("/redirect/3"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, "https://docs.google.com/final?x=1");
  EXPECT_EQ(r->body.ReadAll(100).value_or("?"), "final");
  // The hops on one host share a connection; the other host gets its own.
  EXPECT_EQ(server_.Connections(), 2);
}

// What each hop sends: the method and body the status asks for, and
// credentials only to the host the caller addressed.
TEST_F(NetTest, RedirectHopsChangeMethodAndDropCredentialsAsBrowsersDo) {
  // A 301, 302 or 303 turns the POST into a GET and drops its body together with Content-Type; 307
  // and 308 repeat both. Moving to another host removes Authorization, but Content-Type stays with
  // a repeated body because it describes that body.
  struct Case {
    const char* name;
    const char* method;
    int status;
    const char* target;
    std::string want;  // method|body|Authorization|Content-Type as the target saw them
  } cases[] = {
      {"302 after POST", "POST", 302, "/seen", "GET||Bearer t|"},
      {"301 after POST", "POST", 301, "/seen", "GET||Bearer t|"},
      {"303", "POST", 303, "/seen", "GET||Bearer t|"},
      {"307 repeats the POST", "POST", 307, "/seen", "POST|data|Bearer t|application/json"},
      {"308 repeats the POST", "POST", 308, "/seen", "POST|data|Bearer t|application/json"},
      {"302 keeps a GET", "GET", 302, "/seen", "GET||Bearer t|"},
      {"another host", "GET", 302, "https://docs.google.com/seen", "GET|||"},
      {"another host, 307", "POST", 307, "https://docs.google.com/seen", "POST|data||application/json"},
  };
  // One client serves the whole table, so a body or credential left over from one case would show
  // up in a later one.
  Client c(TestOptions());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req;
    req.method = tc.method;
    // The target is escaped so that it stays a single query parameter whatever characters it
    // contains.
    req.url = Url("/to?status=" + std::to_string(tc.status) + "&url=" + QueryEscape(tc.target));
    req.headers.Set("Authorization", "Bearer t");
    if (req.method == "POST") {
      req.headers.Set("Content-Type", "application/json");
      req.body = "data";
    }
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.ReadAll(1000).value_or("?"), tc.want);
  }
}

// The test CA vouches for the servers standing in for redirected hosts and
// for nothing else: a server with a certificate of the same CA, reached by
// its own address, is checked against the system's store and refused, also
// when a redirect from a redirected host leads there.
TEST_F(NetTest, TestCaIsTrustedOnlyOnRedirectedConnections) {
  // Has its own port and is not in the client's connectTo list, so requests to it go out as
  // ordinary, unredirected connections.
  HttpsServer other;
  other.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("other", "text/plain");
  });
  other.Start();
  const std::string direct = "https://127.0.0.1:" + std::to_string(other.port()) + "/hello";
  Client c(TestOptions());

  // Succeeds first, so the client has already used the test CA when the direct address is tried;
  // that trust must not carry over.
  EXPECT_EQ(Fetch(c, Url("/hello")).value_or("?"), "hello");
  for (const std::string& url : {direct, Url("/to?url=" + QueryEscape(direct))}) {
    SCOPED_TRACE(url);
    auto r = c.Get(Context::Background(), url);
    ASSERT_FALSE(r) << "reached with the test CA: " << r->status;
    // Pins the reason: a refused connection or a timeout would also fail the request but would
    // prove nothing about trust.
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  }
  // A server that is redirected to is trusted however the request got there.
  auto back = c.Get(Context::Background(), Url("/to?url=" + QueryEscape("https://docs.google.com/final")));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->body.ReadAll(100).value_or("?"), "final");
}

TEST_F(NetTest, RedirectLimits) {
  Client c(TestOptions());
  // Would need 12 redirects. Exceeding the limit is an error, not a response holding the last
  // redirect.
  auto tooMany = c.Get(Context::Background(), Url("/redirect/11"));
  ASSERT_FALSE(tooMany);
  EXPECT_NE(tooMany.error().message().find("redirect"), std::string::npos) << tooMany.error().message();

  Options o = TestOptions();
  o.maxRedirects = 0;
  // With a limit of zero the client does not follow at all and hands over the 302 itself as a
  // success. The Client is a temporary that is gone before r is inspected, so the response has to
  // stand on its own.
  auto r = Client(o).Get(Context::Background(), Url("/redirect/1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // The header is passed on as the server sent it, still relative.
  EXPECT_EQ(r->headers.Get("Location"), "/redirect/0");
}

TEST_F(NetTest, PostSendsTheBodyWithoutAFormContentType) {
  Options o = TestOptions();
  o.defaultHeaders.Set("X-Req", "default");
  Client c(o);
  Request req{.method = "POST", .url = Url("/echo"), .headers = {}, .body = std::string("{\"a\":1}")};
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  // The empty middle field is the point: curl would label a POST body as a form by default, and
  // the client must suppress that when the caller sets no Content-Type.
  EXPECT_EQ(r->body.ReadAll(100).value_or("?"), "{\"a\":1}||default");

  req.headers.Set("Content-Type", "application/json");
  // A header on the request wins over the client's default of the same name.
  req.headers.Set("X-Req", "own");
  r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.ReadAll(100).value_or("?"), "{\"a\":1}|application/json|own");
}

TEST_F(NetTest, CompressedAnswersAreDecodedUnlessTheRequestChoosesItsEncoding) {
  Client c(TestOptions());
  auto r = c.Get(Context::Background(), Url("/text"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->headers.Has("Content-Encoding"));
  EXPECT_FALSE(r->contentLength);  // the announced length is of the compressed bytes
  auto text = r->body.ReadAll(1 << 20);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("line 0\nline 1\n"));
  // Checking the last line as well shows that decoding ran to the end of the stream.
  EXPECT_TRUE(text->ends_with("line 19999\n"));

  Request req{.method = "GET", .url = Url("/text"), .headers = {{"Accept-Encoding", "identity"}}, .body = {}};
  r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->headers.Has("Content-Encoding"));
  // Without compression the announced length is the body's own: 20000 lines of 6 fixed characters
  // plus 88890 digits make 208890 bytes.
  EXPECT_EQ(static_cast<size_t>(r->contentLength.value_or(-1)), text->size());
}

// Whatever encoding the request names, and whatever the server applies, the
// caller reads the plain body; the compressed length is never reported as
// its length.
TEST_F(NetTest, GzipAnswersAreDecodedAndTheirWireLengthIsNotTheBodyLength) {
  const std::string packed = Gzip(PlainJson());
  ASSERT_FALSE(packed.empty());
  // Makes sure the packed and plain bodies differ in length, so mistaking one length for the other
  // cannot go unnoticed.
  ASSERT_LT(packed.size(), PlainJson().size());
  struct Case {
    const char* name;
    bool decompress;                   // the client option
    std::optional<std::string> asked;  // the request's own Accept-Encoding
    std::string seen;                  // what the server was sent ("*": curl's own list)
    bool decoded;
  } cases[] = {
      {"client default", true, std::nullopt, "*", true},
      {"request asks gzip", true, "gzip", "gzip", true},
      {"request asks gzip, client asks nothing", false, "gzip", "gzip", true},
      {"request asks identity, server ignores it", true, "identity", "identity", true},
      {"nothing asked, nothing decoded", false, std::nullopt, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o = TestOptions();
    o.decompress = tc.decompress;
    Client c(o);
    Request req{.method = "GET", .url = Url("/gzipped"), .headers = {}, .body = {}};
    if (tc.asked) req.headers.Set("Accept-Encoding", *tc.asked);
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Get("Content-Encoding"), "gzip");
    const std::string seen = r->headers.Get("X-Seen-Accept-Encoding").value_or("");
    // The list curl sends depends on how it was built, so only the presence of gzip is required.
    if (tc.seen == "*") {
      EXPECT_NE(seen.find("gzip"), std::string::npos) << seen;
    } else {
      EXPECT_EQ(seen, tc.seen);
    }
    auto body = r->body.ReadAll(1 << 20);
    ASSERT_TRUE(body) << body.error().message();
    if (tc.decoded) {
      EXPECT_FALSE(r->contentLength) << "the announced length counts the compressed bytes";
      EXPECT_EQ(*body, PlainJson());
    } else {
      // Undecoded, the caller reads the very bytes that were sent, so here the announced length is
      // the right one to report.
      EXPECT_EQ(r->contentLength, static_cast<int64_t>(packed.size()));
      EXPECT_EQ(*body, packed);
    }
  }
}

TEST_F(NetTest, ConnectionsAreReused) {
  Client c(TestOptions());
  for (int i = 0; i < 5; ++i) {
    auto r = c.Get(Context::Background(), Url("/stream/1000"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(DrainPattern(r->body));
    // the response stays alive; reaching the end already returned the connection
  }
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(c.IdleCount(), 1u);

  // An abandoned body closes its connection; the next request opens a new one.
  {
    // The inner scope destroys the response after at most 100 of its 10000000 bytes have been
    // read.
    auto r = c.Get(Context::Background(), Url("/stream/10000000"));
    ASSERT_TRUE(r);
    std::array<char, 100> buf{};
    ASSERT_TRUE(r->body.Read(buf));
  }
  EXPECT_TRUE(Fetch(c, Url("/hello")));
  // The five drained requests and the abandoned one all ran on the first connection; only the
  // fetch after it needed a second.
  EXPECT_EQ(server_.Connections(), 2);
}

TEST_F(NetTest, ParallelRequestsEachGetAConnectionAndKeepIt) {
  Client c(TestOptions());
  constexpr int kThreads = 4;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        auto r = c.Get(Context::Background(), Url("/stream/200000"));
        // value_or(0) makes a failed or corrupted body count as a wrong size, so the thread does
        // not add to ok.
        if (r && DrainPattern(r->body).value_or(0) == 200000) ok.fetch_add(1);
      });
    }
    // Destroying the jthreads joins them, so ok is final when it is read. It also has to happen
    // before the scope ends: ok is declared after threads and would be destroyed before an
    // implicit join.
    threads.clear();
    EXPECT_EQ(ok.load(), kThreads);
  }
  // Twelve requests in three rounds need at most four connections. Fewer are possible when one
  // thread finishes before another has started.
  EXPECT_LE(server_.Connections(), kThreads);
}

TEST_F(NetTest, AbandonedLargeBodyDoesNotHang) {
  Client c(TestOptions());
  auto r = c.Get(Context::Background(), Url("/stream/1073741824"));
  ASSERT_TRUE(r);
  std::vector<char> buf(64 * 1024);
  ASSERT_TRUE(r->body.Read(buf));
  auto start = Clock::now();
  // Close must drop the connection instead of reading the rest of the 1 GiB, which is what the
  // time limit checks.
  r->body.Close();
  EXPECT_LT(Clock::now() - start, 1s);
  // The fallback 99 keeps an error apart from the zero that marks the end.
  EXPECT_EQ(r->body.Read(buf).value_or(99), 0u);  // a closed body reads as ended
}

TEST_F(NetTest, CancellingEndsEachPhasePromptly) {
  struct Case {
    const char* name;
    const char* path;
    bool bodyPhase;
  };
  for (const Case& tc : {Case{"header wait", "/stall", false}, Case{"body read", "/stall-body", true}}) {
    SCOPED_TRACE(tc.name);
    Client c(TestOptions());
    // Named variables, not a structured binding: lambdas below capture them.
    auto made = WithCancel(Context::Background());
    const Context ctx = made.first;
    const CancelFunc cancel = made.second;
    std::atomic<int64_t> cancelledAt{0};
    std::jthread canceller([&, cancelFn = cancel] {
      // Gives the request time to reach the phase under test before it is cancelled.
      std::this_thread::sleep_for(300ms);
      // Recorded before the cancel call, so the measured delay covers the whole way from
      // cancelling to the client's return.
      cancelledAt = Clock::now().time_since_epoch().count();
      cancelFn(Error(kGaveUp));
    });
    // Folds both phases into one result: an error from Get or from a later read comes out the same
    // way, and only a body that ends normally gives Ok.
    Status result = [&]() -> Status {
      auto r = c.Get(ctx, Url(tc.path));
      if (!r) return Fail(r.error());
      EXPECT_TRUE(tc.bodyPhase) << "headers arrived from a stalled handler";
      std::vector<char> buf(4096);
      while (true) {
        auto n = r->body.Read(buf);
        if (!n) return Fail(n.error());
        if (*n == 0) return Ok();
      }
    }();
    // Taken before the join, so the canceller's own finish is not counted as client delay.
    auto returnedAt = Clock::now();
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(kCanceled)) << result.error().message();
    // The caller's reason stays on the context, while the client's error says only that the
    // request was cancelled.
    EXPECT_TRUE(ctx.Cause()->Is(kGaveUp));
    auto delay = returnedAt - Clock::time_point(Clock::duration(cancelledAt.load()));
    EXPECT_LT(delay, 100ms);
  }
}

TEST_F(NetTest, AlreadyCancelledContextSendsNothing) {
  Client c(TestOptions());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = c.Get(ctx, Url("/hello"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
  // The context is checked before connecting, so the server does not even see a connection.
  EXPECT_EQ(server_.Connections(), 0);
}

TEST_F(NetTest, DeadlineOfTheContextIsReportedAsSuch) {
  Client c(TestOptions());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = c.Get(ctx, Url("/stall"));
  ASSERT_FALSE(r);
  // A deadline set on the context has its own error, unlike the client's own time limits, which
  // report kTimeout in ClientTimeLimits.
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().message();
}

TEST_F(NetTest, ClientTimeLimits) {
  struct Case {
    const char* name;
    const char* path;
    Millis headerTimeout;
    std::optional<Millis> overall;
    // Whether the error comes out of Get, before a response exists, or only while the body is
    // read.
    bool failsInDo;
  };
  const Case cases[] = {
      {"no headers", "/stall", 300ms, std::nullopt, true},
      {"overall, waiting for headers", "/stall", 0ms, 300ms, true},
      {"overall, body stalls", "/stall-body", 0ms, 300ms, false},
      // The overall limit spans the hops of a redirected request.
      {"overall, across redirects", "/slowhop/5", 0ms, 500ms, true},
      // The header wait does not limit a body that has started.
      {"header wait passed, then overall", "/stall-body", 100ms, 600ms, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o = TestOptions();
    // Zero means no limit on the header wait; the cases with 0ms must last until the overall limit
    // ends them.
    o.responseHeaderTimeout = tc.headerTimeout;
    o.timeout = tc.overall;
    Client c(o);
    auto start = Clock::now();
    auto r = c.Get(Context::Background(), Url(tc.path));
    std::optional<Error> err;
    if (!r) {
      err = r.error();
    } else {
      auto all = r->body.ReadAll(1 << 20);
      if (!all) err = all.error();
    }
    auto took = Clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_EQ(!r, tc.failsInDo);
    EXPECT_TRUE(err->Is(kTimeout)) << err->message();
    // The client's own limits must not look as if the caller had given up.
    EXPECT_FALSE(IsCancellation(*err));
    // The overall limit is the one expected to fire when it is set. In the last case that means at
    // least 590 ms, which proves the 100 ms header wait did not cut off the body. The 10 ms allow
    // for timer rounding.
    EXPECT_GE(took, tc.overall.value_or(tc.headerTimeout) - 10ms);
    EXPECT_LT(took, 5s);
  }
}

TEST_F(NetTest, TransportFailuresAreClearErrors) {
  const int closedPort = UnusedPort();

  struct Case {
    const char* name;
    // A function rather than a value, so that each case builds its options when its turn comes.
    std::function<Options()> options;
    std::string url;
    std::string bodyError;  // empty: Do itself fails
    std::string doError;
  };
  auto untrusted = [this] {
    Options o = TestOptions();
    // Without the CA file nothing vouches for the test server's certificate, so the handshake has
    // to fail.
    o.caFile.clear();
    return o;
  };
  auto refused = [this, closedPort] {
    Options o = TestOptions();
    // Replaces the redirection to the test server with one to a port that refuses connections.
    o.connectTo = {"drive.google.com:443:127.0.0.1:" + std::to_string(closedPort)};
    return o;
  };
  const Case cases[] = {
      {"untrusted certificate", untrusted, Url("/hello"), "", "certificate"},
      {"connection refused", refused, Url("/hello?key=SECRET"), "", "127.0.0.1"},
      {"connection dropped mid-body", [this] { return TestOptions(); }, Url("/drop"), "transfer closed", ""},
      {"bad URL", [this] { return TestOptions(); }, "ftp://drive.google.com/x", "", "scheme"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(tc.options());
    auto r = c.Get(Context::Background(), tc.url);
    std::optional<Error> err;
    if (!r) {
      err = r.error();
    } else {
      err = DrainPattern(r->body).error();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(r.has_value(), tc.doError.empty());
    const std::string& want = tc.doError.empty() ? tc.bodyError : tc.doError;
    EXPECT_NE(err->message().find(want), std::string::npos) << err->message();
    // Error text may name the address but must not repeat the query string; the refused case
    // carries a marker there to prove it.
    EXPECT_EQ(err->message().find("SECRET"), std::string::npos) << "query leaked: " << err->message();
    EXPECT_FALSE(IsCancellation(*err));
  }
}

TEST_F(NetTest, UnsafeRequestPartsAreRefusedBeforeSending) {
  Client c(TestOptions());
  // A line break in a header value or in the method would begin a new line of the request, and a
  // header name may not contain a space. Each has to be refused before a connection is opened, as
  // the count of zero below confirms.
  const Request cases[] = {
      {.method = "GET", .url = Url("/hello"), .headers = {{"X-Evil", "a\r\nInjected: 1"}}, .body = {}},
      {.method = "GET", .url = Url("/hello"), .headers = {{"Bad Name", "v"}}, .body = {}},
      {.method = "GET /x HTTP/1.1\r\n", .url = Url("/hello"), .headers = {}, .body = {}},
  };
  for (const auto& req : cases) {
    auto r = c.Do(Context::Background(), req);
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(server_.Connections(), 0);
}

TEST_F(NetTest, NonLoopbackOverrideFailsEveryRequest) {
  Options o = TestOptions();
  o.connectTo = {"drive.google.com:443:203.0.113.7:443"};
  Client c(o);
  EXPECT_TRUE(c.seam().connectTo.empty());
  // The bad list is dropped, yet requests do not fall back to the real host: each one fails with
  // the reason the override was refused.
  auto r = c.Get(Context::Background(), Url("/hello"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a loopback address"), std::string::npos) << r.error().message();
}

TEST_F(NetTest, LargeBodyStreamsInFlatMemory) {
  // 1 GiB is sixteen times the growth allowed below, so a client that collected the body in memory
  // would clearly exceed it.
  const uint64_t size = kSanitized ? (256ull << 20) : (1ull << 30);
  Client c(TestOptions());
  const int64_t before = PeakRssKiB();
  auto r = c.Get(Context::Background(), Url("/stream/" + std::to_string(size)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contentLength, static_cast<int64_t>(size));
  auto total = DrainPattern(r->body);
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_EQ(*total, size);
  // Counts only the rise above the peak already reached, and includes the two 256 KiB buffers of
  // DrainPattern.
  const int64_t growth = PeakRssKiB() - before;
  if (!kSanitized) {
    // The readings are in KiB, so the limit is 64 MiB.
    EXPECT_LT(growth, 64 * 1024) << "peak RSS grew by " << growth << " KiB";
  }
}

}  // namespace
}  // namespace solvane::net
