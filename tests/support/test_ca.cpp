/*
 * Creates a throwaway certificate authority with OpenSSL, signs one server certificate with it and
 * writes both, plus the server's key, as PEM files in a new temporary folder. GetTestCa triggers
 * the work once per process and keeps the paths; the CA's private key exists only in memory and is
 * gone when Make returns. Any failure that is checked ends the process through Die, so callers
 * have no error to handle.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace solvane::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) Die("EC key generation");
  return k;
}

// Adds one extension, with its value in OpenSSL's configuration syntax. The context carries both
// certificates because "hash" is computed from the subject's key and "keyid" is taken from the
// issuer. X509_add_ext stores a copy, so ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Die("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills in all that the CA and server certificates share. The issuer name, extensions and
// signature are left to the caller.
Cert NewCert(EVP_PKEY* key, const std::string& commonName) {
  Cert c(X509_new());
  if (!c) Die("X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 bytes of DER; otherwise a leading zero byte would
  // be needed to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Valid from one day ago until 30 days ahead, so a slightly different clock doesn't reject it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Solvane tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return c;
}

// Writes the certificate if one is given, otherwise the key, unencrypted.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) Die("writing PEM file");
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose flushes the buffer, so a full disk may show up only here.
  if (std::fclose(f) != 0 || !ok) Die("writing PEM file");
}

// Removes the folder when the process that made it ends (not forked children).
struct Cleanup {
  std::string dir;
  pid_t owner = 0;
  ~Cleanup() {
    // A forked child inherits this object and would run the destructor on a normal exit; the pid
    // check leaves the folder to its maker.
    if (!dir.empty() && getpid() == owner) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

TestCa Make() {
  std::string pattern = (std::filesystem::temp_directory_path() / "solvane-ca-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
  TestCa out;
  out.dir = pattern;
  out.caFile = out.dir + "/ca.pem";
  out.certFile = out.dir + "/server.pem";
  out.keyFile = out.dir + "/server-key.pem";

  Key caKey = NewKey();
  Cert ca = NewCert(caKey.get(), "Solvane Test CA");
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be present before the server's "keyid" extension is made below, which copies this
  // identifier.
  AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so signing comes after the last AddExt.
  if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) Die("signing the CA");

  Key serverKey = NewKey();
  Cert server = NewCert(serverKey.get(), "Solvane test server");
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string san;
  // Gives "DNS:drive.google.com,DNS:docs.google.com,..."; in the part added after the loop,
  // "IP:::1" is the prefix "IP:" followed by the address ::1.
  for (const auto& host : TestCaHosts()) san += (san.empty() ? "DNS:" : ",DNS:") + host;
  san += ",IP:127.0.0.1,IP:::1";
  AddExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExt(server.get(), ca.get(), NID_subject_alt_name, san);
  AddExt(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  AddExt(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) Die("signing the server certificate");

  WritePem(out.caFile, ca.get(), nullptr);
  WritePem(out.certFile, server.get(), nullptr);
  WritePem(out.keyFile, nullptr, serverKey.get());
  return out;
}

}  // namespace

const std::vector<std::string>& TestCaHosts() {
  static const std::vector<std::string> hosts = {"drive.google.com",
                                                 "docs.google.com",
                                                 "drive.usercontent.google.com",
                                                 "www.googleapis.com",
                                                 "accounts.google.com",
                                                 "service.test",
                                                 "relay.test",
                                                 "localhost"};
  return hosts;
}

const TestCa& GetTestCa() {
  static const TestCa ca = Make();
  // Built after ca and holding its own copy of the path, so it is destroyed first and doesn't
  // depend on ca at exit.
  static const Cleanup cleanup{ca.dir, getpid()};
  return ca;
}

}  // namespace solvane::testing
