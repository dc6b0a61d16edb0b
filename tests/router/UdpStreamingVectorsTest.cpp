// The router's streaming crypto (key derivation, IV table, transformer) against the
// vectors made with the OpenSSL command line (tests/tools/data/udp-streaming-vectors.sh),
// and against the test client's own code in both directions.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shared/Crypto/CryptoInit.h"
#include "shared/Crypto/IvTable.h"
#include "shared/Crypto/KeyDerivation.h"
#include "shared/Crypto/Transformer.h"
#include "testclient/UdpStreamingClient.h"

namespace {

using TestClient::Bytes;
// Router transformers get half this length through setIvTable, while the test client's cipher gets
// all 8192 bytes of the same table.
constexpr size_t kTableLength = 8192;

// Reads "name=hex" lines into a map. Lines without '=' are skipped, and bad hex becomes an empty
// value. A missing file yields an empty map, which SetUp reports as "vectors missing".
std::map<std::string, Bytes> loadVectors() {
  std::map<std::string, Bytes> vectors;
  // The vectors live with the test client's tests, next to the script that makes them.
  std::string path = ZT_TEST_DATA_DIR;
  // Cuts the path at "/router/data" and appends the tools path, so ".../tests/router/data" becomes
  // ".../tests/tools/data/udp-streaming-vectors.txt".
  path = path.substr(0, path.rfind("/router/data")) + "/tools/data/udp-streaming-vectors.txt";
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    vectors[line.substr(0, eq)] = TestClient::fromHex(line.substr(eq + 1)).value_or(Bytes{});
  }
  return vectors;
}

// Types 1 and 2 use AES-256-CBC, and types 3 and 4 use ChaCha20. Types 2 and 4 also use the IV
// table (see transformer and clientCipher).
int32_t cipherOf(int32_t type) { return type <= 2 ? Crypto::ciAes256Cbc : Crypto::ciChaCha20; }

class UdpStreamingVectorsTest : public ::testing::Test {
 protected:
  // The table is generated from the derived key, so key derivation must come first. Every test
  // relies on both key_ and table_.
  void SetUp() override {
    Crypto::initialize(nullptr, nullptr);
    ASSERT_FALSE(v_["key"].empty()) << "vectors missing";
    // The stored password bytes are hex-encoded because deriveKeyFromHex takes a hex string.
    const std::string password = TestClient::toHex(v_["password"]);
    std::optional<ByteArray> key = Crypto::deriveKeyFromHex(password.c_str());
    ASSERT_TRUE(key.has_value());
    key_.assign(key->data(), key->data() + key->size());
    table_ = Crypto::generateIvTable(key_.data(), key_.size(), kTableLength);
    ASSERT_NE(table_, nullptr);
  }

  std::unique_ptr<Crypto::Transformer> transformer(int32_t direction, int32_t type) {
    auto t = Crypto::newTransformer(direction, cipherOf(type), key_.data(), 256);
    if (type == 2 || type == 4) t->setIvTable(table_.get(), kTableLength / 2);
    return t;
  }
  std::unique_ptr<TestClient::StreamingCipher> clientCipher(int32_t type) {
    Bytes table;
    if (type == 2 || type == 4) table.assign(table_.get(), table_.get() + kTableLength);
    return TestClient::StreamingCipher::create(type, key_, table);
  }

  std::map<std::string, Bytes> v_ = loadVectors();
  Bytes key_;
  std::unique_ptr<uint8_t[]> table_;
};

TEST_F(UdpStreamingVectorsTest, KeyAndIvTableMatchTheOpensslCommandLine) {
  EXPECT_EQ(TestClient::toHex(key_), TestClient::toHex(v_["key"]));
  // Only the first 496 bytes of the generated table are checked against the command-line output.
  ASSERT_EQ(v_["tablePrefix"].size(), 496u);
  EXPECT_EQ(TestClient::toHex(Bytes(table_.get(), table_.get() + 496)), TestClient::toHex(v_["tablePrefix"]));
}

TEST_F(UdpStreamingVectorsTest, TransformerDecryptsTheOpensslDatagramOfEveryCryptoType) {
  for (int32_t type = 1; type <= 4; ++type) {
    const Bytes& golden = v_["datagram" + std::to_string(type)];
    auto decryptor = transformer(Crypto::tdDecrypt, type);
    // The output buffer is the input size plus kTransformOverhead, and only the n bytes transform
    // reports are compared.
    std::vector<uint8_t> out(golden.size() + Crypto::kTransformOverhead);
    const size_t n = decryptor->transform(golden.data(), golden.size(), 0, out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), v_["plaintext"]) << "type " << type;
  }
}

TEST_F(UdpStreamingVectorsTest, RouterAndTestClientReadEachOthersDatagrams) {
  const Bytes& plain = v_["plaintext"];
  for (int32_t type = 1; type <= 4; ++type) {
    auto client = clientCipher(type);
    ASSERT_NE(client, nullptr);
    // Router to client, through the two-source path the fan-out uses.
    auto encryptor = transformer(Crypto::tdEncrypt, type);
    std::vector<uint8_t> datagram(plain.size() + Crypto::kTransformOverhead);
    // Splitting the plaintext after 15 bytes makes the encryptor join two sources into one
    // datagram. The second length is narrowed to int32_t.
    const Crypto::Transformer::Source sources[2] = {{plain.data(), 15},
                                                    {plain.data() + 15, static_cast<int32_t>(plain.size() - 15)}};
    const size_t n = encryptor->encryptSources(sources, 2, datagram.data());
    ASSERT_GT(n, 0u);
    // Comparing against an optional makes a client decrypt that returns nothing fail the check.
    EXPECT_EQ(client->decrypt(datagram.data(), n), std::optional<Bytes>(plain)) << "type " << type;
    // Client to router.
    const Bytes fromClient = client->encrypt(plain);
    // Each direction uses a transformer of its own, so the encryptor's state does not carry into
    // the decryptor.
    auto decryptor = transformer(Crypto::tdDecrypt, type);
    std::vector<uint8_t> out(fromClient.size() + Crypto::kTransformOverhead);
    const size_t m = decryptor->transform(fromClient.data(), fromClient.size(), 0, out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m)), plain) << "type " << type;
  }
}

}  // namespace
