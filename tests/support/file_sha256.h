// SHA-256 of a file's bytes, as lower-case hex, for checking downloads
// against what a fake server sent.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake-google/scenario.h"

namespace solvane::testing {

inline std::string FileSha256(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return fakegoogle::HexOf(out, sizeof out);
}

}  // namespace solvane::testing
