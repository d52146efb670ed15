// A private certificate authority and one server certificate for the hosts the
// program talks to, made fresh for each test process in a temporary folder.
#pragma once

#include <string>
#include <vector>

namespace solvane::testing {

struct TestCa {
  std::string dir;       // the temporary folder holding the files
  std::string caFile;    // PEM of the CA certificate (what clients trust)
  std::string certFile;  // PEM of the server certificate
  std::string keyFile;   // PEM of the server's private key
};

// Made on first use; the folder is removed when the process that made it exits.
// Aborts the test process if OpenSSL fails.
const TestCa& GetTestCa();

// The names the server certificate is valid for (DNS names; it also covers
// the addresses 127.0.0.1 and ::1).
const std::vector<std::string>& TestCaHosts();

}  // namespace solvane::testing
