#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shared/Crypto/ByteArray.h"

// Password-based key derivation (PBKDF2 with HMAC-SHA1, RFC 8018). The salts and
// iteration counts are fixed: every client derives the same keys from the same
// password, so none of them may change. Any thread.
namespace Crypto {

inline constexpr char kKeyDerivationSalt[] = "5a1e7c3b-90d2-4f68-a1b4-7c2e9d05f3a8";
inline constexpr size_t kKeyDerivationSaltLength = sizeof(kKeyDerivationSalt) - 1;  // 36, no terminator
inline constexpr uint32_t kKeyDerivationIterations = 15000;
inline constexpr size_t kDerivedKeyLength = 32;

// PBKDF2-HMAC-SHA1 of any password, salt and iteration count into outLength bytes.
// False (logged with the library's errors) on failure.
bool pbkdf2HmacSha1(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                    uint32_t iterations, uint8_t* out, size_t outLength);

// PBKDF2-HMAC-SHA1 of the password with the fixed salt and 15000 iterations into out
// (kDerivedKeyLength bytes). Answers 32 on success and 0 on failure.
int32_t pbkdf2Sha1(const void* password, int32_t length, uint8_t* out);

// The 32-byte key for a password given as hexadecimal text (pairs of digits, nothing
// else; decoded to length / 2 bytes) through pbkdf2Sha1. Empty, with the error
// "crypto password size invalid" for a null, empty, odd-length or non-hexadecimal
// text, or "PBKDF2 algorithm failed" when the derivation fails.
std::optional<ByteArray> deriveKeyFromHex(const char* hexPassword);

}  // namespace Crypto
