// How requests reach the maker's service: its address, key and transport.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/client.h"

namespace solvane::cloud {

// Where the service is and how to reach it. The built-in form comes from the
// build configuration; tests pass their own, with the loopback seam.
struct ServiceConfig {
  std::string baseURL;
  std::string key;
  // Loopback test seam applied to every transport made for the service.
  std::vector<std::string> connectTo;
  std::string caFile;
};
ServiceConfig BuiltInService();

// The transport of every request to the service: HTTP/1.1 only, proxy from the
// environment, 20 s connect and TLS set-up, 30 s keep-alive, idle connections
// closed after 60 s, no User-Agent of our own, and the overall time-out given
// (nullopt for none, as the update download needs).
net::Client newHTTPClient(const ServiceConfig& config, std::optional<std::chrono::milliseconds> timeout);

}  // namespace solvane::cloud
