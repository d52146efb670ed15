#include "support/https_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/test_ca.h"

namespace solvane::testing {

namespace {

// Marks an SSL object once counted, so later handshake messages on the same
// connection are not counted again.
int CountedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void OnSslInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* s = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(s, CountedIndex()) != nullptr) return;
  static char marker;
  SSL_set_ex_data(s, CountedIndex(), &marker);
  auto* server = static_cast<HttpsServer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0));
  if (server != nullptr) server->CountConnection();
}

}  // namespace

char PatternByte(uint64_t offset) {
  // Varies with the position inside a block and with the block number, so a
  // shifted or repeated range does not match.
  return static_cast<char>((offset * 131 + (offset >> 16) * 7 + 17) & 0xff);
}

void FillPattern(uint64_t offset, std::span<char> out) {
  // Within one 64 KiB block the bytes advance by 131 each: a loop the
  // compiler vectorises, so streaming gigabytes costs the server little.
  size_t i = 0;
  while (i < out.size()) {
    const uint64_t at = offset + i;
    const size_t run = std::min<size_t>(out.size() - i, 0x10000 - static_cast<size_t>(at & 0xffff));
    const auto start = static_cast<uint8_t>(PatternByte(at));
    char* dst = out.data() + i;
    for (size_t j = 0; j < run; ++j) dst[j] = static_cast<char>(static_cast<uint8_t>(start + j * 131));
    i += run;
  }
}

HttpsServer::HttpsServer() : server_(GetTestCa().certFile.c_str(), GetTestCa().keyFile.c_str()) {
  if (!server_.is_valid()) {
    std::fprintf(stderr, "HttpsServer: cannot load the test certificate\n");
    std::abort();
  }
  SSL_CTX* ctx = server_.ssl_context();
  SSL_CTX_set_ex_data(ctx, 0, this);
  SSL_CTX_set_info_callback(ctx, OnSslInfo);
  // Enough workers for pooled keep-alive connections plus stalled handlers.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.set_keep_alive_max_count(1000);
  server_.set_keep_alive_timeout(30);
  // httplib writes an answer's headers and body separately: with Nagle's
  // algorithm the body waits for the client's delayed ACK (~40 ms) on every
  // reused connection. Set on the listening socket before it is bound;
  // accepted sockets inherit it.
  server_.set_tcp_nodelay(true);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "HttpsServer: cannot bind a loopback port\n");
    std::abort();
  }
}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running() && !stopping_.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_.store(true);
  }
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> HttpsServer::ConnectTo(const std::vector<std::string>& hosts) const {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
  return out;
}

std::string HttpsServer::ConnectToList(const std::vector<std::string>& hosts) const {
  std::string out;
  for (const auto& entry : ConnectTo(hosts)) out += (out.empty() ? "" : ",") + entry;
  return out;
}

bool HttpsServer::SleepUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

httplib::Server::Handler HttpsServer::Stall() {
  return [this](const httplib::Request&, httplib::Response& res) {
    while (SleepUnlessStopping(std::chrono::hours(1))) {
    }
    res.status = 503;
  };
}

httplib::Server::Handler HttpsServer::Stream(StreamSpec spec) {
  return [this, spec](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(spec.size), spec.contentType,
                             [this, spec](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (spec.dropAt && offset >= *spec.dropAt) return false;
                               if (spec.stallAt && offset >= *spec.stallAt) {
                                 while (SleepUnlessStopping(std::chrono::hours(1))) {
                                 }
                                 return false;
                               }
                               uint64_t end = offset + std::min<uint64_t>(length, 256 * 1024);
                               if (spec.dropAt) end = std::min(end, *spec.dropAt);
                               if (spec.stallAt) end = std::min(end, *spec.stallAt);
                               thread_local std::vector<char> buf;
                               buf.resize(static_cast<size_t>(end - offset));
                               FillPattern(offset, buf);
                               return sink.write(buf.data(), buf.size());
                             });
  };
}

}  // namespace solvane::testing
