/*
 * Derives keys with PBKDF2 through OpenSSL's KDF interface. pbkdf2HmacSha1 takes every input,
 * pbkdf2Sha1 fixes the salt, the iteration count and the 32-byte output, and deriveKeyFromHex
 * checks and decodes hexadecimal text before passing it to pbkdf2Sha1. Every path answers failure
 * rather than a partial key.
 */
#include "shared/Crypto/KeyDerivation.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "shared/Crypto/OpenSslErrors.h"
#include "shared/Crypto/OpenSslPtr.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace Crypto {

bool pbkdf2HmacSha1(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                    uint32_t iterations, uint8_t* out, size_t outLength) {
  // Salt must be non-null even when saltLength is 0. Password may be null only when its length is
  // 0.
  if (out == nullptr || outLength == 0 || (password == nullptr && passwordLength != 0) || salt == nullptr) {
    return false;
  }
  EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr));
  EvpKdfCtxPtr context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!context) {
    ZT_LOG_E("Crypto", "PBKDF2 is not available: %s", takeOpenSslErrors().c_str());
    return false;
  }
  // An empty password still needs a non-null buffer for the octet-string parameter, so kEmpty
  // supplies one.
  static const unsigned char kEmpty = 0;
  // The name is kept in a writable array because the UTF-8 parameter takes a non-const pointer. A
  // size of 0 lets the library measure the string itself.
  char digestName[] = "SHA1";
  // The count is widened to uint64_t because the iteration parameter is built as a 64-bit value
  // that points at this variable.
  uint64_t iterationCount = iterations;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<void*>(password != nullptr ? password : &kEmpty), passwordLength),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<void*>(salt), saltLength),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterationCount),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(context.get(), out, outLength, params) != 1) {
    ZT_LOG_E("Crypto", "PBKDF2 derivation failed: %s", takeOpenSslErrors().c_str());
    return false;
  }
  return true;
}

int32_t pbkdf2Sha1(const void* password, int32_t length, uint8_t* out) {
  // A negative length answers 0, the same result as a failed derivation.
  if (length < 0) return 0;
  return pbkdf2HmacSha1(password, static_cast<size_t>(length), kKeyDerivationSalt, kKeyDerivationSaltLength,
                        kKeyDerivationIterations, out, kDerivedKeyLength)
             ? static_cast<int32_t>(kDerivedKeyLength)
             : 0;
}

std::optional<ByteArray> deriveKeyFromHex(const char* hexPassword) {
  const size_t textLength = hexPassword != nullptr ? std::strlen(hexPassword) : 0;
  // The text must be non-empty, of even length, and its byte count must fit in the int32_t that
  // pbkdf2Sha1 takes. For example, "0aFF" has 4 characters and decodes to 2 bytes.
  bool plainPairs = textLength > 0 && textLength % 2 == 0 &&
                    textLength / 2 <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
  for (size_t i = 0; plainPairs && i < textLength; ++i) {
    plainPairs = std::isxdigit(static_cast<unsigned char>(hexPassword[i])) != 0;
  }
  ByteArray password;
  if (plainPairs) {
    password.append(nullptr, textLength / 2);
    // The decoder must fill every byte. Any shorter result is reported as an invalid password,
    // just like bad characters.
    plainPairs = Utils::hexTextToBytes(hexPassword, password.data(), password.size()) == password.size();
  }
  if (!plainPairs) {
    ZT_LOG_E("Crypto", "crypto password size invalid");
    return std::nullopt;
  }
  ByteArray key;
  key.append(nullptr, kDerivedKeyLength);
  // Only a result of exactly 32 counts as success.
  if (pbkdf2Sha1(password.data(), static_cast<int32_t>(password.size()), key.data()) !=
      static_cast<int32_t>(kDerivedKeyLength)) {
    ZT_LOG_E("Crypto", "PBKDF2 algorithm failed");
    return std::nullopt;
  }
  return key;
}

}  // namespace Crypto
