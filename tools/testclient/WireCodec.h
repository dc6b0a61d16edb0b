// The test client's own codec of the link message format: a 10-byte big-endian header
// (version, flags, op, transaction, payload size) and a payload of at most 31,744 bytes.
// Written independently of the router's framing code so that tests which drive the router
// with it do not check the router against itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace TestClient {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kMaxPayloadSize = 31744;  // 0x7C00
inline constexpr std::uint8_t kProtocolVersion = 1;

// Op numbers a client sends or receives.
enum Op : std::uint16_t {
  opRegisterStream = 1,
  opRegisterStreamResponse = 2,
  opUnregisterStream = 3,
  opUnregisterStreamResponse = 4,
  opBlockStream = 5,
  opUnblockStream = 7,
  opForwardStreamMessage = 9,
  opRoundtrip = 10,
  opRoundtripResponse = 11,
  opPeerHello = 12,
  opPeerHelloResponse = 13,
  opServerMediaStreamingInfo = 16,
  opUdpStreamingRxOk = 17,
  opUdpStreamingUnavailable = 18,
  opHello = 19,
  opApiMessage = 26,
};

// One decoded message. The header fields are in host order.
struct Message {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t flags = 0;
  std::uint16_t op = 0;
  std::uint32_t transaction = 0;
  Bytes payload;

  // The payload parsed as JSON; nullopt when it is empty or not valid JSON.
  std::optional<nlohmann::json> json() const;
  // Op 9 only: the token in payload bytes 0-1 (big-endian); nullopt when shorter than 2 bytes.
  std::optional<std::uint16_t> streamToken() const;
  // Op 9 only: the packet after the token (empty when there is none).
  Bytes streamPacket() const;
  // A one-line readable form for test failure messages and the command-line tool.
  std::string describe() const;
};

// The whole message as it goes on the wire. A payload over kMaxPayloadSize is written as
// given (the size field keeps its low 16 bits), so tests can build deliberately bad input;
// encodeJsonMessage and encodeStreamData refuse what a sound sender must not send.
Bytes encodeMessage(std::uint16_t op, std::uint32_t transaction, const std::uint8_t* payload,
                    std::size_t size, std::uint8_t flags = 0, std::uint8_t version = kProtocolVersion);
Bytes encodeMessage(std::uint16_t op, std::uint32_t transaction, const Bytes& payload);
// Compact JSON payload; a null or empty object gives payload size 0. Empty result when the
// text would exceed kMaxPayloadSize.
Bytes encodeJsonMessage(std::uint16_t op, std::uint32_t transaction, const nlohmann::json& body);
// Op 9 with the token big-endian then the packet. Empty result when too large.
Bytes encodeStreamData(std::uint16_t token, const std::uint8_t* packet, std::size_t size);

// Turns a byte stream into messages. Not thread-safe; one per link.
class Deframer {
 public:
  // Consumes all bytes, appending each completed message to `out`. False once the stream is
  // bad ("invalid protocol version" / "invalid payload size" in error()); the stream is not
  // resynchronised and every later call fails too.
  bool feed(const std::uint8_t* data, std::size_t size, std::deque<Message>& out);
  const std::string& error() const { return error_; }
  // Bytes held of a message not yet complete.
  std::size_t pending() const { return buffer_.size(); }
  void reset();

 private:
  Bytes buffer_;
  std::size_t needed_ = kHeaderSize;
  bool expectHeader_ = true;
  std::string error_;
};

std::string toHex(const std::uint8_t* data, std::size_t size);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
// Hex digits only (either case, even count); nullopt otherwise.
std::optional<Bytes> fromHex(const std::string& text);

}  // namespace TestClient
