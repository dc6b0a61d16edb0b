/*
 * Encodes and decodes link messages with a 10-byte header, all multi-byte fields big-endian.
 * encodeMessage writes the header and then the payload; encodeJsonMessage and encodeStreamData
 * first enforce the payload bound and return an empty vector when it is exceeded. Deframer::feed
 * is a two-state machine driven by needed_ and expectHeader_: it collects exactly the bytes still
 * missing, checks the header once it is complete, then collects the payload, emits a Message and
 * resets for the next header. One call can therefore yield several messages, and one message can
 * span several calls. Message's accessors interpret a decoded payload on demand, and toHex and
 * fromHex convert between bytes and hex text.
 */
#include "testclient/WireCodec.h"

#include <algorithm>

namespace TestClient {

namespace {

void putU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void putU32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t getU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::optional<nlohmann::json> Message::json() const {
  if (payload.empty()) return std::nullopt;
  // Exceptions are turned off, so invalid JSON comes back as a discarded value instead of
  // throwing.
  auto parsed = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<std::uint16_t> Message::streamToken() const {
  if (payload.size() < 2) return std::nullopt;
  return getU16(payload.data());
}

Bytes Message::streamPacket() const {
  // A payload of exactly 2 bytes is a token with an empty packet.
  if (payload.size() <= 2) return {};
  return Bytes(payload.begin() + 2, payload.end());
}

std::string Message::describe() const {
  nlohmann::json d;
  d["op"] = op;
  d["transaction"] = transaction;
  d["size"] = payload.size();
  // Version and flags appear only when they differ from the usual values, which keeps ordinary
  // lines short.
  if (version != kProtocolVersion) d["version"] = version;
  if (flags != 0) d["flags"] = flags;
  // Op 9 payloads are binary, so they are shown as token plus packet hex; other payloads are shown
  // as JSON when they parse and as hex otherwise.
  if (op == opForwardStreamMessage) {
    if (auto token = streamToken()) d["token"] = *token;
    d["packetHex"] = toHex(streamPacket());
  } else if (auto body = json()) {
    d["payload"] = *body;
  } else if (!payload.empty()) {
    d["payloadHex"] = toHex(payload);
  }
  return d.dump();
}

Bytes encodeMessage(std::uint16_t op, std::uint32_t transaction, const std::uint8_t* payload,
                    std::size_t size, std::uint8_t flags, std::uint8_t version) {
  Bytes out;
  out.reserve(kHeaderSize + size);
  out.push_back(version);
  out.push_back(flags);
  putU16(out, op);
  putU32(out, transaction);
  // For example, a 70000-byte payload gets a size field of 4464 while all 70000 bytes still
  // follow.
  putU16(out, static_cast<std::uint16_t>(size));
  if (size > 0) out.insert(out.end(), payload, payload + size);
  return out;
}

Bytes encodeMessage(std::uint16_t op, std::uint32_t transaction, const Bytes& payload) {
  return encodeMessage(op, transaction, payload.data(), payload.size());
}

Bytes encodeJsonMessage(std::uint16_t op, std::uint32_t transaction, const nlohmann::json& body) {
  // An empty array is not covered here and is sent as the 2-byte text "[]".
  if (body.is_null() || (body.is_object() && body.empty())) return encodeMessage(op, transaction, nullptr, 0);
  const std::string text = body.dump();
  if (text.size() > kMaxPayloadSize) return {};
  return encodeMessage(op, transaction, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Bytes encodeStreamData(std::uint16_t token, const std::uint8_t* packet, std::size_t size) {
  // The two token bytes count against the bound, so the largest packet is 31742 bytes.
  if (size + 2 > kMaxPayloadSize) return {};
  Bytes payload;
  payload.reserve(2 + size);
  putU16(payload, token);
  if (size > 0) payload.insert(payload.end(), packet, packet + size);
  return encodeMessage(opForwardStreamMessage, 0, payload.data(), payload.size());
}

bool Deframer::feed(const std::uint8_t* data, std::size_t size, std::deque<Message>& out) {
  if (!error_.empty()) return false;
  while (size > 0) {
    // Taking no more than needed_ leaves the next message's bytes in data for the next pass of the
    // loop.
    const std::size_t take = std::min(size, needed_);
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    size -= take;
    needed_ -= take;
    // The input ran out partway through a header or payload; those bytes wait in buffer_ for the
    // next call.
    if (needed_ > 0) break;
    if (expectHeader_) {
      if (buffer_[0] != kProtocolVersion) {
        error_ = "invalid protocol version";
        return false;
      }
      // The size in header bytes 8-9 is checked before its payload is awaited, so an oversized
      // size fails without reading any of it.
      const std::size_t payloadSize = getU16(&buffer_[8]);
      if (payloadSize > kMaxPayloadSize) {
        error_ = "invalid payload size";
        return false;
      }
      expectHeader_ = false;
      needed_ = payloadSize;
      // A zero-length payload falls through and is emitted now, because no further bytes may
      // arrive to bring the loop back to this message.
      if (needed_ > 0) continue;
    }
    Message m;
    m.version = buffer_[0];
    m.flags = buffer_[1];
    m.op = getU16(&buffer_[2]);
    m.transaction = getU32(&buffer_[4]);
    // buffer_ holds the header and the payload back to back, so the payload starts at kHeaderSize.
    m.payload.assign(buffer_.begin() + kHeaderSize, buffer_.end());
    out.push_back(std::move(m));
    reset();
  }
  return true;
}

// Restores a fresh Deframer and also clears error_, so after a failure a call here lets feed
// accept input again, starting at a header.
void Deframer::reset() {
  buffer_.clear();
  needed_ = kHeaderSize;
  expectHeader_ = true;
  error_.clear();
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, in lower case: 0xAB becomes "ab".
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 0x0F]);
  }
  return s;
}

std::optional<Bytes> fromHex(const std::string& text) {
  // Odd-length text is rejected before any digit is looked at.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace TestClient
