/*
 * Implements the WebSocket handshake helpers and the complemented, optionally masked framing
 * declared in the header, with OpenSSL supplying SHA-1, base64 and random bytes. On the handshake
 * side, makeKey draws a key, upgradeRequest carries it to the router, and acceptValue computes the
 * accept value that belongs to that key. encodeFrame writes one frame per message.
 * FrameReader::feed buffers incoming bytes across calls, takes off every complete frame, and
 * appends the restored message bytes of binary frames to one output stream, keeping any partial
 * frame for the next call. After it refuses an oversized frame, every later call returns false.
 */
#include "testclient/WebSocketCodec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace TestClient::WebSocket {

namespace {

// EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, so the
// buffer is 4*ceil(size/3)+1 and is then cut to the returned length, which drops the NUL; 16 bytes
// give 24 characters, and a non-positive return leaves an empty string.
std::string base64(const std::uint8_t* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace

std::string acceptValue(const std::string& key) {
  const std::string text = key + kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) return {};
  return base64(digest, len);
}

std::string makeKey() {
  std::uint8_t raw[16];
  // When OpenSSL cannot draw random bytes, the key is the empty string rather than a partly random
  // one.
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  return base64(raw, sizeof raw);
}

std::string upgradeRequest(const std::string& hostHeader, const std::string& key) {
  return "GET / HTTP/1.1\r\nHost: " + hostHeader +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

Bytes encodeFrame(const std::uint8_t* message, std::size_t size, std::uint32_t maskKey, bool masked,
                  std::uint8_t opcode, bool complement) {
  Bytes out;
  out.reserve(size + 14);
  out.push_back(static_cast<std::uint8_t>(0x80 | (opcode & 0x0F)));
  const std::uint8_t maskBit = masked ? 0x80 : 0x00;
  // Up to 125 bytes fit in the 7-bit field; 126 announces a 16-bit length and 127 a 64-bit one, so
  // a masked 300-byte message starts 0x82 0xFE 0x01 0x2C.
  if (size <= 125) {
    out.push_back(static_cast<std::uint8_t>(maskBit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<std::uint8_t>(maskBit | 126));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    out.push_back(static_cast<std::uint8_t>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t{size} >> shift));
  }
  // The key bytes are laid out big-endian, so mask key 0x11223344 XORs message bytes with 0x11,
  // 0x22, 0x33, 0x44 in turn; they are written to the frame only when masked.
  std::uint8_t key[4] = {static_cast<std::uint8_t>(maskKey >> 24), static_cast<std::uint8_t>(maskKey >> 16),
                         static_cast<std::uint8_t>(maskKey >> 8), static_cast<std::uint8_t>(maskKey)};
  if (masked) out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < size; ++i) {
    // Complementing comes before masking, which mirrors feed: it unmasks first and inverts
    // afterwards.
    std::uint8_t b = complement ? static_cast<std::uint8_t>(~message[i]) : message[i];
    if (masked) b ^= key[i % 4];
    out.push_back(b);
  }
  return out;
}

Bytes encodeClientFrame(const Bytes& message) {
  std::uint32_t key = 0;
  // A failed draw leaves key 0, which is still a valid masking key.
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof key);
  return encodeFrame(message.data(), message.size(), key, true);
}

bool FrameReader::feed(const std::uint8_t* data, std::size_t size, Bytes& out) {
  if (!error_.empty()) return false;
  buffer_.insert(buffer_.end(), data, data + size);
  std::size_t pos = 0;
  // Each pass needs at least the 2 fixed header bytes; if an extended length or the payload is
  // still incomplete, the loop breaks and the frame's bytes from pos onward are kept.
  while (buffer_.size() - pos >= 2) {
    const std::uint8_t* p = buffer_.data() + pos;
    const std::size_t avail = buffer_.size() - pos;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t length = p[1] & 0x7F;
    std::size_t headerSize = 2;
    if (length == 126) {
      headerSize = 4;
      if (avail < headerSize) break;
      length = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (length == 127) {
      headerSize = 10;
      if (avail < headerSize) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    }
    // The length is checked before any payload is awaited, so a huge declared length fails at once
    // instead of being buffered, and headerSize + length stays small enough not to overflow.
    if (length > kMaxFramePayload) {
      error_ = "WebSocket frame of " + std::to_string(length) + " bytes exceeds the bound of " +
               std::to_string(kMaxFramePayload);
      buffer_.clear();
      return false;
    }
    const std::size_t keyOffset = headerSize;
    if (masked) headerSize += 4;
    if (avail < headerSize + length) break;
    // Both masked and unmasked frames are accepted here; only the opcode decides whether the bytes
    // become message data.
    if (opcode == kOpBinary) {
      const std::uint8_t* payload = p + headerSize;
      for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t b = payload[i];
        if (masked) b ^= p[keyOffset + (i % 4)];
        out.push_back(static_cast<std::uint8_t>(~b));
      }
    } else {
      ++dropped_;
    }
    pos += headerSize + static_cast<std::size_t>(length);
  }
  // Consumed frames are erased together after the loop, so the buffer is shifted once per call
  // instead of once per frame.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

}  // namespace TestClient::WebSocket
