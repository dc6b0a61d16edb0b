/*
 * Exercises Crypto transformers made by newEncryptor, newDecryptor and newTransformer. Each
 * message holds an IV field, then any clear prefix, then the cipher body. The IV field is either
 * kIvLength random bytes or, after setIvTable, a big-endian index into the table. The encrypt and
 * decrypt helpers size the output as input plus kTransformOverhead and shrink it to the returned
 * length, where 0 means failure. The fixture loads a key, a plaintext and the 9000-byte golden
 * table for each test; CryptoVectors throws if any of them is missing.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CryptoVectors.h"
#include "shared/Crypto/IvTable.h"
#include "shared/Crypto/Transformer.h"
#include "support/CapturingLogger.h"

namespace {

using Bytes = std::vector<uint8_t>;
using CryptoVectors::vector;

// Only indices up to this length are valid. Reads that pass it wrap back to table position 0, so
// the rest of the 9000 bytes is never used.
constexpr uint64_t kUsableTableLength = 4500;  // the first half of the 9000-byte table

// Decrypts one message; an empty optional-like result is signalled by ok = false.
struct Decrypted {
  bool ok;
  Bytes bytes;
};

// An empty plaintext also decrypts to n == 0, so ok is false for it. That is why the round-trip
// test checks the bytes rather than ok.
Decrypted decrypt(Crypto::Transformer& decryptor, const Bytes& message, size_t clearPrefix = 0) {
  Bytes out(message.size() + Crypto::kTransformOverhead);
  const size_t n = decryptor.transform(message.data(), message.size(), clearPrefix, out.data());
  out.resize(n);
  return {n != 0, out};
}

Bytes encrypt(Crypto::Transformer& encryptor, const Bytes& plain, size_t clearPrefix = 0) {
  Bytes out(plain.size() + Crypto::kTransformOverhead);
  const size_t n = encryptor.transform(plain.data(), plain.size(), clearPrefix, out.data());
  out.resize(n);
  return out;
}

class CryptoTransformer : public testing::Test {
 protected:
  const Bytes key_ = vector("message.key");
  const Bytes plaintext_ = vector("message.plaintext");
  const Bytes tableKey_ = vector("ivtable.key");
  const Bytes table_ = CryptoVectors::readBinary("ivtable-9000.bin");
};

TEST_F(CryptoTransformer, DecryptsCommandLineMessagesWithRandomIvs) {
  // A random IV travels inside the message, so the decryptor needs only the key; 256 is the key
  // size in bits.
  for (const auto& [cipher, name] : {std::pair{Crypto::ciAes256Cbc, "aes.message"}, {Crypto::ciChaCha20, "chacha.message"}}) {
    auto decryptor = Crypto::newDecryptor(cipher, key_.data(), 256);
    const auto result = decrypt(*decryptor, vector(name));
    ASSERT_TRUE(result.ok) << name;
    EXPECT_EQ(result.bytes, plaintext_) << name;
  }
}

TEST_F(CryptoTransformer, DecryptsCommandLineMessagesWithTableIvs) {
  // Index 4490 wraps to the table start after 10 bytes; 4500 (the usable length
  // itself) reads from position 0.
  const std::pair<Crypto::CipherId, const char*> cases[] = {{Crypto::ciAes256Cbc, "ivtable.aes"},
                                                            {Crypto::ciAes256Cbc, "ivtable.aeswrap"},
                                                            {Crypto::ciAes256Cbc, "ivtable.aesatend"},
                                                            {Crypto::ciChaCha20, "ivtable.chacha"}};
  for (const auto& [cipher, name] : cases) {
    auto decryptor = Crypto::newDecryptor(cipher, tableKey_.data(), 256);
    // Encryptor and decryptor must register the same table and usable length for the index in the
    // message to select the same IV.
    decryptor->setIvTable(table_.data(), kUsableTableLength);
    const auto result = decrypt(*decryptor, vector(name));
    ASSERT_TRUE(result.ok) << name;
    EXPECT_EQ(result.bytes, plaintext_) << name;
  }
}

TEST_F(CryptoTransformer, TableIndexAboveTheUsableLengthIsRefused) {
  auto decryptor = Crypto::newDecryptor(Crypto::ciAes256Cbc, tableKey_.data(), 256);
  decryptor->setIvTable(table_.data(), kUsableTableLength);
  Bytes message = vector("ivtable.aesatend");
  // This overwrites the two index bytes with 4501 big-endian: high byte 4501 >> 8 = 17, low byte
  // 149. The value is one past the usable length, so the decryptor must refuse it.
  message[0] = static_cast<uint8_t>((kUsableTableLength + 1) >> 8);
  message[1] = static_cast<uint8_t>(kUsableTableLength + 1);
  EXPECT_FALSE(decrypt(*decryptor, message).ok);
}

TEST_F(CryptoTransformer, RoundTripsEveryCipherIvModeAndSize) {
  struct Mode {
    Crypto::CipherId cipher;
    bool table;
  };
  const Mode modes[] = {{Crypto::ciAes256Cbc, false}, {Crypto::ciAes256Cbc, true}, {Crypto::ciChaCha20, false},
                        {Crypto::ciChaCha20, true}};
  for (const auto& mode : modes) {
    auto encryptor = Crypto::newEncryptor(mode.cipher, key_.data(), 256);
    auto decryptor = Crypto::newDecryptor(mode.cipher, key_.data(), 256);
    if (mode.table) {
      encryptor->setIvTable(table_.data(), kUsableTableLength);
      decryptor->setIvTable(table_.data(), kUsableTableLength);
    }
    // In table mode only the index travels in the message, so the IV field shrinks from kIvLength
    // to kIvIndexLength.
    const size_t ivField = mode.table ? Crypto::kIvIndexLength : Crypto::kIvLength;
    for (const size_t size : {0u, 1u, 15u, 16u, 1000u}) {
      SCOPED_TRACE(testing::Message() << "cipher " << mode.cipher << " table " << mode.table << " size " << size);
      Bytes plain(size);
      for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
      const Bytes message = encrypt(*encryptor, plain);
      // CBC padding always adds 1 to 16 bytes, so AES bodies are 0→16, 1→16, 15→16, 16→32 and
      // 1000→1008. ChaCha20 is a stream cipher, so its body stays at the plaintext size.
      const size_t body = mode.cipher == Crypto::ciAes256Cbc ? (size / 16 + 1) * 16 : size;
      ASSERT_EQ(message.size(), ivField + body);
      if (mode.table) {
        // Reads the big-endian index back from the first two message bytes. The encryptor must
        // pick one below the usable length.
        EXPECT_LT(static_cast<uint64_t>(message[0]) << 8 | message[1], kUsableTableLength);
      }
      const auto result = decrypt(*decryptor, message);
      ASSERT_EQ(result.bytes.size(), size);
      EXPECT_EQ(result.bytes, plain);
    }
  }
}

TEST_F(CryptoTransformer, ClearPrefixTravelsUnencrypted) {
  auto encryptor = Crypto::newEncryptor(Crypto::ciAes256Cbc, key_.data(), 256);
  auto decryptor = Crypto::newDecryptor(Crypto::ciAes256Cbc, key_.data(), 256);
  const Bytes plain = {'H', 'E', 'A', 'D', 'R', 1, 2, 3};
  // The first 5 bytes are sent as they are; only the remaining 3 are encrypted. Expected size: 16
  // IV bytes + 5 clear + 16 for the 3 bytes padded to one block = 37.
  const Bytes message = encrypt(*encryptor, plain, 5);
  ASSERT_EQ(message.size(), Crypto::kIvLength + 5 + 16);
  // Message bytes 16 to 20 sit directly after the IV and must be the clear "HEADR".
  EXPECT_EQ(Bytes(message.begin() + 16, message.begin() + 21), Bytes(plain.begin(), plain.begin() + 5));
  EXPECT_EQ(decrypt(*decryptor, message, 5).bytes, plain);
}

TEST_F(CryptoTransformer, PrefixLongerThanTheInputIsRefused) {
  auto encryptor = Crypto::newEncryptor(Crypto::ciChaCha20, key_.data(), 256);
  const Bytes plain = {1, 2, 3};
  // A prefix of 4 cannot fit in 3 input bytes, so transform returns 0 and the helper gives an
  // empty vector.
  EXPECT_TRUE(encrypt(*encryptor, plain, 4).empty());
}

TEST_F(CryptoTransformer, EncryptSourcesIsOneMessageOfTheConcatenation) {
  auto encryptor = Crypto::newEncryptor(Crypto::ciAes256Cbc, key_.data(), 256);
  auto decryptor = Crypto::newDecryptor(Crypto::ciAes256Cbc, key_.data(), 256);
  const std::string a = "first-", b, c = "third part that spans blocks";
  const Crypto::Transformer::Source sources[] = {{a.data(), static_cast<int32_t>(a.size())},
                                                 {b.data(), 0},
                                                 {c.data(), static_cast<int32_t>(c.size())}};
  Bytes out(a.size() + c.size() + Crypto::kTransformOverhead);
  // The parts are "first-" (6 bytes), an empty source and a 28-byte string, 34 bytes in all.
  // Padding brings the body to 48, and the 16-byte IV makes 64, which is 16 + 34/16*16 + 16.
  const size_t n = encryptor->encryptSources(sources, 3, out.data());
  ASSERT_EQ(n, 16 + (a.size() + c.size()) / 16 * 16 + 16);
  out.resize(n);
  const auto result = decrypt(*decryptor, out);
  EXPECT_EQ(std::string(result.bytes.begin(), result.bytes.end()), a + c);
  const Crypto::Transformer::Source negative[] = {{a.data(), -1}};
  // One negative source length makes the whole call produce nothing.
  EXPECT_EQ(encryptor->encryptSources(negative, 1, out.data()), 0u);
}

TEST_F(CryptoTransformer, EncryptSourcesOnADecryptorIsFatal) {
  CapturingLogger log;
  auto decryptor = Crypto::newDecryptor(Crypto::ciChaCha20, key_.data(), 256);
  const Crypto::Transformer::Source source{"x", 1};
  uint8_t out[64];
  // A decryptor refuses to encrypt: it returns 0 and logs at fatal level instead of writing
  // output.
  EXPECT_EQ(decryptor->encryptSources(&source, 1, out), 0u);
  EXPECT_TRUE(log.contains("F/Crypto: encryptSources called but this is a decryptor!"));
}

TEST_F(CryptoTransformer, WrongKeyFailsAesPaddingButNotChaCha) {
  Bytes otherKey = key_;
  otherKey[0] ^= 0x01;
  auto aes = Crypto::newDecryptor(Crypto::ciAes256Cbc, otherKey.data(), 256);
  // Flipping one key bit makes the CBC padding check fail. ChaCha20 has no such check, so it
  // returns the full length of wrong bytes.
  EXPECT_FALSE(decrypt(*aes, vector("aes.message")).ok);
  auto chacha = Crypto::newDecryptor(Crypto::ciChaCha20, otherKey.data(), 256);
  const auto result = decrypt(*chacha, vector("chacha.message"));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.bytes.size(), plaintext_.size());
  EXPECT_NE(result.bytes, plaintext_);
}

TEST_F(CryptoTransformer, ShortAndDamagedInputsAreRefusedAndTheContextStaysUsable) {
  auto decryptor = Crypto::newDecryptor(Crypto::ciAes256Cbc, key_.data(), 256);
  const Bytes good = vector("aes.message");
  Bytes damaged = good;
  damaged.back() ^= 0x5A;  // breaks the padding of the last block
  // 16 IV bytes plus 15 bytes is not a whole cipher block.
  Bytes truncated(good.begin(), good.begin() + 16 + 15);
  Bytes ragged(good.begin(), good.end() - 1);
  EXPECT_FALSE(decrypt(*decryptor, truncated).ok);
  EXPECT_FALSE(decrypt(*decryptor, damaged).ok);
  EXPECT_FALSE(decrypt(*decryptor, ragged).ok);
  // A clear prefix of 3 after a 16-byte IV needs 19 bytes, but only 18 are given.
  EXPECT_FALSE(decrypt(*decryptor, Bytes(good.begin(), good.begin() + 2 + 16), 3).ok);
  // After four refusals in a row, the same decryptor must still decrypt a good message, so a
  // failure must not leave its context broken.
  const auto result = decrypt(*decryptor, good);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.bytes, plaintext_);
}

TEST_F(CryptoTransformer, EmptyPayloadSizes) {
  auto aes = Crypto::newEncryptor(Crypto::ciAes256Cbc, key_.data(), 256);
  // AES with a random IV: 16 IV bytes plus one full padding block = 32. ChaCha20 with a table:
  // only the 2-byte index and an empty body.
  EXPECT_EQ(encrypt(*aes, {}).size(), 32u);
  auto chacha = Crypto::newEncryptor(Crypto::ciChaCha20, key_.data(), 256);
  chacha->setIvTable(table_.data(), kUsableTableLength);
  EXPECT_EQ(encrypt(*chacha, {}).size(), 2u);
}

TEST_F(CryptoTransformer, FailedSetUpLeavesNoCrypto) {
  CapturingLogger log;
  struct Case {
    int32_t direction;
    int32_t cipher;
    int32_t bits;
  };
  // Each case has one value that set-up rejects: the cipher 3, the cipher 0, 128 bits for AES-256,
  // or direction 0.
  const Case cases[] = {{Crypto::tdEncrypt, 3, 256}, {Crypto::tdDecrypt, 0, 256},
                        {Crypto::tdEncrypt, Crypto::ciAes256Cbc, 128}, {0, Crypto::ciChaCha20, 256}};
  for (const auto& c : cases) {
    auto transformer = Crypto::newTransformer(c.direction, c.cipher, key_.data(), c.bits);
    // Set-up failure still returns an object, but with direction tdNone. Every later transform
    // returns 0 and logs a fatal "no crypto".
    ASSERT_NE(transformer, nullptr);
    EXPECT_EQ(transformer->direction(), Crypto::tdNone);
    EXPECT_TRUE(log.contains("E/Crypto: cipher " + std::to_string(c.cipher) + " set-up failed"));
    log.clear();
    uint8_t in[4] = {}, out[64];
    EXPECT_EQ(transformer->transform(in, sizeof in, 0, out), 0u);
    EXPECT_TRUE(log.contains("F/Crypto: no crypto"));
  }
}

}  // namespace
