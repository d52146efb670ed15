// HTTP/1.1 client on libcurl. Requests run on the caller's thread; response
// bodies are pulled by the caller and never buffered whole. A Client is a
// cheap handle: copies share one cookie jar, connection pool, DNS cache and
// TLS session cache, and may be used from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/connect_to.h"
#include "net/headers.h"

namespace solvane::net {

// A request that ran out of one of the client's own time limits (connect,
// response headers, overall). The caller's context ending is reported as the
// context's error instead.
inline constexpr ErrorTag kTimeout{"request timed out"};

// Attached to transport failures: curl's result code, for classification.
struct TransportError : ErrorDetail {
  explicit TransportError(int c) : code(c) {}
  int code;
};

using Millis = std::chrono::milliseconds;

struct Options {
  // Connection set-up, TLS handshake included.
  Millis connectTimeout{20'000};
  // TCP keep-alive probe period.
  Millis keepAlive{30'000};
  // From the request being sent to the end of the response headers (per
  // redirect hop); zero for none.
  Millis responseHeaderTimeout{90'000};
  // How long a request that announces a body waits for "100 Continue".
  Millis expectContinueTimeout{1'000};
  // Idle connections older than this are closed instead of reused.
  Millis idleConnTimeout{90'000};
  int maxIdleConns = 64;
  int maxIdleConnsPerHost = 16;
  // Whole request, body included; nullopt for none.
  std::optional<Millis> timeout;
  // Redirects followed; 0 returns redirect answers as they are.
  int maxRedirects = 10;
  // An in-memory cookie jar shared by the requests of this client.
  bool cookies = false;
  // Ask for compressed answers when the request names no Accept-Encoding
  // and no Range. Whatever a request's own Accept-Encoding names is decoded
  // too: bodies always arrive without content coding.
  bool decompress = true;
  // Sent with every request unless the request sets the same name.
  Headers defaultHeaders;
  // Test seam (see connect_to.h): loopback targets only; when empty the
  // environment's seam applies. caFile counts only with connectTo in force.
  std::vector<std::string> connectTo;
  std::string caFile;
};

// Google traffic: cookies on, no overall time-out, 90 s header wait.
Options DriveOptions();
// The maker's service: 60 s idle connections; overall time-out as given
// (30 s for usage events, none for update downloads).
Options ServiceOptions(std::optional<Millis> timeout);
// The support relay: 25 s overall time-out.
Options RelayOptions();

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

class Transfer;

// A response body: pull bytes with Read until it returns 0. Destroying or
// closing it early aborts the transfer. Reads honour the context given to Do.
class Body {
 public:
  Body();
  explicit Body(std::unique_ptr<Transfer> t);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // Copies up to buf.size() bytes; 0 at the end of the body.
  Result<size_t> Read(std::span<char> buf);
  // Reads the body up to `limit` bytes; anything beyond is left unread.
  Result<std::string> ReadAll(size_t limit);
  // Aborts the transfer if it is still running.
  void Close();

 private:
  std::unique_ptr<Transfer> t_;
};

struct Response {
  int status = 0;
  Headers headers;
  // The URL of the final request, after redirects.
  std::string url;
  // Content-Length when the server sent one and it is the body's length:
  // absent when the body was decoded, as it counts the encoded bytes.
  std::optional<int64_t> contentLength;
  Body body;
};

class Client {
 public:
  explicit Client(Options options = {});

  // Sends the request and returns once the final status line and headers are
  // in. ctx bounds the whole exchange, body reads included.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& request) const;
  [[nodiscard]] Result<Response> Get(const Context& ctx, std::string url) const;

  [[nodiscard]] const Options& options() const;
  // The overrides this client applies (its own or the environment's).
  [[nodiscard]] const Seam& seam() const;
  // Idle pooled connection sets (for tests and diagnostics).
  [[nodiscard]] size_t IdleCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace solvane::net
