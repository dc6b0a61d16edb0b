// The test client's own WebSocket framing for links to the router. Frames follow RFC 6455
// with the router's two twists: the frame payload is the bitwise complement of the message
// bytes in both directions, and frames from either side may be masked. Only binary frames
// carry messages; other opcodes are dropped by the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testclient/WireCodec.h"

namespace TestClient::WebSocket {

inline constexpr std::uint8_t kOpBinary = 2;
inline constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// base64(SHA-1(key + GUID)), the Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string acceptValue(const std::string& key);
// A fresh random key: base64 of 16 random bytes.
std::string makeKey();
// The HTTP upgrade request the client sends ("GET / HTTP/1.1" with Host, Upgrade,
// Connection, Sec-WebSocket-Key and Sec-WebSocket-Version 13).
std::string upgradeRequest(const std::string& hostHeader, const std::string& key);

// One frame holding `message`: FIN + opcode, the shortest length form, the 4-byte masking
// key big-endian when `masked`, then the payload. With `complement` (the link's normal
// form) every message byte is inverted before masking.
Bytes encodeFrame(const std::uint8_t* message, std::size_t size, std::uint32_t maskKey, bool masked = true,
                  std::uint8_t opcode = kOpBinary, bool complement = true);
inline Bytes encodeFrame(const Bytes& message, std::uint32_t maskKey, bool masked = true) {
  return encodeFrame(message.data(), message.size(), maskKey, masked);
}
// A frame with a random masking key, as the client sends every message.
Bytes encodeClientFrame(const Bytes& message);

// Reassembles frames from a byte stream and yields the message bytes of each binary frame
// (unmasked and complemented back). Not thread-safe; one per link.
class FrameReader {
 public:
  // A frame that declares a payload longer than this is refused: the largest message plus
  // nothing else fits, so such a frame cannot come from a sound router.
  static constexpr std::uint64_t kMaxFramePayload = kHeaderSize + kMaxPayloadSize;

  // Appends bytes and hands every complete binary frame's message bytes to `out` (appended,
  // so consecutive frames form one byte stream for the Deframer). False on a frame too large
  // (error() says so); the reader then stays failed.
  bool feed(const std::uint8_t* data, std::size_t size, Bytes& out);
  const std::string& error() const { return error_; }
  // Frames with an opcode other than binary that were dropped.
  std::size_t droppedFrames() const { return dropped_; }
  std::size_t pending() const { return buffer_.size(); }

 private:
  Bytes buffer_;
  std::size_t dropped_ = 0;
  std::string error_;
};

}  // namespace TestClient::WebSocket
