// The test client's UDP streaming code against vectors made with the OpenSSL command line
// (data/udp-streaming-vectors.sh): key derivation, the IV table and one datagram per
// crypto type.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "testclient/UdpStreamingClient.h"

namespace {

using TestClient::Bytes;

// Reads name=value lines into a map keyed by the text before the first '='. Lines without '=' are
// skipped, and a later line with the same name replaces an earlier one. A value that is not valid
// hex is stored as empty Bytes. A missing file yields an empty map, so any of these problems shows
// up as the empty "key" that SetUp asserts on.
std::map<std::string, Bytes> loadVectors() {
  std::map<std::string, Bytes> vectors;
  std::ifstream in(std::string(ZT_TEST_DATA_DIR) + "/udp-streaming-vectors.txt");
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    vectors[line.substr(0, eq)] = TestClient::fromHex(line.substr(eq + 1)).value_or(Bytes{});
  }
  return vectors;
}

// The length of the IV table built in SetUp. The refusal test treats its first half, 4096 bytes,
// as the part whose positions can be addressed.
constexpr size_t kTableLength = 8192;

class UdpStreamingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // operator[] inserts an empty entry for a name that is absent. A missing vector therefore
    // reads as empty, and the failed ASSERT stops the test before key_ and table_ are used.
    ASSERT_FALSE(v_["key"].empty()) << "vectors missing";
    // The password vector is held as raw bytes, but deriveKey takes hex text, so it is turned back
    // into hex. A refused derivation leaves key_ empty, and the comparison in the first test then
    // fails.
    key_ = TestClient::StreamingKeys::deriveKey(TestClient::toHex(v_["password"])).value_or(Bytes{});
    table_ = TestClient::StreamingKeys::buildIvTable(key_, kTableLength).value_or(Bytes{});
  }
  // Runs as a member initializer, before SetUp, so each test reads the vector file afresh.
  std::map<std::string, Bytes> v_ = loadVectors();
  Bytes key_;
  Bytes table_;
};

TEST_F(UdpStreamingClientTest, KeyAndIvTableMatchTheOpensslCommandLine) {
  EXPECT_EQ(TestClient::toHex(key_), TestClient::toHex(v_["key"]));
  ASSERT_EQ(table_.size(), kTableLength);
  const Bytes& prefix = v_["tablePrefix"];
  // The prefix length is asserted first, so the 496-byte comparison below never reads past the end
  // of the vector.
  ASSERT_EQ(prefix.size(), 496u);
  EXPECT_EQ(TestClient::toHex(Bytes(table_.begin(), table_.begin() + 496)), TestClient::toHex(prefix));
  // The table depends on the key alone: a longer one starts the same.
  Bytes longer = TestClient::StreamingKeys::buildIvTable(key_, kTableLength + 1000).value_or(Bytes{});
  ASSERT_EQ(longer.size(), kTableLength + 1000);
  EXPECT_TRUE(std::equal(table_.begin(), table_.end(), longer.begin()));
  // Upper-case hex is the same password.
  std::string upper = TestClient::toHex(v_["password"]);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(TestClient::StreamingKeys::deriveKey(upper), std::optional<Bytes>(key_));
  // Three hex digits cannot make whole bytes, so no key is derived.
  EXPECT_FALSE(TestClient::StreamingKeys::deriveKey("abc").has_value());
}

TEST_F(UdpStreamingClientTest, DatagramPerCryptoTypeMatchesTheOpensslCommandLine) {
  // Types 1 and 3 take this fixed 16-byte IV, so their output can match the stored datagrams byte
  // for byte.
  const uint8_t iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  struct Case {
    int32_t type;
    int index;  // -1: full IV
  };
  // Types 1 and 3 are encrypted with the full IV above. Types 2 and 4 are encrypted with an index
  // into the table, 5 and 300.
  for (const Case c : {Case{1, -1}, Case{2, 5}, Case{3, -1}, Case{4, 300}}) {
    const bool table = c.index >= 0;
    // Only the indexed types get the table. Type 2 with an empty table gives nullptr, as the last
    // test shows.
    auto cipher = TestClient::StreamingCipher::create(c.type, key_, table ? table_ : Bytes{});
    ASSERT_NE(cipher, nullptr) << c.type;
    const Bytes& golden = v_["datagram" + std::to_string(c.type)];
    const Bytes made = table ? cipher->encryptWithIndex(v_["plaintext"], static_cast<uint16_t>(c.index))
                             : cipher->encryptWithIv(v_["plaintext"], iv);
    EXPECT_EQ(TestClient::toHex(made), TestClient::toHex(golden)) << "type " << c.type;
    // Decrypting the stored datagram must give the plaintext back. The IV or index is taken from
    // the datagram itself.
    EXPECT_EQ(cipher->decrypt(golden.data(), golden.size()), std::optional<Bytes>(v_["plaintext"])) << c.type;
    // Random IVs and indexes round-trip, and a datagram is never the same twice.
    const Bytes a = cipher->encrypt(v_["plaintext"]);
    const Bytes b = cipher->encrypt(v_["plaintext"]);
    EXPECT_NE(a, b);
    EXPECT_EQ(cipher->decrypt(a.data(), a.size()), std::optional<Bytes>(v_["plaintext"])) << c.type;
    // The IV field is 2 bytes for indexed types and 16 for full-IV types. The body is 48 bytes for
    // types 1 and 2 whatever the plaintext length, and as long as the plaintext for types 3 and 4.
    // For example, type 1 gives 16 + 48 = 64 bytes.
    EXPECT_EQ(a.size(), (table ? 2u : 16u) + (c.type <= 2 ? 48u : v_["plaintext"].size())) << c.type;
  }
}

TEST_F(UdpStreamingClientTest, ShortAndOutOfRangeDatagramsAreRefused) {
  auto aes = TestClient::StreamingCipher::create(1, key_, {});
  // A 31-byte type-1 datagram is refused rather than read short.
  EXPECT_FALSE(aes->decrypt(Bytes(31, 1).data(), 31).has_value());
  auto indexed = TestClient::StreamingCipher::create(4, key_, table_);
  const Bytes beyond{0x10, 0x01, 0xAA};  // index 4097 > 4096 usable bytes
  EXPECT_FALSE(indexed->decrypt(beyond.data(), beyond.size()).has_value());
  // An IV near the end of the usable half continues at position 0.
  const Bytes iv = indexed->ivAt(static_cast<uint16_t>(kTableLength / 2 - 4));
  EXPECT_EQ(Bytes(iv.begin(), iv.begin() + 4), Bytes(table_.begin() + kTableLength / 2 - 4, table_.begin() + kTableLength / 2));
  EXPECT_EQ(Bytes(iv.begin() + 4, iv.end()), Bytes(table_.begin(), table_.begin() + 12));
  // Type 2 needs a table and gets none; type 5 is not a known type. Both give nullptr.
  EXPECT_EQ(TestClient::StreamingCipher::create(2, key_, {}), nullptr);
  EXPECT_EQ(TestClient::StreamingCipher::create(5, key_, {}), nullptr);
}

// The offer is parsed from the JSON payload of a media streaming info message. A sessionId of
// 12345678901 needs more than 32 bits, and address and port are read as optional fields.
TEST(StreamingOfferTest, ReadsTheOfferAndRefusesOtherOps) {
  TestClient::Message m;
  m.op = TestClient::opServerMediaStreamingInfo;
  const std::string body =
      R"({"address":"127.0.0.1","bytesInIvField":9000,"cryptoType":4,"keepaliveIntervalSecs":15,)"
      R"("lastCtr":3,"port":7444,"sessionId":12345678901,"streamingPwd":"ABCD"})";
  m.payload.assign(body.begin(), body.end());
  auto offer = TestClient::StreamingOffer::fromMessage(m);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->cryptoType, 4);
  EXPECT_EQ(offer->sessionId, 12345678901u);
  EXPECT_EQ(offer->lastCtr, 3u);
  EXPECT_EQ(offer->bytesInIvField, 9000u);
  EXPECT_EQ(offer->password, "ABCD");
  EXPECT_EQ(offer->address, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(offer->port, std::optional<uint16_t>(7444));
  EXPECT_EQ(offer->keepaliveIntervalSecs, 15);
  // Only the op changes, with the same payload, so fromMessage refuses on the op alone.
  m.op = TestClient::opHello;
  EXPECT_FALSE(TestClient::StreamingOffer::fromMessage(m).has_value());
}

}  // namespace
