#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/WireMessage.h"
#include "shared/SmartBuffer.h"

// Where a WebSocketSession delivers the message bytes it unframes.
class IWebSocketMessageSink {
 public:
  virtual ~IWebSocketMessageSink() = default;
  // The payload of one binary frame, unmasked and complemented back: a run of the
  // link's message stream, for the link's Deframer. The bytes are valid only during
  // the call. False when the run was refused (the deframer failed): the session
  // stops, empties its reassembly buffer and its caller closes the link.
  virtual bool onWebSocketMessage(const uint8_t* bytes, size_t length) = 0;
};

// The WebSocket side of one server link: the HTTP upgrade, then the message stream
// carried in binary frames in both directions.
//
// Framing follows RFC 6455 with two twists every far end of ours expects: the frame
// payload is the bitwise complement of the message bytes, in both directions, and our
// own frames are masked like a client's (fresh random key per frame) although we are
// the server. Only binary frames carry messages; every other opcode (continuation,
// text, close, ping, pong, ...) is dropped without an answer, and the link stays up
// until the far end closes the connection. No fragmentation, subprotocols or
// extensions.
//
// A frame may declare at most the largest message (10 + 31,744 bytes) as its
// payload, so the reassembly buffer never holds more than that plus a frame header;
// a larger frame is refused and the link is closed.
//
// Threads: reset() runs when the link starts, before its reads; everything that reads
// or upgrades runs on the link's i/o thread, one read at a time. isUpgraded() may be
// read by any thread (the send path frames on the sender's thread). The static frame
// builders hold no state and run on any thread.
//
// isUpgraded() turns true inside offerUpgrade, before the caller has written the 101
// answer. No frame may leave ahead of that answer: a link either builds its frames on
// the i/o thread too, or holds its buffered event's lock across offerUpgrade and the
// write of the answer while senders read isUpgraded() under the same lock.
class WebSocketSession {
 public:
  // The largest frame payload accepted: one whole message.
  static constexpr size_t kMaxFramePayload = ProtocolUtils::kMaxMessageSize;
  // 2 bytes, at most 8 of extended length, 4 of masking key.
  static constexpr size_t kMaxFrameHeaderSize = 14;
  // The most the reassembly buffer ever holds.
  static constexpr size_t kMaxReassembly = kMaxFrameHeaderSize + kMaxFramePayload;
  // An upgrade request is read up to its blank line, but no further than this.
  static constexpr size_t kMaxUpgradeRequest = 8192;
  // Appended to the key before hashing (RFC 6455, section 1.3).
  static constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

  enum class UpgradeOutcome {
    needMore,  // the request has no blank line yet: wait for the next read
    upgraded,  // write `response` to the link; every later read is frames
    refused,   // logged; hand `refusedBytes` to the deframer, which refuses them
  };

  struct UpgradeResult {
    UpgradeOutcome outcome = UpgradeOutcome::needMore;
    // upgraded: the complete "101 Switching Protocols" answer.
    std::string response;
    // refused: every byte gathered, the whole deciding read included (they start
    // with "GET /"), for the link's deframer to refuse with "invalid protocol
    // version". Valid until the next call on the session.
    std::string_view refusedBytes;
  };

  enum class ReadResult {
    ok,             // every complete frame handled; a partial one waits for more
    messageFailed,  // the sink refused a frame's payload
    frameTooLarge,  // a frame declared more than kMaxFramePayload bytes (logged)
  };

  // `logId` names the link in log lines ("{%p} ..."); it is only printed.
  explicit WebSocketSession(const void* logId);
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;
  ~WebSocketSession() = default;

  // A starting link: upgrade window open, not upgraded, nothing gathered or buffered.
  void reset();

  // ---- Upgrade (i/o thread) ---------------------------------------------------------

  // True while a read starting with "GET /" is still taken as an upgrade request:
  // from reset() until the upgrade, or until the first hello of either kind.
  bool isUpgradeWindowOpen() const noexcept { return windowOpen_; }
  // The link handled hello, peerHello or its answer: its stream is plain from now on.
  void closeUpgradeWindow() noexcept { windowOpen_ = false; }

  // Whether this read belongs to the upgrade: the window is open and either a request
  // is being gathered or the read begins with "GET /". The caller offers a read only
  // while its deframer holds no partial message: "GET /" inside a message is message
  // bytes.
  bool wantsUpgradeBytes(const uint8_t* bytes, size_t count) const noexcept;

  // Gathers a read that wantsUpgradeBytes() accepted and, once the request's blank
  // line has arrived (or kMaxUpgradeRequest bytes have), decides on it.
  //  - valid (Upgrade is "websocket", Connection names "upgrade", a
  //    "sec-websocket-key" header, even an empty one; the request line's method,
  //    path and version are not looked at): upgraded, reassembly buffer emptied,
  //    window closed, debug "{%p} : upgrading websocket connection". Bytes after the
  //    request's blank line are not frames: a client must wait for our answer before
  //    it sends any; they are dropped with a warning.
  //  - otherwise: error "{%p} not a valid WebSocket upgrade request: %s"; every byte
  //    offered, also past kMaxUpgradeRequest, is in `refusedBytes`.
  UpgradeResult offerUpgrade(const uint8_t* bytes, size_t count);

  // ---- Frames (i/o thread) ----------------------------------------------------------

  // True once the 101 answer was made; never false again until reset().
  bool isUpgraded() const noexcept { return upgraded_.load(std::memory_order_acquire); }

  // Unframes one read of an upgraded link: every complete binary frame's message bytes
  // go to `sink` in order, however the frames are split into reads (even inside a
  // frame header); the rest of a frame waits in the reassembly buffer. Masked and
  // unmasked frames are both accepted. On failure the reassembly buffer is emptied
  // and the link is to be closed; a frame that is too large logs
  // "{%p} WebSocket frame of %llu bytes is larger than the largest message (%zu bytes)".
  ReadResult processFrames(const uint8_t* bytes, size_t count, IWebSocketMessageSink& sink);

  // Bytes of an incomplete frame waiting for the next read.
  size_t pendingBytes() const noexcept { return reassembly_.length(); }

  // ---- Stateless helpers (any thread) -----------------------------------------------

  // base64(SHA-1(key + kAcceptGuid)), the Sec-WebSocket-Accept value; "" when the
  // digest cannot be computed (logged by the digest).
  static std::string acceptValueFor(std::string_view key);

  // The whole 101 answer for a key; "" when the accept value cannot be computed.
  static std::string upgradeResponseFor(std::string_view key);

  // The size of the frame that carries a message of `messageLength` bytes.
  static size_t frameSize(size_t messageLength) noexcept;

  // Writes the frame carrying `message` into `out`: 0x82, the shortest of the three
  // length forms (with the mask bit), the masking key most significant byte first,
  // then every message byte complemented and masked. `message` is only read, so one
  // buffer can be framed for several links. Answers the bytes written, or 0 (nothing
  // written) when `outCapacity` is smaller than frameSize(length).
  static size_t buildFrame(const uint8_t* message, size_t length, uint32_t maskingKey, uint8_t* out,
                           size_t outCapacity) noexcept;

  // The same frame into `out` (replacing its content), with a fresh random masking
  // key (Crypto::random32) unless one is given.
  static void buildFrame(const uint8_t* message, size_t length, SmartBuffer<unsigned char>& out);
  static void buildFrame(const uint8_t* message, size_t length, uint32_t maskingKey,
                         SmartBuffer<unsigned char>& out);

 private:
  // Decides on the gathered request of `requestLength` bytes; `trailing` bytes came
  // after its blank line.
  UpgradeResult decideUpgrade(size_t requestLength, size_t trailing);

  // Handles the complete frame at `frame`; false when the sink refused its payload.
  bool handleFrame(const uint8_t* frame, IWebSocketMessageSink& sink);

  // The link's read path hit a failure: forget any partial frame.
  ReadResult fail(ReadResult result);

  // Constant after construction.
  const void* const logId_;

  // Written by the i/o thread (and reset() before reads start).
  bool windowOpen_ = true;
  bool gathering_ = false;  // a request is partly read
  std::string request_;     // the request gathered so far
  SmartBuffer<unsigned char> reassembly_;  // an incomplete frame, at most kMaxReassembly bytes
  SmartBuffer<unsigned char> message_;     // one frame's payload, unmasked and complemented

  // Written by the i/o thread, read by senders on any thread.
  std::atomic<bool> upgraded_{false};
};
