#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/Crypto/OpenSslPtr.h"

namespace Crypto {

// SHA-256 over data fed in pieces, with the result as bytes and as upper-case
// hexadecimal text. Used as a local object by one thread: init, any number of
// update, finalize, then digest()/hexDigest(). Owns its digest context.
class Digester {
 public:
  Digester() = default;
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;
  ~Digester() = default;

  // A new SHA-256 context (any earlier one is dropped). Logs and answers false when
  // the library fails.
  bool init();
  // False (logged) without a context or when the library fails.
  bool update(const void* data, size_t length);
  // Finishes the digest and sets the bytes and the text. On failure (logged) the
  // digester keeps what it had.
  bool finalize();
  // Frees the context and the digest bytes; the text stays readable.
  void reset();

  // 64 upper-case hexadecimal characters after finalize, "" before.
  const std::string& hexDigest() const { return hexDigest_; }
  // Null before finalize.
  const uint8_t* digest() const { return digest_.get(); }
  // 32 after finalize.
  uint32_t digestLength() const { return digestLength_; }

 private:
  EvpMdCtxPtr context_;
  std::unique_ptr<uint8_t[]> digest_;
  uint32_t digestLength_ = 0;
  std::string hexDigest_;
};

inline constexpr size_t kSha1Length = 20;

// One-shot SHA-1 into out (kSha1Length bytes); answers out, or null on failure
// (logged). The WebSocket accept key is built with it.
uint8_t* sha1(const void* data, size_t length, uint8_t* out);

// MD5 (RFC 1321) as 32 upper-case hexadecimal characters. Computed here rather than
// by the library, which refuses MD5 in FIPS mode.
std::string md5Hex(const void* data, size_t length);

}  // namespace Crypto
