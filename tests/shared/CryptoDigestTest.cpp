/*
 * Tests for the crypto helpers: Digester through init, update, finalize and reset, sha1, md5Hex,
 * logging of OpenSSL error codes, the random functions, and an encryptor built while the generator
 * cannot be made. Digests are checked against known answers or against the library's own
 * EVP_Digest.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/Crypto/Digester.h"
#include "shared/Crypto/OpenSslErrorLog.h"
#include "shared/Crypto/Random.h"
#include "shared/Crypto/Transformer.h"
#include "shared/Utils.h"
#include "support/CapturingLogger.h"

namespace {

// EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in functions returning
// void.
std::string sha256Hex(const std::vector<std::string>& pieces) {
  Crypto::Digester digester;
  EXPECT_TRUE(digester.init());
  for (const auto& piece : pieces) EXPECT_TRUE(digester.update(piece.data(), piece.size()));
  EXPECT_TRUE(digester.finalize());
  return digester.hexDigest();
}

TEST(CryptoDigest, Sha256KnownAnswersInUpperCaseHex) {
  struct Case {
    std::vector<std::string> pieces;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {{"abc"}, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {{"a", "", "bc"}, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
  };
  // {"a", "", "bc"} must hash like "abc", so pieces concatenate and an empty update changes
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.pieces), c.expected);
}

TEST(CryptoDigest, ResetKeepsTheTextAndDropsTheBytes) {
  Crypto::Digester digester;
  // Before any init, hexDigest is empty.
  EXPECT_EQ(digester.hexDigest(), "");
  ASSERT_TRUE(digester.init());
  ASSERT_TRUE(digester.finalize());
  ASSERT_EQ(digester.digestLength(), 32u);
  ASSERT_NE(digester.digest(), nullptr);
  const std::string text = digester.hexDigest();
  EXPECT_EQ(Utils::toHex(digester.digest(), digester.digestLength()), text);
  digester.reset();
  // reset drops the digest bytes and length but keeps the hex text.
  EXPECT_EQ(digester.hexDigest(), text);
  EXPECT_EQ(digester.digest(), nullptr);
  EXPECT_EQ(digester.digestLength(), 0u);
}

TEST(CryptoDigest, UseWithoutInitFailsAndIsLogged) {
  CapturingLogger log;
  Crypto::Digester digester;
  EXPECT_FALSE(digester.update("x", 1));
  EXPECT_FALSE(digester.finalize());
  // Each failed call logs one E/Crypto line, two in all.
  EXPECT_EQ(log.count("E/Crypto: "), 2u);
  EXPECT_EQ(digester.hexDigest(), "");
}

TEST(CryptoDigest, Sha1KnownAnswer) {
  uint8_t out[Crypto::kSha1Length];
  ASSERT_EQ(Crypto::sha1("abc", 3, out), out);
  EXPECT_EQ(Utils::toHex(out, sizeof out), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(CryptoDigest, Md5MatchesRfc1321Suite) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Crypto::md5Hex(text.data(), text.size()), expected) << text;
}

// Lengths 0 to 200 cross several of MD5's 64-byte blocks, including the points where the padding
// spills into an extra block.
TEST(CryptoDigest, Md5AgreesWithTheLibraryAtEveryPaddingBoundary) {
  std::string data;
  for (int length = 0; length <= 200; ++length) {
    uint8_t expected[16];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected, &size, EVP_md5(), nullptr), 1);
    EXPECT_EQ(Crypto::md5Hex(data.data(), data.size()), Utils::toHex(expected, size)) << "length " << length;
    // '!' plus length % 90 stays within printable ASCII, '!' through 'z'.
    data.push_back(static_cast<char>('!' + length % 90));
  }
}

TEST(CryptoErrorLog, LogsTheLibraryTextOfACode) {
  // The error strings are loaded so the logged text can contain "bad decrypt".
  ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr), 1);
  CapturingLogger log;
  Crypto::logOpenSslError(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT));
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind at position 0 is a starts-with check.
  EXPECT_EQ(log.lines()[0].rfind("E/Crypto: error:", 0), 0u) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("bad decrypt"), std::string::npos) << log.lines()[0];
}

TEST(CryptoRandom, ValuesVary) {
  // 16 draws of 64 bits being all equal would mean the generator is not used.
  const uint64_t first = Crypto::random64();
  bool differs = false;
  for (int i = 0; i < 16 && !differs; ++i) differs = Crypto::random64() != first;
  EXPECT_TRUE(differs);
  uint8_t buffer[32] = {};
  EXPECT_EQ(Crypto::randomBytes(buffer, sizeof buffer), 1);
  // A negative length and a null buffer both give 0.
  EXPECT_EQ(Crypto::randomBytes(buffer, -1), 0);
  EXPECT_EQ(Crypto::randomBytes(nullptr, 4), 0);
}

// The child process of the death test below: a generator that cannot be made must
// give 0 from every random value (never stack garbage) and no encrypted message.
[[noreturn]] void runWithBrokenGenerator() {
  CapturingLogger log;
  // Each failed step exits with its own code from 10 to 14, so the parent, which expects 0, shows
  // which step failed.
  if (RAND_set_DRBG_type(nullptr, "NO-SUCH-DRBG", nullptr, nullptr, nullptr) != 1) std::_Exit(10);
  if (Crypto::random16() != 0 || Crypto::random32() != 0 || Crypto::random64() != 0) std::_Exit(11);
  if (!log.contains("E/Crypto: RAND_bytes failed")) std::_Exit(12);
  const uint8_t key[32] = {};
  auto encryptor = Crypto::newEncryptor(Crypto::ciAes256Cbc, key, 256);
  uint8_t input[4] = {1, 2, 3, 4};
  uint8_t output[4 + Crypto::kTransformOverhead];
  if (encryptor->direction() != Crypto::tdEncrypt) std::_Exit(13);
  if (encryptor->transform(input, sizeof input, 0, output) != 0) std::_Exit(14);
  std::_Exit(0);
}

TEST(CryptoRandomDeathTest, RandomValuesAreZeroWhenTheGeneratorFails) {
  // "threadsafe" runs the child as a fresh process, where the generator is not yet
  // instantiated and can still be pointed at a missing algorithm.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any stderr output from the child.
  EXPECT_EXIT(runWithBrokenGenerator(), testing::ExitedWithCode(0), "");
}

}  // namespace
