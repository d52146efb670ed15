// Per-user data protection: bytes sealed so that only the same user on the same
// computer can read them back (Windows: CryptProtectData).
//
// Linux: XSalsa20-Poly1305 (libsodium secretbox) under a random 32-byte key
// kept in "<data folder>/SolvaneDownloader/protect.key" (mode 0600, folder
// 0700), made on first use. Sealed form: "SVP1" + 24-byte nonce + ciphertext.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace solvane::platform {

// Seals data. Fails when the key can't be read or made.
Result<std::string> Protect(std::string_view data);

// Opens what Protect sealed. Fails for anything else: short, foreign,
// tampered input, or a key that is missing or changed.
Result<std::string> Unprotect(std::string_view sealed);

}  // namespace solvane::platform
