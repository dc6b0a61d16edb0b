/*
 * Serves the server side of a WebSocket connection: while the upgrade window is open, bytes that
 * begin with "GET /" are gathered until the header block ends or reaches its bound, then judged as
 * an upgrade request and answered with a 101 response or handed back as refused bytes. After the
 * upgrade, processFrames splits each read into frames, keeps one frame split across reads in a
 * bounded reassembly buffer, and hands each non-empty binary payload to the sink, unmasked and
 * bit-complemented. buildFrame makes outgoing frames the same way: masked binary frames whose
 * payload is complemented in the same pass.
 */
#include "net/WebSocket.h"

#include <algorithm>
#include <cstring>

#include "shared/Crypto/Digester.h"
#include "shared/Crypto/Random.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

namespace {

constexpr const char* kTag = "Connection";
// Only a read that begins with these five bytes can open an upgrade request.
constexpr char kRequestStart[] = "GET /";
constexpr size_t kRequestStartLength = sizeof(kRequestStart) - 1;

// FIN set with the binary opcode: every outgoing frame is one whole binary message.
constexpr uint8_t kFinBinary = 0x82;
constexpr uint8_t kOpcodeMask = 0x0F;
constexpr uint8_t kOpcodeBinary = 0x2;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLengthMask = 0x7F;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;
constexpr size_t kMaxShortLength = 125;
constexpr size_t kMaskingKeySize = 4;

constexpr char kResponseHead[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
constexpr char kResponseTail[] = "\r\n\r\n";

// Where one frame at the front of some bytes ends, as far as those bytes tell.
struct FrameExtent {
  // tooLarge is decided from the header alone, before any payload has arrived.
  enum Kind { incomplete, complete, tooLarge };
  Kind kind = incomplete;
  // complete: the whole frame's size. incomplete: the least size that tells more
  // (the frame's size once its header is in).
  size_t needed = 2;
  // Kept for the log line when a frame is refused as too large.
  uint64_t declaredPayload = 0;
};

// Counts the two fixed bytes, the extended length and the masking key; for example, a length byte
// of 0xFE (mask bit set, 126) gives 2 + 2 + 4 = 8.
size_t headerSizeOf(uint8_t lengthByte) {
  const uint8_t length7 = lengthByte & kLengthMask;
  const size_t extended = length7 == kLength16 ? 2 : length7 == kLength64 ? 8 : 0;
  return 2 + extended + ((lengthByte & kMaskBit) != 0 ? kMaskingKeySize : 0);
}

// Extended lengths are read big-endian from the bytes after the second byte; values up to 125 sit
// in the byte itself.
uint64_t payloadLengthOf(const uint8_t* frame) {
  const uint8_t length7 = frame[1] & kLengthMask;
  if (length7 < kLength16) return length7;
  const size_t bytes = length7 == kLength16 ? 2 : 8;
  uint64_t length = 0;
  for (size_t i = 0; i < bytes; ++i) length = (length << 8) | frame[2 + i];
  return length;
}

FrameExtent measureFrame(const uint8_t* bytes, size_t count) {
  FrameExtent extent;
  if (count < 2) return extent;
  const size_t headerSize = headerSizeOf(bytes[1]);
  if (count < headerSize) {
    extent.needed = headerSize;
    return extent;
  }
  extent.declaredPayload = payloadLengthOf(bytes);
  // Checked before the header size is added, so the cast and the sum below stay within size_t.
  if (extent.declaredPayload > WebSocketSession::kMaxFramePayload) {
    extent.kind = FrameExtent::tooLarge;
    return extent;
  }
  extent.needed = headerSize + static_cast<size_t>(extent.declaredPayload);
  if (count >= extent.needed) extent.kind = FrameExtent::complete;
  return extent;
}

// out[i] = ~(in[i] ^ key[i % 4]), the same as in[i] ^ ~key[i % 4]: masking and
// complementing are one pass, eight bytes at a time.
void maskComplement(const uint8_t* in, uint8_t* out, size_t length, const uint8_t key[kMaskingKeySize]) {
  uint8_t pattern[8];
  // Eight bytes repeat the four-byte key twice, so each word taken at a multiple of eight lines up
  // with key[i % 4]; byte-wise XOR makes the result the same on either byte order.
  for (size_t i = 0; i < sizeof(pattern); ++i) pattern[i] = static_cast<uint8_t>(~key[i % kMaskingKeySize]);
  uint64_t wide;
  std::memcpy(&wide, pattern, sizeof(wide));
  size_t i = 0;
  for (; i + sizeof(wide) <= length; i += sizeof(wide)) {
    uint64_t word;
    std::memcpy(&word, in + i, sizeof(word));
    word ^= wide;
    std::memcpy(out + i, &word, sizeof(word));
  }
  // The tail, shorter than eight bytes, uses the same complemented key bytes one at a time.
  for (; i < length; ++i) out[i] = in[i] ^ pattern[i % kMaskingKeySize];
}

// The blank line that ends the request's headers, searched from `from`: the index
// just past it, or npos.
size_t headersEnd(const std::string& request, size_t from) {
  // Both the bare-LF and CRLF forms of a blank line are accepted; for "...\r\n\r\n" the "\n\r\n"
  // match ends three bytes on, and min picks the earlier of the two ends, npos counting as
  // largest.
  const size_t lf = request.find("\n\n", from);
  const size_t crlf = request.find("\n\r\n", from);
  const size_t endLf = lf == std::string::npos ? std::string::npos : lf + 2;
  const size_t endCrlf = crlf == std::string::npos ? std::string::npos : crlf + 3;
  return std::min(endLf, endCrlf);
}

}  // namespace

WebSocketSession::WebSocketSession(const void* logId) : logId_(logId) {}

// Opens the upgrade window again and drops any gathered request, partial frame and upgraded state.
void WebSocketSession::reset() {
  windowOpen_ = true;
  gathering_ = false;
  request_.clear();
  reassembly_.clear();
  upgraded_.store(false, std::memory_order_release);
}

// Once gathering has begun, every further read belongs to the request, whatever it starts with.
bool WebSocketSession::wantsUpgradeBytes(const uint8_t* bytes, size_t count) const noexcept {
  if (!windowOpen_ || isUpgraded()) return false;
  if (gathering_) return true;
  return count >= kRequestStartLength && std::memcmp(bytes, kRequestStart, kRequestStartLength) == 0;
}

WebSocketSession::UpgradeResult WebSocketSession::offerUpgrade(const uint8_t* bytes, size_t count) {
  if (!gathering_) {
    request_.clear();
    gathering_ = true;
  }
  const size_t before = request_.size();  // below kMaxUpgradeRequest: still gathering
  // The whole read is kept, also past the bound, so that a refusal hands every byte on.
  request_.append(reinterpret_cast<const char*>(bytes), count);
  // The blank line may straddle the previous read: look a few bytes back.
  const size_t end = headersEnd(request_, before >= 2 ? before - 2 : 0);
  // Bytes after the blank line are counted as trailing; decideUpgrade drops them on success.
  if (end != std::string::npos && end <= kMaxUpgradeRequest) return decideUpgrade(end, request_.size() - end);
  // No end within the bound: the decision is made on the first kMaxUpgradeRequest bytes alone.
  if (request_.size() >= kMaxUpgradeRequest) {
    return decideUpgrade(kMaxUpgradeRequest, request_.size() - kMaxUpgradeRequest);
  }
  // Still incomplete: the caller offers the next read.
  return UpgradeResult{};
}

WebSocketSession::UpgradeResult WebSocketSession::decideUpgrade(size_t requestLength, size_t trailing) {
  gathering_ = false;
  UpgradeResult result;
  // Only the header block is parsed; the trailing bytes take no part in the decision.
  const Utils::HttpRequest request = Utils::parseHttpRequest(request_.substr(0, requestLength));
  std::string error;
  if (request.isValidWebSocketUpgrade(error)) {
    result.response = upgradeResponseFor(request.headers.at("sec-websocket-key"));
    if (result.response.empty()) error = "cannot compute Sec-WebSocket-Accept";
  }
  if (result.response.empty()) {
    ZT_LOG_E(kTag, "{%p} not a valid WebSocket upgrade request: %s", logId_, error.c_str());
    result.outcome = UpgradeOutcome::refused;
    // The whole gathered text, trailing bytes included, goes back to the caller.
    result.refusedBytes = request_;
    return result;
  }

  // Release order makes the state written before it visible to a thread that reads the flag with
  // acquire.
  upgraded_.store(true, std::memory_order_release);
  reassembly_.clear();
  ZT_LOG_D(kTag, "{%p} : upgrading websocket connection", logId_);
  // Closing the window keeps later reads, even ones starting with "GET /", out of offerUpgrade.
  windowOpen_ = false;
  if (trailing > 0) {
    ZT_LOG_W(kTag, "{%p} %zu bytes sent before the WebSocket upgrade answer were dropped", logId_, trailing);
  }
  // Swapping with an empty string releases the request's storage as well as its contents.
  std::string().swap(request_);
  result.outcome = UpgradeOutcome::upgraded;
  return result;
}

WebSocketSession::ReadResult WebSocketSession::processFrames(const uint8_t* bytes, size_t count,
                                                             IWebSocketMessageSink& sink) {
  for (;;) {
    if (!reassembly_.empty()) {
      // Complete the frame begun in an earlier read, taking no more than it needs.
      FrameExtent extent = measureFrame(reassembly_.data(), reassembly_.length());
      while (extent.kind == FrameExtent::incomplete && count > 0) {
        // At most what the frame still needs is taken, so the buffer never holds bytes of the next
        // frame; for example, 1 byte held, then 2 needed, then the full header size, then the
        // whole frame.
        const size_t take = std::min(count, extent.needed - reassembly_.length());
        reassembly_.append(bytes, take);
        bytes += take;
        count -= take;
        extent = measureFrame(reassembly_.data(), reassembly_.length());
      }
      // The read is used up and the frame is still short; it waits for the next read.
      if (extent.kind == FrameExtent::incomplete) return ReadResult::ok;
      if (extent.kind == FrameExtent::tooLarge) {
        ZT_LOG_E(kTag, "{%p} WebSocket frame of %llu bytes is larger than the largest message (%zu bytes)",
                 logId_, static_cast<unsigned long long>(extent.declaredPayload), kMaxFramePayload);
        return fail(ReadResult::frameTooLarge);
      }
      const bool accepted = handleFrame(reassembly_.data(), sink);
      // Cleared before the check, so a refused message leaves no partial frame behind.
      reassembly_.clear();
      if (!accepted) return fail(ReadResult::messageFailed);
      continue;
    }

    // Frames that lie whole in this read are taken from it directly.
    if (count == 0) return ReadResult::ok;
    const FrameExtent extent = measureFrame(bytes, count);
    if (extent.kind == FrameExtent::tooLarge) {
      ZT_LOG_E(kTag, "{%p} WebSocket frame of %llu bytes is larger than the largest message (%zu bytes)", logId_,
               static_cast<unsigned long long>(extent.declaredPayload), kMaxFramePayload);
      return fail(ReadResult::frameTooLarge);
    }
    if (extent.kind == FrameExtent::incomplete) {
      // count < needed <= kMaxReassembly: the buffer stays within its bound.
      reassembly_.append(bytes, count);
      return ReadResult::ok;
    }
    if (!handleFrame(bytes, sink)) return fail(ReadResult::messageFailed);
    // extent.needed is the whole frame's size here, so the next loop turn starts at the following
    // frame.
    bytes += extent.needed;
    count -= extent.needed;
  }
}

bool WebSocketSession::handleFrame(const uint8_t* frame, IWebSocketMessageSink& sink) {
  // Text, continuation and control frames are skipped and count as accepted.
  if ((frame[0] & kOpcodeMask) != kOpcodeBinary) return true;
  const size_t headerSize = headerSizeOf(frame[1]);
  const size_t length = static_cast<size_t>(payloadLengthOf(frame));
  if (length == 0) return true;
  // An unmasked frame keeps the zero key, so maskComplement only complements its payload.
  uint8_t key[kMaskingKeySize] = {0, 0, 0, 0};
  if ((frame[1] & kMaskBit) != 0) std::memcpy(key, frame + headerSize - kMaskingKeySize, kMaskingKeySize);
  // message_ is sized to the payload and reused for each message; the sink gets a pointer into it.
  uint8_t* out = message_.assign(nullptr, length);
  maskComplement(frame + headerSize, out, length, key);
  return sink.onWebSocketMessage(out, length);
}

// Drops any partial frame so that a later call starts at a frame boundary.
WebSocketSession::ReadResult WebSocketSession::fail(ReadResult result) {
  reassembly_.clear();
  return result;
}

// SHA-1 of the key followed by kAcceptGuid, base64-encoded; empty when the digest fails, which
// makes the caller refuse the upgrade.
std::string WebSocketSession::acceptValueFor(std::string_view key) {
  std::string input;
  input.reserve(key.size() + sizeof(kAcceptGuid) - 1);
  input.append(key);
  input.append(kAcceptGuid);
  uint8_t digest[Crypto::kSha1Length];
  if (Crypto::sha1(input.data(), input.size(), digest) == nullptr) return "";
  return Utils::base64Encode(digest, sizeof(digest));
}

std::string WebSocketSession::upgradeResponseFor(std::string_view key) {
  const std::string accept = acceptValueFor(key);
  if (accept.empty()) return "";
  std::string response;
  response.reserve(sizeof(kResponseHead) + accept.size() + sizeof(kResponseTail));
  response.append(kResponseHead).append(accept).append(kResponseTail);
  return response;
}

// The masking key is always counted; for example, 200 bytes gives 2 + 2 + 4 + 200 = 208.
size_t WebSocketSession::frameSize(size_t messageLength) noexcept {
  const size_t extended = messageLength <= kMaxShortLength ? 0 : messageLength <= 0xFFFF ? 2 : 8;
  return 2 + extended + kMaskingKeySize + messageLength;
}

size_t WebSocketSession::buildFrame(const uint8_t* message, size_t length, uint32_t maskingKey, uint8_t* out,
                                    size_t outCapacity) noexcept {
  const size_t total = frameSize(length);
  // Zero when the output is null or too small, or when a non-empty message is null; nothing is
  // written then.
  if (out == nullptr || outCapacity < total || (message == nullptr && length > 0)) return 0;
  size_t at = 0;
  out[at++] = kFinBinary;
  if (length <= kMaxShortLength) {
    out[at++] = static_cast<uint8_t>(kMaskBit | length);
  } else if (length <= 0xFFFF) {
    out[at++] = kMaskBit | kLength16;
    out[at++] = static_cast<uint8_t>(length >> 8);
    out[at++] = static_cast<uint8_t>(length);
  } else {
    out[at++] = kMaskBit | kLength64;
    // The 64-bit length is written big-endian, most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<uint8_t>(uint64_t{length} >> shift);
  }
  uint8_t* key = out + at;
  // The key's bytes go out most significant first and are used from the output buffer for masking.
  key[0] = static_cast<uint8_t>(maskingKey >> 24);
  key[1] = static_cast<uint8_t>(maskingKey >> 16);
  key[2] = static_cast<uint8_t>(maskingKey >> 8);
  key[3] = static_cast<uint8_t>(maskingKey);
  at += kMaskingKeySize;
  if (length > 0) maskComplement(message, out + at, length, key);
  return total;
}

void WebSocketSession::buildFrame(const uint8_t* message, size_t length, SmartBuffer<unsigned char>& out) {
  // Each frame gets a fresh random masking key.
  buildFrame(message, length, Crypto::random32(), out);
}

void WebSocketSession::buildFrame(const uint8_t* message, size_t length, uint32_t maskingKey,
                                  SmartBuffer<unsigned char>& out) {
  const size_t total = frameSize(length);
  // The buffer is sized to exactly the frame, so the inner buildFrame's capacity check passes.
  uint8_t* storage = out.assign(nullptr, total);
  buildFrame(message, length, maskingKey, storage, total);
}
