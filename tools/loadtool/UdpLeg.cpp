/*
 * Opens and runs one receiver's UDP leg from the router's streaming offer. It shares one cipher
 * per offer across receivers, builds keep-alive datagrams and sorts incoming datagrams by kind. A
 * datagram starts with byte 0 as the version, byte 2 as the kind, and bytes 3 to 10 as the
 * big-endian session id; when encrypted, bytes 11 to 14 hold a counter. openUdpLeg must run first
 * because the other functions use the fd, cipher, session id and counter it sets; closeUdpLeg then
 * sets the fd back to -1.
 */
#include "loadtool/UdpLeg.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testclient/WireCodec.h"

namespace LoadTool {

namespace {

// The plain header is 11 bytes (version, byte 1, kind, 8-byte session id) and the encrypted one
// adds the 4-byte counter; byte 1 is neither written nor checked in this file.
constexpr std::size_t kEncryptedHeader = 15;
constexpr std::size_t kPlainHeader = 11;
constexpr std::uint8_t kDatagramVersion = 1;
// Large enough that a closed-loop window of datagrams per receiver never overflows it.
constexpr int kReceiveBufferBytes = 4 << 20;

// Reads `bytes` bytes big-endian, so {0x01, 0x02} with 2 gives 0x0102 = 258; more than 8 bytes
// would shift the first ones out.
std::uint64_t readBig(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Fills from the last byte back, so 258 with 2 bytes writes 0x01, 0x02; bits above `bytes` bytes
// are dropped.
void writeBig(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

// The cache key joins the three fields, e.g. type 2, 3 IV bytes, password "x" gives "2/3/x". The
// lock covers derivation too, so receivers sharing an offer wait for one derivation instead of
// each running it. Failures are not stored, so a later call tries again.
std::shared_ptr<const TestClient::StreamingCipher> StreamingCipherCache::get(const TestClient::StreamingOffer& offer,
                                                                             std::string& error) {
  // Returns before touching `error`, which is how callers tell the unencrypted case from a
  // failure.
  if (offer.cryptoType == 0) return nullptr;
  const std::string key =
      std::to_string(offer.cryptoType) + "/" + std::to_string(offer.bytesInIvField) + "/" + offer.password;
  std::lock_guard lock(mutex_);
  if (auto found = ciphers_.find(key); found != ciphers_.end()) return found->second;
  auto derived = TestClient::StreamingKeys::deriveKey(offer.password);
  if (!derived) {
    error = "cannot derive a key from the offered password";
    return nullptr;
  }
  TestClient::Bytes table;
  // With no IV field the cipher gets an empty table.
  if (offer.bytesInIvField > 0) {
    auto built = TestClient::StreamingKeys::buildIvTable(*derived, offer.bytesInIvField);
    if (!built) {
      error = "cannot build the offered IV table";
      return nullptr;
    }
    table = std::move(*built);
  }
  std::shared_ptr<const TestClient::StreamingCipher> cipher =
      TestClient::StreamingCipher::create(offer.cryptoType, *derived, std::move(table));
  if (!cipher) {
    error = "unsupported crypto type " + std::to_string(offer.cryptoType) + " in the offer";
    return nullptr;
  }
  ciphers_.emplace(key, cipher);
  return cipher;
}

// Expects conn.udp.offer to be set, since it is dereferenced unchecked.
bool openUdpLeg(Conn& conn, StreamingCipherCache& cache, const std::string& fallbackHost, std::string& error) {
  UdpLeg& udp = conn.udp;
  const TestClient::StreamingOffer& offer = *udp.offer;
  udp.cipher = cache.get(offer, error);
  // A null cipher with `error` still empty is the unencrypted path, so set-up goes on.
  if (!udp.cipher && !error.empty()) return false;
  udp.sessionId = offer.sessionId;
  // The counter starts at the offer's last value; the first encrypted keep-alive then sends
  // lastCtr + 1, e.g. 41 becomes 42.
  udp.counter = offer.lastCtr;
  // Widened before multiplying: 30 s is 30,000,000,000 ns, past the 32-bit range. A zero or
  // negative interval keeps the leg's current value.
  if (offer.keepaliveIntervalSecs > 0) udp.keepAliveIntervalNs = std::int64_t{offer.keepaliveIntervalSecs} * 1'000'000'000;

  udp.fd = offer.connectSocket(fallbackHost, SOCK_NONBLOCK | SOCK_CLOEXEC, error);
  if (udp.fd < 0) return false;
  // The forced size needs CAP_NET_ADMIN; without it the kernel caps the plain request.
  if (setsockopt(udp.fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes)) != 0) {
    // The plain request's result is not checked; a smaller buffer still leaves the socket usable.
    setsockopt(udp.fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes));
  }
  return true;
}

// Setting -1 makes a second call a no-op instead of closing a reused descriptor.
void closeUdpLeg(Conn& conn) {
  if (conn.udp.fd >= 0) ::close(conn.udp.fd);
  conn.udp.fd = -1;
}

bool sendUdpKeepAlive(Conn& conn, std::int64_t nowNs, std::string& error) {
  UdpLeg& udp = conn.udp;
  // The counter field is added only when a cipher is in use.
  TestClient::Bytes plain(udp.cipher ? kEncryptedHeader : kPlainHeader);
  plain[0] = kDatagramVersion;
  plain[2] = TestClient::kDatagramKeepAlive;
  writeBig(plain.data() + 3, udp.sessionId, 8);
  if (udp.cipher) {
    udp.counter = udp.counter == 0xFFFFFFFFu ? 1 : udp.counter + 1;  // 0 is never sent
    writeBig(plain.data() + 11, udp.counter, 4);
  }
  // A few bytes of payload: the router returns them, which shows the reply is ours.
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(conn.index >> (8 * i)));
  // An empty result from encrypt is read as failure.
  const TestClient::Bytes datagram = udp.cipher ? udp.cipher->encrypt(plain) : plain;
  if (datagram.empty()) {
    error = "keep-alive encryption failed";
    return false;
  }
  // Cleared and stamped before sending, so a keep-alive lost to a full buffer still starts a new
  // wait and gets resent later.
  udp.keepAliveAnswered = false;
  udp.lastKeepAliveNs = nowNs;
  if (::send(udp.fd, datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size())) {
    // A full socket buffer only delays the set-up: the keep-alive is sent again.
    if (errno == EAGAIN || errno == ENOBUFS) return true;
    error = std::string("UDP send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// `packet` points into `scratch`, so it stays valid only until `scratch` is next changed.
DatagramContent readUdpDatagram(const Conn& conn, const std::uint8_t* data, std::size_t size,
                                TestClient::Bytes& scratch, const std::uint8_t*& packet, std::size_t& packetSize) {
  const UdpLeg& udp = conn.udp;
  std::size_t header = kPlainHeader;
  if (udp.cipher) {
    auto plain = udp.cipher->decrypt(data, size);
    // A datagram that fails to decrypt or is too short for the encrypted header is dropped as
    // unreadable.
    if (!plain || plain->size() < kEncryptedHeader) return DatagramContent::unreadable;
    scratch = std::move(*plain);
    header = kEncryptedHeader;
  } else {
    if (size < kPlainHeader) return DatagramContent::unreadable;
    scratch.assign(data, data + size);
  }
  // Version and session are checked before the kind, so another session's keep-alive reply counts
  // as unreadable.
  if (scratch[0] != kDatagramVersion || readBig(scratch.data() + 3, 8) != udp.sessionId) {
    return DatagramContent::unreadable;
  }
  const std::uint8_t kind = scratch[2];
  if (kind == TestClient::kDatagramKeepAliveReply) return DatagramContent::keepAliveReply;
  if (kind != TestClient::kDatagramMedia) return DatagramContent::other;
  // One whole op-9 message: header, token, packet.
  const std::uint8_t* message = scratch.data() + header;
  const std::size_t messageSize = scratch.size() - header;
  // The length field must equal exactly the bytes after the message header, so a truncated or
  // padded message is rejected. For messageSize 100 it must read 100 - kHeaderSize; the token must
  // equal conn.token.
  if (messageSize < TestClient::kHeaderSize + 2 || message[0] != TestClient::kProtocolVersion ||
      readBig(message + 2, 2) != TestClient::opForwardStreamMessage ||
      readBig(message + 8, 2) != messageSize - TestClient::kHeaderSize || readBig(message + 10, 2) != conn.token) {
    return DatagramContent::unreadable;
  }
  // The packet follows the header and its 2-byte token, so 100 message bytes give 100 -
  // kHeaderSize - 2 packet bytes.
  packet = message + TestClient::kHeaderSize + 2;
  packetSize = messageSize - TestClient::kHeaderSize - 2;
  return DatagramContent::media;
}

}  // namespace LoadTool
