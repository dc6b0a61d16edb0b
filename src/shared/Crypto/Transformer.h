#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "shared/Crypto/OpenSslPtr.h"

namespace Crypto {

enum TransformDirection : int32_t { tdNone = 0, tdEncrypt = 1, tdDecrypt = 2 };
enum CipherId : int32_t { ciAes256Cbc = 1, ciChaCha20 = 2 };

// Message layout written by an encryptor and read by a decryptor:
//   IV field     16 random bytes (the IV itself), or with an IV table the 2-byte
//                big-endian index of the IV in the table
//   clear prefix copied unchanged from the start of the input (callers pass 0)
//   ciphertext   AES-256-CBC: PKCS#7 padded, a multiple of 16 and at least 16 bytes;
//                ChaCha20: as long as the plaintext
// The layout carries no integrity check. Independent clients read and write it, so
// it must not change.
inline constexpr size_t kIvLength = 16;
inline constexpr size_t kIvIndexLength = 2;
// Room an output area needs beyond the input length: the IV field and a padding block.
inline constexpr size_t kTransformOverhead = 32;

// Encrypts or decrypts one message at a time with a fixed key, reusing one cipher
// context: only the IV changes per message and nothing is allocated per message.
//
// One thread at a time. Owns its cipher context. The IV table is borrowed: whoever
// sets it keeps it alive (and unchanged) longer than the transformer.
class Transformer {
 public:
  // One piece of the plaintext of encryptSources.
  struct Source {
    const void* data;
    int32_t length;
  };

  Transformer(const Transformer&) = delete;
  Transformer& operator=(const Transformer&) = delete;
  ~Transformer();

  // Encrypts or decrypts one message from input into output (which must not overlap
  // it and must hold inputLength + kTransformOverhead bytes). Answers the length
  // written: IV field + prefix + ciphertext when encrypting, prefix + plaintext when
  // decrypting; 0 for a short input, a table index out of range, a prefix longer than
  // the input, or any cipher failure (a bad AES padding included); these are not
  // logged. A transformer whose set-up failed logs "no crypto" (fatal) and answers 0.
  size_t transform(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output);

  // Encrypts the concatenation of the sources as one message without a clear prefix
  // into output (room: total length + kTransformOverhead). Answers the message length,
  // 0 on failure; on a decryptor logs "encryptSources called but this is a
  // decryptor!" (fatal) and answers 0.
  size_t encryptSources(const Source* sources, size_t sourceCount, uint8_t* output);

  // Writes the IV field of a new message at output and makes its IV current. Answers
  // the field length (16, or 2 with a table), 0 when no random IV could be made.
  size_t writeIv(uint8_t* output);

  // Take IVs from the first `length` bytes of table (an IV that reaches the end
  // continues at position 0). Null or 0 switches back to random IVs. Set right after
  // creation, before the first message.
  void setIvTable(const uint8_t* table, uint64_t length) {
    ivTable_ = table;
    ivTableLength_ = length;
  }

  int32_t direction() const { return direction_; }
  int32_t cipherId() const { return cipherId_; }
  const uint8_t* ivTable() const { return ivTable_; }
  uint64_t ivTableLength() const { return ivTableLength_; }
  bool usesIvTable() const { return ivTable_ != nullptr && ivTableLength_ != 0; }

 private:
  friend std::unique_ptr<Transformer> newTransformer(int32_t direction, int32_t cipherId, const uint8_t* key,
                                                     int32_t keyBits);
  Transformer(int32_t direction, int32_t cipherId) : direction_(direction), cipherId_(cipherId) {}

  size_t ivFieldLength() const { return usesIvTable() ? kIvIndexLength : kIvLength; }
  size_t encrypt(const Source* sources, size_t sourceCount, const uint8_t* clearPrefix, size_t clearPrefixLength,
                 uint8_t* output);
  size_t decrypt(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output);

  // Constant after creation.
  int32_t direction_;  // tdNone when the set-up failed
  int32_t cipherId_;
  EvpCipherCtxPtr context_;
  // Set by the owner after creation.
  const uint8_t* ivTable_ = nullptr;
  uint64_t ivTableLength_ = 0;
  // The IV of the message in hand.
  uint8_t iv_[kIvLength] = {};
};

// A transformer for the direction (tdEncrypt or tdDecrypt) and cipher with a 32-byte
// key; keyBits must be 256. Never null. When the cipher cannot be set up (an unknown
// cipher id, a cipher the library does not offer) the failure is logged and the
// transformer has direction tdNone.
std::unique_ptr<Transformer> newTransformer(int32_t direction, int32_t cipherId, const uint8_t* key,
                                            int32_t keyBits);
std::unique_ptr<Transformer> newEncryptor(int32_t cipherId, const uint8_t* key, int32_t keyBits);
std::unique_ptr<Transformer> newDecryptor(int32_t cipherId, const uint8_t* key, int32_t keyBits);

}  // namespace Crypto
