/*
 * Draws random bytes from OpenSSL's RAND_bytes. The typed helpers copy the bytes into an integer
 * and answer 0 on failure, and randomBytes passes the library's result through.
 */
#include "shared/Crypto/Random.h"

#include <cstring>

#include <openssl/rand.h>

#include "shared/Crypto/OpenSslErrors.h"
#include "shared/ILogger.h"

namespace Crypto {

namespace {

template <typename T>
T randomValue() {
  unsigned char bytes[sizeof(T)];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    ZT_LOG_E("Crypto", "RAND_bytes failed: %s", takeOpenSslErrors().c_str());
    // The failure value 0 cannot be told apart from a random 0.
    return 0;
  }
  T value;
  // The memcpy reads the bytes in the host's native order without any alignment or aliasing
  // concerns.
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

uint16_t random16() { return randomValue<uint16_t>(); }
uint32_t random32() { return randomValue<uint32_t>(); }
uint64_t random64() { return randomValue<uint64_t>(); }

int randomBytes(void* buffer, int32_t length) {
  if (buffer == nullptr || length < 0) return 0;
  const int result = RAND_bytes(static_cast<unsigned char*>(buffer), length);
  if (result != 1) ZT_LOG_E("Crypto", "RAND_bytes failed: %s", takeOpenSslErrors().c_str());
  return result;
}

}  // namespace Crypto
