// The load tool's reading of the router's streaming datagrams: a receiver must count only
// whole op-9 messages of its own session and stream as delivered, so a datagram meant for
// another receiver, of another stream or one that does not decrypt can never pass for one.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loadtool/UdpLeg.h"
#include "testclient/WireCodec.h"

namespace {

using LoadTool::Conn;
using LoadTool::DatagramContent;
using TestClient::Bytes;

// Every byte of the session differs, so a byte-order slip in header() or in the reader changes the
// value compared.
constexpr std::uint64_t kSession = 0x0102030405060708ull;
constexpr std::uint16_t kToken = 0x1234;

// A 15-byte clear header: version at byte 0, byte 1 left zero, kind at byte 2, session big-endian
// in bytes 3 to 10, counter big-endian in bytes 11 to 14 (counter 9 gives 00 00 00 09).
Bytes header(std::uint8_t version, std::uint8_t kind, std::uint64_t session, std::uint32_t counter) {
  Bytes h(15);
  h[0] = version;
  h[2] = kind;
  for (int i = 0; i < 8; ++i) h[3 + i] = static_cast<std::uint8_t>(session >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) h[11 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  return h;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class UdpLegReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "another key" case below uses a key of 0x5B bytes, so the only difference between the
    // two ciphers is the key.
    cipher_ = TestClient::StreamingCipher::create(1, Bytes(32, 0x5A), {});
    ASSERT_NE(cipher_, nullptr);
    conn_.udp.cipher = cipher_;
    conn_.udp.sessionId = kSession;
    conn_.token = kToken;
  }

  // packet_ and size_ are cleared before each read, so a packet left by an earlier case cannot
  // pass for this one's.
  DatagramContent read(const Bytes& datagram) {
    packet_ = nullptr;
    size_ = 0;
    return LoadTool::readUdpDatagram(conn_, datagram.data(), datagram.size(), scratch_, packet_, size_);
  }

  std::shared_ptr<const TestClient::StreamingCipher> cipher_;
  Conn conn_;
  Bytes scratch_;
  const std::uint8_t* packet_ = nullptr;
  std::size_t size_ = 0;
};

// Media of kind 0, version 1, the connection's session and an op-9 message under its token: the
// only shape that must yield the packet, byte for byte.
TEST_F(UdpLegReadTest, MediaOfOurSessionAndStreamYieldsThePacket) {
  const Bytes packet(200, 0x77);
  const Bytes message = TestClient::encodeStreamData(kToken, packet.data(), packet.size());
  ASSERT_EQ(read(cipher_->encrypt(concat(header(1, 0, kSession, 9), message))), DatagramContent::media);
  ASSERT_NE(packet_, nullptr);
  EXPECT_EQ(Bytes(packet_, packet_ + size_), packet);
}

TEST_F(UdpLegReadTest, AnythingElseIsNeverAPacket) {
  const Bytes packet(64, 0x11);
  const Bytes good = TestClient::encodeStreamData(kToken, packet.data(), packet.size());
  Bytes shortSize = good;
  shortSize[9] = static_cast<std::uint8_t>(shortSize[9] - 1);  // size field one short of the datagram
  Bytes notStreamData = good;
  // Byte 3 is overwritten with opRoundtrip, which makes the "not op 9" case.
  notStreamData[3] = TestClient::opRoundtrip;
  auto other = TestClient::StreamingCipher::create(1, Bytes(32, 0x5B), {});
  struct Case {
    const char* what;
    Bytes datagram;
    DatagramContent expected;
  };
  // Each case differs from the good media datagram in one respect; only kind 2 is expected as a
  // keep-alive reply, and none may give a packet.
  const Case cases[] = {
      {"keep-alive reply", cipher_->encrypt(concat(header(1, 2, kSession, 1), {1, 2, 3})),
       DatagramContent::keepAliveReply},
      {"another session", cipher_->encrypt(concat(header(1, 0, kSession + 1, 9), good)), DatagramContent::unreadable},
      {"another stream's token",
       cipher_->encrypt(concat(header(1, 0, kSession, 9),
                               TestClient::encodeStreamData(kToken + 1, packet.data(), packet.size()))),
       DatagramContent::unreadable},
      {"version 2", cipher_->encrypt(concat(header(2, 0, kSession, 9), good)), DatagramContent::unreadable},
      {"size field disagrees", cipher_->encrypt(concat(header(1, 0, kSession, 9), shortSize)),
       DatagramContent::unreadable},
      {"not op 9", cipher_->encrypt(concat(header(1, 0, kSession, 9), notStreamData)), DatagramContent::unreadable},
      {"header only", cipher_->encrypt(header(1, 0, kSession, 9)), DatagramContent::unreadable},
      {"another key", other->encrypt(concat(header(1, 0, kSession, 9), good)), DatagramContent::unreadable},
      {"clear text", concat(header(1, 0, kSession, 9), good), DatagramContent::unreadable},
      {"three bytes", Bytes{1, 0, 0}, DatagramContent::unreadable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.datagram), c.expected) << c.what;
  }
}

}  // namespace
