/*
 * Implements the message helpers: lookups in the op and capability tables, checks on a received
 * header, and conversion of the 10-byte header between big-endian wire order and the host order
 * that messages are held in inside the router. Fields are read and written one by one at fixed
 * offsets, through memcpy-based loads and stores, with htons/ntohl and their kin doing the byte
 * swaps. makeMessage writes a host-order header, and ensureNetworkOrder converts it in place once,
 * recording this in the buffer's flag; headerOf checks that flag to choose the decoder. No state
 * is kept between calls.
 */
#include "net/WireMessage.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <iterator>

#include "shared/BufferPool.h"
#include "shared/ByteOrder.h"

namespace ProtocolUtils {

namespace {

// findOp scans these rows in order, so any number missing here (0, 6, 8, above 26) gives null.
// answerOp holds the number of the answering op: roundtrip (10) is answered by 11, and peerAuth
// (24) by 25.
constexpr OpInfo kOps[] = {
    {Op::registerStream, "registerStream", PayloadKind::json, 2},
    {Op::registerStream_Response, "registerStream_Response", PayloadKind::json, 0},
    {Op::unregisterStream, "unregisterStream", PayloadKind::json, 4},
    {Op::unregisterStream_Response, "unregisterStream_Response", PayloadKind::json, 0},
    {Op::blockStream, "blockStream", PayloadKind::json, 0},
    {Op::unblockStream, "unblockStream", PayloadKind::json, 0},
    {Op::forwardStreamMessage, "forwardStreamMessage", PayloadKind::streamData, 0},
    {Op::roundtrip, "roundtrip", PayloadKind::json, 11},
    {Op::roundtrip_Response, "roundtrip_Response", PayloadKind::json, 0},
    {Op::peerHello, "peerHello", PayloadKind::json, 13},
    {Op::peerHello_Response, "peerHello_Response", PayloadKind::json, 0},
    {Op::peerStreamSubscribe, "peerStreamSubscribe", PayloadKind::json, 0},
    {Op::peerStreamUnsubscribe, "peerStreamUnsubscribe", PayloadKind::json, 0},
    {Op::serverMediaStreamingInfo, "serverMediaStreamingInfo", PayloadKind::json, 0},
    {Op::udpStreamingRxOk, "udpStreamingRxOk", PayloadKind::none, 0},
    {Op::udpStreamingUnavailable, "udpStreamingUnavailable", PayloadKind::none, 0},
    {Op::hello, "hello", PayloadKind::json, 0},
    {Op::udpStreamingSenderReport, "udpStreamingSenderReport", PayloadKind::unread, 0},
    {Op::udpStreamingReceiverReport, "udpStreamingReceiverReport", PayloadKind::unread, 0},
    {Op::udpStreamingProbe_Request, "udpStreamingProbe_Request", PayloadKind::unread, 0},
    {Op::loopDetectionCheck, "loopDetectionCheck", PayloadKind::json, 0},
    {Op::peerAuth, "peerAuth", PayloadKind::json, 25},
    {Op::peerAuth_Response, "peerAuth_Response", PayloadKind::json, 0},
    {Op::apiMessage, "apiMessage", PayloadKind::json, 0},
};

// Every row that does not name a crypto type carries StreamCryptoType{}, which is 0;
// cryptoTypeCapabilityName depends on this.
constexpr CapabilityInfo kCapabilities[] = {
    {Capability::udpStreaming, "udpStreaming", StreamCryptoType{}},
    {Capability::peerRt, "peerRt", StreamCryptoType{}},
    {Capability::api, "api", StreamCryptoType{}},
    {Capability::interDomainRouting1, "interDomainRouting1", StreamCryptoType{}},
    {Capability::tokenBlocking, "tokenBlocking", StreamCryptoType{}},
    {Capability::sharedKeyAes256FullIv, "sharedKeyAes256FullIv", etSharedKeyAes256FullIv},
    {Capability::sharedKeyAes256IdxIv, "sharedKeyAes256IdxIv", etSharedKeyAes256IdxIv},
    {Capability::sharedKeyChaCha20FullIv, "sharedKeyChaCha20FullIv", etSharedKeyChaCha20FullIv},
    {Capability::sharedKeyChaCha20IdxIv, "sharedKeyChaCha20IdxIv", etSharedKeyChaCha20IdxIv},
    {Capability::noMessageSigning, "noMessageSigning", StreamCryptoType{}},
};

// Copies through memcpy, so `p` may sit at any alignment. The bytes are taken as they lie, and
// callers do their own byte-order swap.
uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof(v)); }
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }

}  // namespace

const OpInfo* findOp(uint16_t op) {
  for (const OpInfo& info : kOps) {
    if (opNumber(info.op) == op) return &info;
  }
  return nullptr;
}

const char* opName(uint16_t op) {
  const OpInfo* info = findOp(op);
  return info != nullptr ? info->name : "unknown";
}

const char* wireErrorText(WireError error) {
  switch (error) {
    case WireError::none:
      return "";
    case WireError::invalidVersion:
      return "invalid protocol version";
    case WireError::invalidPayloadSize:
      return "invalid payload size";
    case WireError::streamMessageWithoutToken:
      return "stream message without a stream token";
  }
  return "";
}

// The field is 16 bits wide, so it can declare up to 65,535 bytes. A header declaring 0x7C01
// (31,745) is refused even though the field can hold it.
WireError checkHeader(const MessageHeader& header) {
  if (header.version != kProtocolVersion) return WireError::invalidVersion;
  if (header.payloadSize > kMaxPayloadSize) return WireError::invalidPayloadSize;
  return WireError::none;
}

WireError checkPayload(const MessageHeader& header) {
  // An op-9 payload of 0 or 1 bytes cannot hold the 2-byte token. A payload of exactly 2 bytes
  // passes, with an empty packet.
  if (header.op == opNumber(Op::forwardStreamMessage) && header.payloadSize < kStreamTokenSize) {
    return WireError::streamMessageWithoutToken;
  }
  return WireError::none;
}

// Op 9 is always written as bytes 00 09 at offsets 2 and 3, whatever the host's byte order.
void encodeHeader(const MessageHeader& header, uint8_t* out) {
  out[kVersionOffset] = header.version;
  out[kFlagsOffset] = header.flags;
  store16(out + kOpOffset, htons(header.op));
  store32(out + kTransactionOffset, htonl(header.transaction));
  store16(out + kPayloadSizeOffset, htons(header.payloadSize));
}

MessageHeader decodeHeader(const uint8_t* in) {
  MessageHeader header;
  header.version = in[kVersionOffset];
  header.flags = in[kFlagsOffset];
  header.op = ntohs(load16(in + kOpOffset));
  header.transaction = ntohl(load32(in + kTransactionOffset));
  header.payloadSize = ntohs(load16(in + kPayloadSizeOffset));
  return header;
}

// Same layout, but multi-byte fields are in machine order. On a little-endian host, op 9 is stored
// as 09 00.
void writeHostHeader(const MessageHeader& header, uint8_t* out) {
  out[kVersionOffset] = header.version;
  out[kFlagsOffset] = header.flags;
  store16(out + kOpOffset, header.op);
  store32(out + kTransactionOffset, header.transaction);
  store16(out + kPayloadSizeOffset, header.payloadSize);
}

MessageHeader readHostHeader(const uint8_t* in) {
  MessageHeader header;
  header.version = in[kVersionOffset];
  header.flags = in[kFlagsOffset];
  header.op = load16(in + kOpOffset);
  header.transaction = load32(in + kTransactionOffset);
  header.payloadSize = load16(in + kPayloadSizeOffset);
  return header;
}

// The check must come before the narrowing cast. Without it, a 70,000-byte payload would be
// recorded as 70,000 − 65,536 = 4,464.
bool writeHostHeader(uint8_t* out, uint16_t op, uint32_t transaction, size_t payloadLength) {
  if (payloadLength > kMaxPayloadSize) return false;
  MessageHeader header;
  header.op = op;
  header.transaction = transaction;
  header.payloadSize = static_cast<uint16_t>(payloadLength);
  writeHostHeader(header, out);
  return true;
}

// The whole header is decoded into a value before any byte is overwritten, so in-place conversion
// is sound. A second call on a little-endian host would swap the fields back, which is why
// ensureNetworkOrder checks the flag first.
void headerToNetworkOrder(uint8_t* header) { encodeHeader(readHostHeader(header), header); }

void headerToHostOrder(uint8_t* header) { writeHostHeader(decodeHeader(header), header); }

std::optional<MessageHeader> headerOf(const ReferencedBuffer& message) {
  if (message.length() < kHeaderSize) return std::nullopt;
  return message.isNetworkOrder() ? decodeHeader(message.data()) : readHostHeader(message.data());
}

bool ensureNetworkOrder(ReferencedBuffer* message) {
  if (message == nullptr || message->length() < kHeaderSize) return false;
  if (message->isNetworkOrder()) return true;
  headerToNetworkOrder(message->data());
  message->setFlags(message->flags() | ReferencedBuffer::kFlagNetworkOrder);
  return true;
}

// Needs 12 bytes: the header plus the token. The token is always read big-endian, whatever the
// buffer's order flag says, because only the header is ever swapped.
std::optional<uint16_t> streamTokenOf(const ReferencedBuffer& message) {
  if (message.length() < kStreamTokenOffset + kStreamTokenSize) return std::nullopt;
  return Utils::readBigEndian16(message.data() + kStreamTokenOffset);
}

bool writeStreamToken(ReferencedBuffer* message, uint16_t token) {
  if (message == nullptr || message->length() < kStreamTokenOffset + kStreamTokenSize) return false;
  Utils::writeBigEndian16(message->data() + kStreamTokenOffset, token);
  return true;
}

// The size check runs before any buffer is taken from the pool, so an oversized payload costs
// nothing. A zero-length payload yields a bare 10-byte message.
RefPtr<ReferencedBuffer> makeMessage(BufferPool& pool, uint16_t op, uint32_t transaction,
                                     const uint8_t* payload, size_t payloadLength) {
  if (payloadLength > kMaxPayloadSize) return nullptr;
  RefPtr<ReferencedBuffer> message = pool.acquire(nullptr, kHeaderSize + payloadLength);
  if (!message) return nullptr;
  writeHostHeader(message->data(), op, transaction, payloadLength);
  if (payloadLength > 0 && payload != nullptr) {
    std::memcpy(message->data() + kHeaderSize, payload, payloadLength);
  }
  return message;
}

// Comparing lengths first stops a prefix from matching. Without it, "peer" would match "peerRt",
// since strncasecmp compares only name.size() bytes. This bound also keeps the comparison inside a
// string_view that has no terminating zero.
const CapabilityInfo* findCapability(std::string_view name) {
  for (const CapabilityInfo& info : kCapabilities) {
    if (name.size() == std::strlen(info.name) &&
        strncasecmp(name.data(), info.name, name.size()) == 0) {
      return &info;
    }
  }
  return nullptr;
}

// Gives "" for a value that has no row in the table.
const char* capabilityName(Capability capability) {
  for (const CapabilityInfo& info : kCapabilities) {
    if (info.capability == capability) return info.name;
  }
  return "";
}

// 0 is refused before the scan, because every non-crypto row carries 0. Without this check, 0
// would return "udpStreaming".
const char* cryptoTypeCapabilityName(int32_t cryptoType) {
  if (cryptoType == 0) return nullptr;
  for (const CapabilityInfo& info : kCapabilities) {
    if (info.cryptoType == cryptoType) return info.name;
  }
  return nullptr;
}

}  // namespace ProtocolUtils
