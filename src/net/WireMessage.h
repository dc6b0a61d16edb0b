#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"

class BufferPool;

// Stream crypto types of the UDP streaming path, as announced by capability names.
enum StreamCryptoType : int32_t {
  etSharedKeyAes256FullIv = 1,
  etSharedKeyAes256IdxIv = 2,
  etSharedKeyChaCha20FullIv = 3,
  etSharedKeyChaCha20IdxIv = 4,
};

// The framed message carried by every link (TLS over TCP, WebSocket binary frames,
// QUIC streams): a 10-byte header, then at most 31,744 payload bytes.
//
//   offset 0  version       1 byte   always 1
//   offset 1  flags         1 byte   written 0, ignored on receipt
//   offset 2  op            2 bytes
//   offset 4  transaction   4 bytes  echoed by the answer; 0 for anything else
//   offset 8  payload size  2 bytes
//
// On the wire the multi-byte fields are big-endian. Inside the router a message in a
// ReferencedBuffer keeps its header in host byte order until the send path converts
// it; the buffer's network-order flag says which order it is in. The payload is
// compact JSON for every op but forwardStreamMessage, whose payload is the 16-bit
// big-endian stream token followed by the stream packet.
//
// Everything here is stateless and safe on any thread.
namespace ProtocolUtils {

inline constexpr size_t kHeaderSize = 10;
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kMaxPayloadSize = 31744;  // 0x7C00
inline constexpr size_t kMaxMessageSize = kHeaderSize + kMaxPayloadSize;
inline constexpr size_t kStreamTokenSize = 2;

inline constexpr size_t kVersionOffset = 0;
inline constexpr size_t kFlagsOffset = 1;
inline constexpr size_t kOpOffset = 2;
inline constexpr size_t kTransactionOffset = 4;
inline constexpr size_t kPayloadSizeOffset = 8;
// Where an op-9 message holds its stream token.
inline constexpr size_t kStreamTokenOffset = kHeaderSize;

// Both ends of a TLS or QUIC session export this many bytes of keying material
// (RFC 5705) under this label, given with its own length, no terminating zero and
// no context; the router signs them in the answer to registerStream.
inline constexpr char kKeyingMaterialLabel[] = "EXTRACTOR-corvale-zttls";
inline constexpr size_t kKeyingMaterialSize = 32;

enum class Op : uint16_t {
  registerStream = 1,
  registerStream_Response = 2,
  unregisterStream = 3,
  unregisterStream_Response = 4,
  blockStream = 5,
  unblockStream = 7,
  forwardStreamMessage = 9,
  roundtrip = 10,
  roundtrip_Response = 11,
  peerHello = 12,
  peerHello_Response = 13,
  peerStreamSubscribe = 14,
  peerStreamUnsubscribe = 15,
  serverMediaStreamingInfo = 16,
  udpStreamingRxOk = 17,
  udpStreamingUnavailable = 18,
  hello = 19,
  udpStreamingSenderReport = 20,
  udpStreamingReceiverReport = 21,
  udpStreamingProbe_Request = 22,
  loopDetectionCheck = 23,
  peerAuth = 24,
  peerAuth_Response = 25,
  apiMessage = 26,
};

enum class PayloadKind : uint8_t {
  json,        // one compact JSON object
  none,        // payload size 0
  streamData,  // 2-byte big-endian token, then the packet
  unread,      // received and dropped without being read
};

// One row of the op table. Ops 0, 6, 8 and above 26 are not assigned.
struct OpInfo {
  Op op;
  const char* name;
  PayloadKind payload;
  uint16_t answerOp;  // the op that answers this one, 0 when none
};

// The row of an assigned op, null for any other number.
const OpInfo* findOp(uint16_t op);
// The op's name, or "unknown" for a number that is not assigned.
const char* opName(uint16_t op);

constexpr uint16_t opNumber(Op op) { return static_cast<uint16_t>(op); }

struct MessageHeader {
  uint8_t version = kProtocolVersion;
  uint8_t flags = 0;
  uint16_t op = 0;
  uint32_t transaction = 0;
  uint16_t payloadSize = 0;
};

// Reasons a received message is refused. The first two make the byte stream bad (the
// link closes); a stream message without its token is dropped and the link stays.
enum class WireError {
  none,
  invalidVersion,
  invalidPayloadSize,
  streamMessageWithoutToken,
};
// "invalid protocol version", "invalid payload size", "stream message without a
// stream token", or "" for none.
const char* wireErrorText(WireError error);

// The checks made on a received header: version must be 1, payload size at most
// 31,744; flags, op and transaction are not checked here.
WireError checkHeader(const MessageHeader& header);
// Once a message is complete: an op-9 message must carry its 2 token bytes.
WireError checkPayload(const MessageHeader& header);

// Header in wire order (big-endian) to and from 10 bytes.
void encodeHeader(const MessageHeader& header, uint8_t* out);
MessageHeader decodeHeader(const uint8_t* in);

// Header in host byte order, as messages are held inside the router.
void writeHostHeader(const MessageHeader& header, uint8_t* out);
MessageHeader readHostHeader(const uint8_t* in);

// Writes a host-order header with version 1 and flags 0 for a payload of
// `payloadLength` bytes. False, and nothing written, when the payload is larger than
// 31,744 bytes: the 16-bit size field would carry a wrong length.
bool writeHostHeader(uint8_t* out, uint16_t op, uint32_t transaction, size_t payloadLength);

// Swap the op, transaction and payload size of a 10-byte header between host and
// network order in place.
void headerToNetworkOrder(uint8_t* header);
void headerToHostOrder(uint8_t* header);

// The header of a message held in a buffer, read in the order its network-order
// flag says; empty when the buffer is shorter than a header.
std::optional<MessageHeader> headerOf(const ReferencedBuffer& message);

// Puts the header of `message` into network order and sets its network-order flag,
// unless the flag is already set, so a buffer handed to several links is converted
// exactly once. False when the buffer is shorter than a header. Not synchronised:
// call it on the thread that sends the buffer, before another thread may read it.
bool ensureNetworkOrder(ReferencedBuffer* message);

// The stream token of an op-9 message (bytes 10 and 11, big-endian); empty when the
// message is too short to carry one.
std::optional<uint16_t> streamTokenOf(const ReferencedBuffer& message);
// Writes the token into bytes 10 and 11; false (and nothing written) when the
// message is too short to carry one.
bool writeStreamToken(ReferencedBuffer* message, uint16_t token);

// A buffer from `pool` holding one message with a host-order header and a copy of
// the payload (a null payload with a length leaves those bytes for the caller to
// fill). Null when the payload is larger than 31,744 bytes (check first to
// tell that apart) or when the pool refuses a buffer.
RefPtr<ReferencedBuffer> makeMessage(BufferPool& pool, uint16_t op, uint32_t transaction,
                                     const uint8_t* payload, size_t payloadLength);

// Capability names announced by a far end in hello, peerHello and its answer;
// matched without regard to case.
enum class Capability {
  udpStreaming,
  peerRt,
  api,
  interDomainRouting1,
  tokenBlocking,
  sharedKeyAes256FullIv,
  sharedKeyAes256IdxIv,
  sharedKeyChaCha20FullIv,
  sharedKeyChaCha20IdxIv,
  noMessageSigning,
};

struct CapabilityInfo {
  Capability capability;
  const char* name;            // as the router writes it
  StreamCryptoType cryptoType; // for the four crypto names, else 0
};

// The row for `name` in any mix of cases; null for a name the router does not know.
const CapabilityInfo* findCapability(std::string_view name);
const char* capabilityName(Capability capability);
// The capability name of a stream crypto type; null for a number that is not one.
const char* cryptoTypeCapabilityName(int32_t cryptoType);

}  // namespace ProtocolUtils
