/*
 * Builds encryptors and decryptors over one OpenSSL cipher context each, and runs messages through
 * them in the layout the header describes. newTransformer fetches the cipher by name, checks the
 * key length and keys the context once. A failed set-up still returns a transformer, marked
 * tdNone. Each message then goes from transform or encryptSources into encrypt or decrypt. These
 * write or read the IV field, give the keyed context only that IV, and pass the body through
 * update and final. transform and encryptSources clear the thread's library error queue whenever
 * they answer 0.
 */
#include "shared/Crypto/Transformer.h"

#include <cstring>
#include <limits>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "shared/Crypto/IvTable.h"
#include "shared/Crypto/OpenSslErrors.h"
#include "shared/Crypto/Random.h"
#include "shared/ILogger.h"

namespace Crypto {

namespace {

constexpr size_t kAesBlock = 16;
// EVP_CipherUpdate takes int lengths, so input is capped one AES block below INT_MAX; this keeps
// the padding block within int range as well.
constexpr size_t kMaxCipherInput = static_cast<size_t>(std::numeric_limits<int>::max()) - kAesBlock;

// Maps the CipherId values to the names EVP_CIPHER_fetch looks up; any other id gives null, which
// newTransformer reports as "unknown cipher".
const char* cipherName(int32_t cipherId) {
  switch (cipherId) {
    case ciAes256Cbc:
      return "AES-256-CBC";
    case ciChaCha20:
      return "ChaCha20";
    default:
      return nullptr;
  }
}

}  // namespace

Transformer::~Transformer() = default;

std::unique_ptr<Transformer> newTransformer(int32_t direction, int32_t cipherId, const uint8_t* key,
                                            int32_t keyBits) {
  // The transformer is made before any check, so every failure path can hand it back marked tdNone
  // instead of null.
  std::unique_ptr<Transformer> transformer(new Transformer(direction, cipherId));
  // Logs the failing step with whatever library errors takeOpenSslErrors drains, so they are not
  // left queued for a later call.
  auto fail = [&](const char* what) {
    const std::string libraryErrors = takeOpenSslErrors();
    ZT_LOG_E("Crypto", "cipher %d set-up failed: %s%s%s", cipherId, what, libraryErrors.empty() ? "" : ": ",
             libraryErrors.c_str());
    transformer->direction_ = tdNone;
    return std::move(transformer);
  };
  if (direction != tdEncrypt && direction != tdDecrypt) return fail("no direction");
  transformer->context_.reset(EVP_CIPHER_CTX_new());
  if (!transformer->context_) return fail("EVP_CIPHER_CTX_new");
  const char* name = cipherName(cipherId);
  if (name == nullptr) return fail("unknown cipher");
  EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  if (!cipher) return fail("EVP_CIPHER_fetch");
  // The key buffer is read for the cipher's whole key length, so a caller with a
  // shorter key is refused instead of over-read.
  if (key == nullptr || keyBits != EVP_CIPHER_get_key_length(cipher.get()) * 8) return fail("key size");
  // The key is set here once, with no IV; encrypt and decrypt later pass only an IV, so the key
  // set here serves every message.
  if (EVP_CipherInit_ex2(transformer->context_.get(), cipher.get(), key, nullptr, direction == tdEncrypt ? 1 : 0,
                         nullptr) != 1) {
    return fail("EVP_CipherInit_ex2");
  }
  // Padding is switched on for AES-CBC so that a decryptor's final call strips PKCS#7 padding and
  // fails on bad padding; ChaCha20 needs none.
  if (cipherId == ciAes256Cbc && EVP_CIPHER_CTX_set_padding(transformer->context_.get(), 1) != 1) {
    return fail("EVP_CIPHER_CTX_set_padding");
  }
  return transformer;
}

std::unique_ptr<Transformer> newEncryptor(int32_t cipherId, const uint8_t* key, int32_t keyBits) {
  return newTransformer(tdEncrypt, cipherId, key, keyBits);
}

std::unique_ptr<Transformer> newDecryptor(int32_t cipherId, const uint8_t* key, int32_t keyBits) {
  return newTransformer(tdDecrypt, cipherId, key, keyBits);
}

size_t Transformer::writeIv(uint8_t* output) {
  if (usesIvTable()) {
    // The index is a random 16-bit draw modulo the table length, written big-endian: a 1000-byte
    // table and a draw of 5123 give index 123, bytes 0x00 0x7B.
    const uint16_t index = static_cast<uint16_t>(random16() % ivTableLength_);
    if (!copyFromIvTable(iv_, ivTable_, index, kIvLength, ivTableLength_)) return 0;
    output[0] = static_cast<uint8_t>(index >> 8);
    output[1] = static_cast<uint8_t>(index);
    return kIvIndexLength;
  }
  // A failed generator must not leave the previous message's IV in place.
  if (randomBytes(iv_, static_cast<int32_t>(kIvLength)) != 1) return 0;
  std::memcpy(output, iv_, kIvLength);
  return kIvLength;
}

size_t Transformer::transform(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output) {
  if (direction_ == tdNone) {
    ZT_LOG_F("Crypto", "no crypto");
    return 0;
  }
  // These checks come before any cipher work, so a bad call leaves the context untouched.
  if (output == nullptr || (input == nullptr && inputLength != 0) || clearPrefixLength > inputLength ||
      inputLength > kMaxCipherInput) {
    return 0;
  }
  size_t written;
  if (direction_ == tdDecrypt) {
    written = decrypt(input, inputLength, clearPrefixLength, output);
  } else {
    // Encryption treats the bytes after the prefix as a single source; the int32 cast holds
    // because inputLength was capped just above.
    const Source body{input + clearPrefixLength, static_cast<int32_t>(inputLength - clearPrefixLength)};
    written = encrypt(&body, 1, input, clearPrefixLength, output);
  }
  // A refused datagram is routine and not logged; its library error must not linger
  // in this thread's queue and be blamed on a later call.
  if (written == 0) ERR_clear_error();
  return written;
}

size_t Transformer::encryptSources(const Source* sources, size_t sourceCount, uint8_t* output) {
  if (direction_ != tdEncrypt) {
    ZT_LOG_F("Crypto", "encryptSources called but this is a decryptor!");
    return 0;
  }
  if (output == nullptr || (sources == nullptr && sourceCount != 0)) return 0;
  size_t total = 0;
  // The running total is checked as it grows: two sources of 1 GiB total 2147483648, above the cap
  // of 2147483631, so nothing is written.
  for (size_t i = 0; i < sourceCount; ++i) {
    if (sources[i].length < 0 || (sources[i].data == nullptr && sources[i].length != 0)) return 0;
    total += static_cast<size_t>(sources[i].length);
    if (total > kMaxCipherInput) return 0;
  }
  const size_t written = encrypt(sources, sourceCount, nullptr, 0, output);
  if (written == 0) ERR_clear_error();
  return written;
}

size_t Transformer::encrypt(const Source* sources, size_t sourceCount, const uint8_t* clearPrefix,
                            size_t clearPrefixLength, uint8_t* output) {
  // Output is built in order: the IV field, then the prefix copied unchanged, then ciphertext;
  // written always marks the next free byte.
  const size_t ivField = writeIv(output);
  if (ivField == 0) return 0;
  EVP_CIPHER_CTX* context = context_.get();
  // A null cipher and key with enc -1 keep the key and direction from set-up and only install this
  // message's IV.
  if (EVP_CipherInit_ex2(context, nullptr, nullptr, iv_, -1, nullptr) != 1) return 0;
  if (clearPrefixLength > 0) std::memcpy(output + ivField, clearPrefix, clearPrefixLength);
  size_t written = ivField + clearPrefixLength;
  for (size_t i = 0; i < sourceCount; ++i) {
    // Empty sources are skipped; with AES-CBC an empty message still gets a full 16-byte padding
    // block from the final call.
    if (sources[i].length == 0) continue;
    int produced = 0;
    if (EVP_CipherUpdate(context, output + written, &produced, static_cast<const uint8_t*>(sources[i].data),
                         sources[i].length) != 1) {
      return 0;
    }
    written += static_cast<size_t>(produced);
  }
  int produced = 0;
  if (EVP_CipherFinal_ex(context, output + written, &produced) != 1) return 0;
  return written + static_cast<size_t>(produced);
}

size_t Transformer::decrypt(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output) {
  const size_t ivField = ivFieldLength();
  // With random IVs, no prefix and AES-CBC the minimum is 0 + 16 + 16 = 32 bytes; with a table and
  // ChaCha20 it is 2.
  const size_t minimum = clearPrefixLength + ivField + (cipherId_ == ciAes256Cbc ? kAesBlock : 0);
  if (inputLength < minimum) return 0;
  if (usesIvTable()) {
    // Reads the index big-endian, the reverse of writeIv; copyFromIvTable refuses an index outside
    // the table, giving 0.
    const uint64_t index = static_cast<uint64_t>(input[0]) << 8 | input[1];
    if (!copyFromIvTable(iv_, ivTable_, index, kIvLength, ivTableLength_)) return 0;
  } else {
    std::memcpy(iv_, input, kIvLength);
  }
  EVP_CIPHER_CTX* context = context_.get();
  if (EVP_CipherInit_ex2(context, nullptr, nullptr, iv_, -1, nullptr) != 1) return 0;
  // The prefix follows the IV field in the input but starts the output, so the IV field is never
  // copied out.
  if (clearPrefixLength > 0) std::memcpy(output, input + ivField, clearPrefixLength);
  size_t written = clearPrefixLength;
  const size_t bodyOffset = ivField + clearPrefixLength;
  const size_t bodyLength = inputLength - bodyOffset;
  if (bodyLength > 0) {
    int produced = 0;
    if (EVP_CipherUpdate(context, output + written, &produced, input + bodyOffset, static_cast<int>(bodyLength)) !=
        1) {
      return 0;
    }
    written += static_cast<size_t>(produced);
  }
  int produced = 0;
  // For AES-CBC a body that is not a whole number of blocks, or that ends in invalid padding,
  // fails here and answers 0.
  if (EVP_CipherFinal_ex(context, output + written, &produced) != 1) return 0;
  return written + static_cast<size_t>(produced);
}

}  // namespace Crypto
