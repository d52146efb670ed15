// The maker's service and the support relay on loopback HTTPS, for tests and
// manual runs: "/api/v1/ingest" and "/api/v1/check" (host service.test),
// the relay (host relay.test) and installer files. It records what it
// receives and answers from per-route scripts; update offers are signed with
// an Ed25519 key pair made when it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/check.h"
#include "cloud/transport.h"
#include "feedback/feedback.h"
#include "support/https_server.h"

namespace solvane::fakes {

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering (a slow service)
  std::string location;                // set with a 3xx status: where to go
};

// One request as the fake received it.
struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // decoded query
  std::map<std::string, std::string> headers;      // names lower-cased
  std::string body;

  std::string Header(const std::string& lowerName) const;
  std::string Param(const std::string& name) const;
  // The body parsed as JSON (null when it isn't).
  nlohmann::json Json() const;
};

enum class Route { kIngest, kCheck, kRelay, kRelayFinal, kFile };

class FakeService {
 public:
  static constexpr const char* kServiceHost = "service.test";
  static constexpr const char* kRelayHost = "relay.test";

  // Fixed values for the service key and the relay token, for a program
  // built with them; an empty one is made at random.
  struct Keys {
    std::string serviceKey;
    std::string relayToken;
  };
  FakeService() : FakeService(Keys{}) {}
  explicit FakeService(const Keys& keys);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  void Stop();
  int port() const;
  const std::string& caFile() const;
  std::vector<std::string> ConnectTo() const;
  std::string ConnectToList() const;

  // Client settings that reach this fake.
  cloud::ServiceConfig Service() const;
  feedback::RelayConfig Relay() const;
  // Test values made at start: the key, the relay token, the offer-signing public key.
  const std::string& key() const { return key_; }
  const std::string& relayToken() const { return token_; }
  const std::string& publicKey() const { return publicKey_; }

  // Answers queued for a route, used one per request; when none is left the
  // route's default answers (ingest: 200; check: 200 with no offer; relay:
  // 200 {"ok":true}; files: the file). For files, a scripted reply with
  // status 0 serves the file after the reply's delay.
  void Script(Route route, std::vector<Reply> replies);
  void SetDefault(Route route, Reply reply);
  // Requests received on a route, oldest first.
  std::vector<Recorded> Requests(Route route) const;
  size_t Count(Route route) const;

  // Serves `content` at https://service.test/files/<name>; returns that URL.
  std::string ServeFile(const std::string& name, std::string content);
  // An offer of `content` served under a file name for `version`, signed:
  // size, hash and signature all match; it expires in 30 days.
  cloud::Update Offer(const std::string& version, const std::string& content);
  // Signs u as it stands (after a test changed a field, or to keep it valid),
  // in the second signed form unless told otherwise (offers made before
  // `mandatory` and the expiry were signed use the first).
  void Sign(cloud::Update& u, cloud::Update::Form form = cloud::Update::Form::kV2) const;

  // Answers helpers.
  static Reply Json(int status, const nlohmann::json& body);
  static Reply CheckAnswer(const cloud::CheckResult& r);
  static Reply LongHtmlPage(int status, size_t bytes);

 private:
  Reply Next(Route route);
  void Record(Route route, const httplib::Request& req);
  void Answer(Route route, const httplib::Request& req, httplib::Response& res);

  testing::HttpsServer server_;
  std::string key_;
  std::string token_;
  std::string publicKey_;
  std::vector<unsigned char> secretKey_;

  mutable std::mutex mu_;
  std::map<Route, std::deque<Reply>> scripts_;   // guarded by mu_
  std::map<Route, Reply> defaults_;              // guarded by mu_
  std::map<Route, std::vector<Recorded>> seen_;  // guarded by mu_
  std::map<std::string, std::string> files_;     // guarded by mu_
};

}  // namespace solvane::fakes
