/*
 * Runs a scripted HTTPS fake in which each route hands its requests to Answer. Answer records the
 * request, takes the next scripted reply or the route's default, waits out the reply's delay,
 * checks the key or token, and only then responds. Tests prepare replies and files beforehand and
 * read the recordings afterwards. The handlers and the test's own calls share those maps, so both
 * sides go through one mutex. Offers are signed with a key pair made in the constructor, so a
 * client must be given the matching public key.
 */
#include "fake-service/fake_service.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "base/time.h"
#include "cloud/codec.h"
#include "cloud/update.h"
#include "support/test_ca.h"

namespace solvane::fakes {
namespace {

// Gives two characters per byte, so the 24 bytes used for the key and the token become 48.
// libsodium must be initialised first.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  return cloud::codec::HexLower(buf.data(), buf.size());
}

std::string Base64(const unsigned char* data, size_t len) {
  // The macro's length includes the NUL that libsodium writes: 32 bytes need 45 places and leave
  // 44 characters after the resize.
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Changes ASCII letters only. Record stores header names through this, so lookups don't depend on
// how the client spelled them.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// The name must be passed in lower case, as it is compared exactly. An absent header and an empty
// one both give an empty string.
std::string Recorded::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

std::string Recorded::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

nlohmann::json Recorded::Json() const {
  return nlohmann::json::parse(body, nullptr, false);  // discarded (not an exception) when invalid
}

Reply FakeService::Json(int status, const nlohmann::json& body) {
  return Reply{status, body.dump(), "application/json", {}, {}};
}

Reply FakeService::CheckAnswer(const cloud::CheckResult& r) {
  return Reply{200, cloud::ToJSON(r).dump(), "application/json", {}, {}};
}

// Adds 13-character paragraphs until the page, with its 14-character ending, reaches the requested
// size. The result may overshoot by up to 12: asking for 200 gives 90 + 8 * 13 + 14 = 208. A
// request below 104 still returns the bare page.
Reply FakeService::LongHtmlPage(int status, size_t bytes) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Internal Server Error</title></head><body><h1>Error</h1>";
  while (page.size() + 14 < bytes) page += "<p>Sorry.</p>";
  page += "</body></html>";
  return Reply{status, page, "text/html; charset=utf-8", {}, {}};
}

FakeService::FakeService(const Keys& keys) {
  // Only a negative result is a failure; libsodium returns 1 when it was already initialised, as
  // with a second fake in one process.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "FakeService: libsodium failed to start\n");
    std::abort();
  }
  key_ = keys.serviceKey.empty() ? RandomHex(24) : keys.serviceKey;
  token_ = keys.relayToken.empty() ? RandomHex(24) : keys.relayToken;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  secretKey_.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk, secretKey_.data());
  publicKey_ = Base64(pk, sizeof pk);

  // Set without the lock because the server isn't running yet. Files get no default here, since
  // Answer looks them up in files_.
  defaults_[Route::kIngest] = Json(200, {{"accepted", true}});
  defaults_[Route::kCheck] = Json(200, {{"update", nullptr}, {"announcements", nlohmann::json::array()}});
  defaults_[Route::kRelay] = Json(200, {{"ok", true}});
  defaults_[Route::kRelayFinal] = Json(200, {{"ok", true}});

  auto& http = server_.http();
  http.Post("/api/v1/ingest",
            [this](const httplib::Request& q, httplib::Response& r) { Answer(Route::kIngest, q, r); });
  http.Get("/api/v1/check",
           [this](const httplib::Request& q, httplib::Response& r) { Answer(Route::kCheck, q, r); });
  http.Post("/relay",
            [this](const httplib::Request& q, httplib::Response& r) { Answer(Route::kRelay, q, r); });
  http.Get("/relay/final",
           [this](const httplib::Request& q, httplib::Response& r) { Answer(Route::kRelayFinal, q, r); });
  http.Get(R"(/files/([^/]+))",
           [this](const httplib::Request& q, httplib::Response& r) { Answer(Route::kFile, q, r); });
  // Comes last, so no request can arrive before the keys, defaults and handlers are in place.
  server_.Start();
}

// The handlers use this object, and the maps and mutex are destroyed before server_, so the server
// has to be stopped before member destruction begins.
FakeService::~FakeService() { Stop(); }

void FakeService::Stop() { server_.Stop(); }

int FakeService::port() const { return server_.port(); }

const std::string& FakeService::caFile() const { return testing::GetTestCa().caFile; }

std::vector<std::string> FakeService::ConnectTo() const {
  return server_.ConnectTo({kServiceHost, kRelayHost});
}

std::string FakeService::ConnectToList() const { return server_.ConnectToList({kServiceHost, kRelayHost}); }

cloud::ServiceConfig FakeService::Service() const {
  return cloud::ServiceConfig{std::string("https://") + kServiceHost, key_, ConnectTo(), caFile()};
}

feedback::RelayConfig FakeService::Relay() const {
  return feedback::RelayConfig{std::string("https://") + kRelayHost + "/relay", token_, ConnectTo(),
                               caFile()};
}

// Adds to the end of the queue, so a second call extends an earlier script and doesn't replace it.
void FakeService::Script(Route route, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  for (auto& r : replies) scripts_[route].push_back(std::move(r));
}

void FakeService::SetDefault(Route route, Reply reply) {
  std::lock_guard lock(mu_);
  defaults_[route] = std::move(reply);
}

// Returns a copy made under the lock, so the caller can go through it while further requests
// arrive.
std::vector<Recorded> FakeService::Requests(Route route) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(route);
  return it == seen_.end() ? std::vector<Recorded>{} : it->second;
}

size_t FakeService::Count(Route route) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(route);
  return it == seen_.end() ? 0 : it->second.size();
}

// Serving the same name again replaces the content. The name goes into the address unescaped, and
// the route accepts a single path segment, so it must not contain a slash.
std::string FakeService::ServeFile(const std::string& name, std::string content) {
  std::lock_guard lock(mu_);
  files_[name] = std::move(content);
  return std::string("https://") + kServiceHost + "/files/" + name;
}

cloud::Update FakeService::Offer(const std::string& version, const std::string& content) {
  cloud::Update u;
  u.Version = version;
  u.Notes = "Faster scans.";
  u.URL = ServeFile(cloud::installerName(version), content);
  u.Size = static_cast<int64_t>(content.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  u.SHA256 = cloud::codec::HexLower(digest, sizeof digest);
  u.PublishedAt = "2026-11-02T10:00:00Z";
  u.ExpiresAt = FormatRFC3339UTC(std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
  // Signing comes last because the signed text is built from the fields as they stand. A test that
  // changes a signed field afterwards has to call Sign again.
  Sign(u);
  return u;
}

void FakeService::Sign(cloud::Update& u, cloud::Update::Form form) const {
  const std::string text = cloud::SigningText(u, form);
  unsigned char sig[crypto_sign_BYTES];
  // No length is requested because a detached signature has a fixed size: 64 bytes, or 88
  // characters in Base64.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secretKey_.data());
  u.Signature = Base64(sig, sizeof sig);
}

void FakeService::Record(Route route, const httplib::Request& req) {
  Recorded r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  // Repeated query parameters are all kept, but of a repeated header only the last value remains.
  for (const auto& [k, v] : req.headers) r.headers[Lower(k)] = v;
  r.body = req.body;
  // Locked only for the append; the copying above works on a local object.
  std::lock_guard lock(mu_);
  seen_[route].push_back(std::move(r));
}

// Takes one scripted reply off the queue, or copies the default and leaves it in place for later
// requests.
Reply FakeService::Next(Route route) {
  std::lock_guard lock(mu_);
  auto& queue = scripts_[route];
  if (!queue.empty()) {
    Reply r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
  return defaults_[route];
}

void FakeService::Answer(Route route, const httplib::Request& req, httplib::Response& res) {
  Record(route, req);
  // Has to be read before Next, which may remove the last scripted reply and with it the sign that
  // there was one.
  const bool scripted = [&] {
    std::lock_guard lock(mu_);
    return !scripts_[route].empty();
  }();
  Reply reply = Next(route);
  // A false result means the server is stopping, so the handler gives up without preparing an
  // answer.
  if (reply.delay.count() > 0 && !server_.SleepUnlessStopping(reply.delay)) return;

  // The service checks its key and the relay its token, as the real ones do.
  if ((route == Route::kIngest || route == Route::kCheck) && req.get_header_value("X-App-Key") != key_) {
    res.status = 401;
    res.set_content(R"({"error":"unknown app key"})", "application/json");
    return;
  }
  if (route == Route::kRelay) {
    auto payload = nlohmann::json::parse(req.body, nullptr, false);
    // The object test comes first because value() throws on any other kind of JSON, including the
    // discarded result of a failed parse.
    if (!payload.is_object() || payload.value("token", "") != token_) {
      res.status = 403;
      res.set_content(R"({"ok":false,"error":"bad token"})", "application/json");
      return;
    }
  }
  // A scripted reply with a real status, say 503, skips this block and is sent as written below.
  // Status 0 or no script serves the stored file, or a 404 for an unknown name.
  if (route == Route::kFile && (!scripted || reply.status == 0)) {
    std::lock_guard lock(mu_);
    auto it = files_.find(req.matches[1].str());
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
    } else {
      res.status = 200;
      res.set_content(it->second, "application/octet-stream");
    }
    return;
  }
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  res.set_content(reply.body, reply.contentType.c_str());
}

}  // namespace solvane::fakes
