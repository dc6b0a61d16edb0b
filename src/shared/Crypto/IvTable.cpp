#include "shared/Crypto/IvTable.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "shared/Crypto/KeyDerivation.h"
#include "shared/Crypto/OpenSslErrors.h"
#include "shared/Crypto/OpenSslPtr.h"
#include "shared/ILogger.h"

namespace Crypto {

namespace {

constexpr char kSeedMaterialText[] = "e8b40f27-3c5d-4a91-86f2-1d7b0ac9e364";
constexpr size_t kSeedMaterialTextLength = sizeof(kSeedMaterialText) - 1;  // 36, no terminator
constexpr uint32_t kSeedIterations = 10000;
constexpr size_t kWorkLength = 512;
constexpr int kFeedLength = 511;
// Far beyond what a 16-bit index can address; keeps the arithmetic in range.
constexpr size_t kMaxTableLength = size_t{1} << 30;

// Wipes the derived secrets on every return path.
struct Secrets {
  uint8_t key[kDerivedKeyLength] = {};
  uint8_t work[kWorkLength] = {};
  ~Secrets() {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(work, sizeof work);
  }
};

}  // namespace

bool copyFromIvTable(uint8_t* destination, const uint8_t* table, uint64_t index, size_t length,
                     uint64_t tableLength) {
  if (destination == nullptr || table == nullptr || tableLength == 0 || index > tableLength) return false;
  uint64_t position = index;
  for (size_t i = 0; i < length; ++i) {
    if (position >= tableLength) position = 0;
    destination[i] = table[position++];
  }
  return true;
}

std::unique_ptr<uint8_t[]> generateIvTable(const uint8_t* key, size_t keyLength, size_t tableLength) {
  if (key == nullptr || keyLength == 0 || tableLength == 0 || tableLength > kMaxTableLength) {
    ZT_LOG_E("Crypto", "IV table of %zu bytes from a key of %zu bytes refused", tableLength, keyLength);
    return nullptr;
  }
  Secrets secrets;
  if (!pbkdf2HmacSha1(key, keyLength, kKeyDerivationSalt, kKeyDerivationSaltLength, kKeyDerivationIterations,
                      secrets.key, sizeof secrets.key)) {
    return nullptr;
  }
  ByteArray material(key, keyLength);
  material.append(kSeedMaterialText, kSeedMaterialTextLength);
  if (!pbkdf2HmacSha1(material.data(), material.size(), kKeyDerivationSalt, kKeyDerivationSaltLength,
                      kSeedIterations, secrets.work, sizeof secrets.work)) {
    return nullptr;
  }

  EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr));
  EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (!cipher || !context || EVP_EncryptInit_ex2(context.get(), cipher.get(), secrets.key, nullptr, nullptr) != 1) {
    ZT_LOG_E("Crypto", "IV table cipher set-up failed: %s", takeOpenSslErrors().c_str());
    return nullptr;
  }
  auto table = std::make_unique<uint8_t[]>(tableLength + kIvTableSlack);
  // Each round encrypts the first 511 bytes of the work buffer as one streaming update
  // and feeds the output back over the start of the buffer. The cipher holds a partial
  // block between rounds, so rounds 1, 17, 33, ... give 496 bytes and the others 512;
  // the table is the output stream.
  size_t position = 0;
  while (position < tableLength) {
    int produced = 0;
    if (EVP_EncryptUpdate(context.get(), table.get() + position, &produced, secrets.work, kFeedLength) != 1) {
      ZT_LOG_E("Crypto", "IV table encryption failed: %s", takeOpenSslErrors().c_str());
      return nullptr;
    }
    std::memcpy(secrets.work, table.get() + position, static_cast<size_t>(produced));
    position += static_cast<size_t>(produced);
  }
  int produced = 0;
  if (EVP_EncryptFinal_ex(context.get(), table.get() + position, &produced) != 1) {
    ZT_LOG_E("Crypto", "IV table encryption failed: %s", takeOpenSslErrors().c_str());
    return nullptr;
  }
  return table;
}

}  // namespace Crypto
