/*
 * Checks key derivation and IV-table generation against golden vectors loaded through
 * CryptoVectors. PBKDF2-SHA1 is tested from raw password bytes and from hex text, and malformed
 * hex must be refused with exactly one logged error per input. The generated IV table must match
 * the golden file byte for byte. copyFromIvTable is driven over a local array holding 0..31, so
 * every copied byte shows the position it came from.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CryptoVectors.h"
#include "shared/Crypto/IvTable.h"
#include "shared/Crypto/KeyDerivation.h"
#include "support/CapturingLogger.h"

namespace {

using CryptoVectors::vector;

TEST(CryptoKeyDerivation, Pbkdf2MatchesTheCommandLine) {
  const auto password = vector("pbkdf2.password");
  uint8_t key[Crypto::kDerivedKeyLength];
  // pbkdf2Sha1 returns the number of key bytes it wrote. Requiring 32 first makes a short write
  // fail here rather than show up as a confusing byte mismatch.
  ASSERT_EQ(Crypto::pbkdf2Sha1(password.data(), static_cast<int32_t>(password.size()), key), 32);
  EXPECT_EQ(std::vector<uint8_t>(key, key + sizeof key), vector("pbkdf2.key"));
}

TEST(CryptoKeyDerivation, HexPasswordOfEitherCaseGivesTheSameKey) {
  // The two spellings differ only in letter case. Each must give exactly the pbkdf2.key vector, so
  // hex decoding has to accept upper- and lower-case digits alike.
  for (const char* text : {"00112233445566778899AABBCCDDEEFF0102", "00112233445566778899aabbccddeeff0102"}) {
    const auto key = Crypto::deriveKeyFromHex(text);
    ASSERT_TRUE(key.has_value()) << text;
    EXPECT_EQ(std::vector<uint8_t>(key->data(), key->data() + key->size()), vector("pbkdf2.key")) << text;
  }
}

TEST(CryptoKeyDerivation, MalformedHexPasswordsAreRefused) {
  // Separators pass the general hex check but are not a password of plain pairs.
  const char* const refused[] = {nullptr, "", "A", "ABC", "GG", "AB:CD", "0x12", "AB CD", "ABCG"};
  for (const char* text : refused) {
    // A fresh logger for each input makes the count of 1 belong to that input alone instead of
    // accumulating across the loop.
    CapturingLogger log;
    EXPECT_FALSE(Crypto::deriveKeyFromHex(text).has_value()) << (text ? text : "null");
    EXPECT_EQ(log.count("E/Crypto: crypto password size invalid"), 1u) << (text ? text : "null");
  }
}

TEST(CryptoIvTable, MatchesTheCommandLineTable) {
  // 9000 bytes take 18 rounds, so the 496-byte rounds 1 and 17 are both covered.
  const auto key = vector("ivtable.key");
  const auto golden = CryptoVectors::readBinary("ivtable-9000.bin");
  // The requested length is the size of the golden file, so the whole 9000-byte stream is
  // compared.
  auto table = Crypto::generateIvTable(key.data(), key.size(), golden.size());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(std::memcmp(table.get(), golden.data(), golden.size()), 0);
  // The table is one output stream: a shorter table is its start.
  auto shorter = Crypto::generateIvTable(key.data(), key.size(), 1000);
  ASSERT_NE(shorter, nullptr);
  EXPECT_EQ(std::memcmp(shorter.get(), golden.data(), 1000), 0);
}

TEST(CryptoIvTable, RefusesAnEmptyTableOrKey) {
  CapturingLogger log;
  const uint8_t key[32] = {};
  EXPECT_EQ(Crypto::generateIvTable(key, sizeof key, 0), nullptr);
  EXPECT_EQ(Crypto::generateIvTable(nullptr, 32, 100), nullptr);
  EXPECT_EQ(Crypto::generateIvTable(key, 0, 100), nullptr);
}

TEST(CryptoIvTable, CopyWrapsAtTheUsableLength) {
  uint8_t table[32];
  for (int i = 0; i < 32; ++i) table[i] = static_cast<uint8_t>(i);
  struct Case {
    uint64_t index;
    bool ok;
    std::vector<uint8_t> expected;
  };
  // Usable length 20 of a 32-byte array: bytes 20.. are never read.
  const Case cases[] = {
      {0, true, {0, 1, 2, 3, 4}},
      {18, true, {18, 19, 0, 1, 2}},
      {20, true, {0, 1, 2, 3, 4}},
      {21, false, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[5] = {};
    // For index 18 with usable length 20, the copy reads positions 18 and 19 and then wraps to 0,
    // 1 and 2. Index 20 equals the usable length and is still accepted, reading from 0. Index 21
    // is refused.
    ASSERT_EQ(Crypto::copyFromIvTable(out, table, c.index, sizeof out, 20), c.ok) << c.index;
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + 5), c.expected) << c.index;
    }
  }
  uint8_t out[5];
  // A usable length of 0 leaves nothing to copy from, so even index 0 is refused.
  EXPECT_FALSE(Crypto::copyFromIvTable(out, table, 0, sizeof out, 0));
}

}  // namespace
