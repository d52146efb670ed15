// The loopback test seam: connections for named hosts can be sent to a server
// on this machine, and a private CA trusted for them. Production code never
// sets these; tests do, through the environment or a client's options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace solvane::net {

// True for 127.0.0.0/8, [::1] (bracketed, any spelling) and "localhost".
bool IsLoopbackHost(std::string_view host);

// Checks one "HOST:PORT:CONNECT_HOST:CONNECT_PORT" entry (curl's connect-to
// form; IPv6 addresses in brackets). Every part is required, ports are 1-65535
// and CONNECT_HOST must be a loopback address.
Status CheckConnectToEntry(std::string_view entry);

// Parses a comma-separated list of entries. All or nothing: one bad entry
// rejects the list. An empty or blank list gives an empty vector.
Result<std::vector<std::string>> ParseConnectTo(std::string_view list);

// Whether one of the (valid) entries sends connections for host:port
// elsewhere. Host names compare without regard to letter case; IPv6 hosts
// are written in brackets as in URLs.
bool Redirects(const std::vector<std::string>& entries, std::string_view host, std::string_view port);

// The connection overrides in force for a client.
struct Seam {
  std::vector<std::string> connectTo;  // empty: none
  // Trusted, instead of the system's store, on connections the entries
  // redirect (and only there); empty: the system's store everywhere.
  std::string caFile;
};

// Applies the rules to raw values of SOLVANE_CONNECT_TO and SOLVANE_CA_FILE
// (nullptr when unset): the CA file counts only with a valid connect-to list.
// A rejected list sets `warning` and yields no overrides.
Seam SeamFromValues(const char* connectTo, const char* caFile, std::optional<std::string>* warning);

// The environment's seam, read once per process; a rejected
// SOLVANE_CONNECT_TO is reported once on stderr.
const Seam& EnvironmentSeam();

}  // namespace solvane::net
