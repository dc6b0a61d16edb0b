// The test client's side of the encrypted UDP streaming path, written from the datagram
// format alone with OpenSSL's EVP interfaces: it takes the router's offer (op 16),
// derives the key from the offered password itself, rebuilds the IV table for the
// table-based crypto types, sends keep-alives and stream data as datagrams, and receives
// and decrypts the router's datagrams.
//
// Datagram (big-endian): byte 0 version 1, byte 1 zero, byte 2 kind (0 media, 1
// keep-alive, 2 keep-alive reply), bytes 3-10 the session id (the connection id of the
// offer), with encryption bytes 11-14 a 32-bit counter; then the payload. Encrypted, the
// whole datagram is IV field + ciphertext of (15-byte header + payload): the IV field is
// 16 random bytes, or for crypto types 2 and 4 a 2-byte big-endian index into the first
// half of the IV table. AES-256-CBC pads with PKCS#7; ChaCha20 takes the 16-byte IV as
// OpenSSL's counter-and-nonce block.
//
// One thread uses an object at a time; every call returns by its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testclient/WireCodec.h"

namespace TestClient {

inline constexpr std::uint8_t kDatagramMedia = 0;
inline constexpr std::uint8_t kDatagramKeepAlive = 1;
inline constexpr std::uint8_t kDatagramKeepAliveReply = 2;

// The router's offer (op 16).
struct StreamingOffer {
  std::int32_t cryptoType = 0;
  std::uint64_t sessionId = 0;
  std::uint32_t lastCtr = 0;
  std::string password;  // "streamingPwd": hexadecimal text
  std::uint64_t bytesInIvField = 0;
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  std::int32_t keepaliveIntervalSecs = 0;
  nlohmann::json raw;

  // nullopt when the message is not op 16 or its payload is not a JSON object.
  static std::optional<StreamingOffer> fromMessage(const Message& m);

  // A UDP socket (socket(2) type flags added to SOCK_DGRAM) connected to the offered
  // address and port, or to `fallbackHost` when the offer names no address; -1, with
  // `error` set, when the offer names no port or no numeric address.
  int connectSocket(const std::string& fallbackHost, int socketFlags, std::string& error) const;
};

// The key and IV table of a password, as both ends derive them.
namespace StreamingKeys {
// PBKDF2-HMAC-SHA1 of the password's bytes (the hexadecimal text decoded) with the fixed
// salt and 15000 iterations, 32 bytes; nullopt for text that is not even-length hex.
std::optional<Bytes> deriveKey(const std::string& hexPassword);
// The IV table of `length` bytes for a key; nullopt on failure.
std::optional<Bytes> buildIvTable(const Bytes& key, std::size_t length);
}  // namespace StreamingKeys

// Encrypts and decrypts datagrams of one crypto type with one key.
class StreamingCipher {
 public:
  // ivTable: the whole table (types 2 and 4; indexes use its first half), else empty.
  // nullptr for an unknown type, a key that is not 32 bytes, or a missing table.
  static std::unique_ptr<StreamingCipher> create(std::int32_t cryptoType, const Bytes& key, Bytes ivTable);

  // With a random IV, or a random table index.
  Bytes encrypt(const Bytes& plaintext) const;
  // With this IV (types 1 and 3) or table index (types 2 and 4): for fixed vectors.
  Bytes encryptWithIv(const Bytes& plaintext, const std::uint8_t iv[16]) const;
  Bytes encryptWithIndex(const Bytes& plaintext, std::uint16_t index) const;
  // nullopt when the datagram is too short, its index is out of range or it does not
  // decrypt (AES padding).
  std::optional<Bytes> decrypt(const std::uint8_t* data, std::size_t size) const;

  bool usesTable() const { return !ivTable_.empty(); }
  std::size_t usableTableLength() const { return ivTable_.size() / 2; }
  // The 16 IV bytes at a table index (continuing at 0 past the usable length).
  Bytes ivAt(std::uint16_t index) const;

 private:
  StreamingCipher(std::int32_t cryptoType, Bytes key, Bytes ivTable)
      : cryptoType_(cryptoType), key_(std::move(key)), ivTable_(std::move(ivTable)) {}
  bool isAes() const { return cryptoType_ == 1 || cryptoType_ == 2; }
  std::optional<Bytes> run(bool encrypt, const std::uint8_t iv[16], const std::uint8_t* data, std::size_t size) const;

  std::int32_t cryptoType_;
  Bytes key_;
  Bytes ivTable_;
};

// One datagram as read from the router.
struct StreamingDatagram {
  std::uint8_t version = 0;
  std::uint8_t kind = 0;
  std::uint64_t sessionId = 0;
  std::uint32_t counter = 0;
  Bytes payload;
  std::size_t wireSize = 0;
};

class UdpStreamingClient {
 public:
  UdpStreamingClient() = default;
  ~UdpStreamingClient();
  UdpStreamingClient(const UdpStreamingClient&) = delete;
  UdpStreamingClient& operator=(const UdpStreamingClient&) = delete;

  // Derives the key (and table) from the offer and opens a UDP socket connected to the
  // offered address and port (`fallbackHost` when the offer names no address). False
  // with lastError() on failure.
  bool start(const StreamingOffer& offer, const std::string& fallbackHost);
  void close();
  const std::string& lastError() const { return error_; }
  bool isEncrypted() const { return cipher_ != nullptr; }
  const StreamingCipher* cipher() const { return cipher_.get(); }

  // A datagram of `kind` with `payload`; the counter is the next of this client's
  // counter (1 follows 4294967295, so 0 is never sent) unless one is given.
  bool sendDatagram(std::uint8_t kind, const Bytes& payload, std::optional<std::uint32_t> counter = std::nullopt);
  bool sendKeepAlive(const Bytes& payload) { return sendDatagram(kDatagramKeepAlive, payload); }
  // The op-9 message (token, packet) as a media datagram.
  bool sendStreamData(std::uint16_t token, const Bytes& packet,
                      std::optional<std::uint32_t> counter = std::nullopt);
  // Bytes as they are, unencrypted: for deliberately bad datagrams.
  bool sendRaw(const Bytes& datagram);

  // The next datagram from the router, decrypted and parsed; nullopt when none arrives
  // in time. Datagrams that do not decrypt or parse are counted and skipped.
  std::optional<StreamingDatagram> receive(std::chrono::milliseconds timeout);
  std::size_t unreadableDatagrams() const { return unreadable_; }

  // The link messages of the path: op 17 (the router receives our datagrams) and op 18
  // (stop using UDP). Answers whether the message was one of them.
  bool onLinkMessage(const Message& m);
  bool routerReceivesUs() const { return routerReceivesUs_; }
  bool unavailable() const { return unavailable_; }

  std::uint64_t sessionId() const { return sessionId_; }
  std::uint32_t lastSentCounter() const { return counter_; }
  std::uint16_t localPort() const;

 private:
  int fd_ = -1;
  std::unique_ptr<StreamingCipher> cipher_;
  std::uint64_t sessionId_ = 0;
  std::uint32_t counter_ = 0;
  bool routerReceivesUs_ = false;
  bool unavailable_ = false;
  std::size_t unreadable_ = 0;
  std::string error_;
};

// Link bodies a streaming client sends: op 10 with "clientTs" and "skuUdpRxOk".
nlohmann::json roundtripBody(std::uint64_t clientTs, bool udpRxOk);

}  // namespace TestClient
