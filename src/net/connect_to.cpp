/*
 * Splits connect-to entries into host, port, target host and target port, and accepts an entry
 * only when its target is loopback. The Take helpers share one cursor idiom: each returns a piece
 * and advances the caller's view past it, so they must run in field order. Environment values pass
 * through SeamFromValues to ParseConnectTo, which checks each entry before storing it. Redirects
 * later re-reads stored entries with the same helpers to match a host and port.
 */
#include "net/connect_to.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "net/headers.h"

namespace solvane::net {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes a host (bracketed IPv6 or a name/IPv4 up to the next ':') from the
// front of s. Empty on malformed input.
std::string_view TakeHost(std::string_view& s) {
  size_t end = 0;
  if (!s.empty() && s.front() == '[') {
    end = s.find(']');
    if (end == std::string_view::npos) return {};
    // Keeps the closing bracket in the host, the form IsLoopbackHost and Redirects compare.
    ++end;
  } else {
    end = s.find(':');
    if (end == std::string_view::npos) end = s.size();
    for (char c : s.substr(0, end)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_';
      if (!ok) return {};
    }
  }
  std::string_view host = s.substr(0, end);
  s.remove_prefix(end);
  return host;
}

// Stops before the next ':' and does no checking; callers pass the result to ValidPort or
// PortNumber.
std::string_view TakePort(std::string_view& s) {
  size_t end = s.find(':');
  if (end == std::string_view::npos) end = s.size();
  std::string_view port = s.substr(0, end);
  s.remove_prefix(end);
  return port;
}

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // The end-pointer test rejects trailing characters: "80a" parses as 80 but stops one short of
  // the end.
  return ec == std::errc() && ptr == p.data() + p.size() && value >= 1 && value <= 65535;
}

// 0 for anything but a valid port.
unsigned PortNumber(std::string_view p) {
  if (!ValidPort(p)) return 0;
  unsigned value = 0;
  std::from_chars(p.data(), p.data() + p.size(), value);
  return value;
}

bool TakeColon(std::string_view& s) {
  if (s.empty() || s.front() != ':') return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a NUL-terminated string, which a view doesn't guarantee, hence the copy.
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  std::string text(host);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

Status CheckConnectToEntry(std::string_view entry) {
  std::string_view s = entry;
  std::string_view host = TakeHost(s);
  if (host.empty() || !TakeColon(s)) return Fail("malformed entry \"" + std::string(entry) + "\"");
  std::string_view port = TakePort(s);
  if (!ValidPort(port) || !TakeColon(s)) return Fail("malformed entry \"" + std::string(entry) + "\"");
  std::string_view target = TakeHost(s);
  if (target.empty() || !TakeColon(s)) return Fail("malformed entry \"" + std::string(entry) + "\"");
  std::string_view targetPort = TakePort(s);
  if (!ValidPort(targetPort) || !s.empty()) return Fail("malformed entry \"" + std::string(entry) + "\"");
  if (!IsLoopbackHost(target)) {
    return Fail("entry \"" + std::string(entry) + "\" connects to " + std::string(target) +
                ", which is not a loopback address");
  }
  return Ok();
}

Result<std::vector<std::string>> ParseConnectTo(std::string_view list) {
  std::vector<std::string> entries;
  if (Trim(list).empty()) return entries;
  while (true) {
    size_t comma = list.find(',');
    // With no comma left, the count is npos and the rest of the list is taken. A doubled or
    // trailing comma gives an empty entry, which fails the check and rejects the list.
    std::string_view entry = Trim(list.substr(0, comma));
    SOLVANE_TRY(CheckConnectToEntry(entry));
    entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

bool Redirects(const std::vector<std::string>& entries, std::string_view host, std::string_view port) {
  const unsigned want = PortNumber(port);
  // Without this, an invalid port would equal any entry port that also reads as 0.
  if (want == 0) return false;
  for (std::string_view s : entries) {
    const std::string_view entryHost = TakeHost(s);
    if (entryHost.empty() || !TakeColon(s)) continue;
    // Ports compare as numbers, so "0443" matches "443".
    if (EqualFold(entryHost, host) && PortNumber(TakePort(s)) == want) return true;
  }
  return false;
}

Seam SeamFromValues(const char* connectTo, const char* caFile, std::optional<std::string>* warning) {
  Seam seam;
  if (connectTo == nullptr) return seam;
  auto parsed = ParseConnectTo(connectTo);
  if (!parsed) {
    if (warning) *warning = "SOLVANE_CONNECT_TO ignored: " + parsed.error().message();
    return seam;
  }
  seam.connectTo = std::move(*parsed);
  // A blank list parses without a warning but leaves no entries, so the CA file is dropped then
  // too.
  if (!seam.connectTo.empty() && caFile != nullptr) seam.caFile = caFile;
  return seam;
}

const Seam& EnvironmentSeam() {
  // Initialised on first call, thread-safely; later changes to the environment have no effect.
  static const Seam seam = [] {
    std::optional<std::string> warning;
    Seam s = SeamFromValues(std::getenv("SOLVANE_CONNECT_TO"), std::getenv("SOLVANE_CA_FILE"), &warning);
    if (warning) std::fprintf(stderr, "solvane: %s\n", warning->c_str());
    return s;
  }();
  return seam;
}

}  // namespace solvane::net
