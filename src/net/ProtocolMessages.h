#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "net/WireMessage.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"

class BufferPool;
class IReferencedBufferQueue;

namespace ProtocolUtils {

// One JSON value by the getters' rules below, for values that are not members of a
// message (elements of an array). False, and `out` unchanged, when it does not convert.
bool jsonToUint16(const nlohmann::json& value, uint16_t& out);
bool jsonToInt32(const nlohmann::json& value, int32_t& out);
bool jsonToUint64(const nlohmann::json& value, uint64_t& out);

// A received message with typed getters over its JSON payload.
//
// A handler builds one over the message's buffer, parses it and reads the keys it
// needs. When it hands the message on to the router it drops the buffer first
// (dropBuffer): from then on the object carries only the parsed payload, and the
// router's task owns it. One thread uses an object at a time; it is not locked.
//
// Getters never fail the message: a missing key, a payload that is not an object
// (or was never parsed), or a value of another type answers false and leaves the
// output as it was, so a caller initialises the output with its default first.
class InboundMessage {
 public:
  InboundMessage() = default;
  // Holds one reference to `message` (header in the order its network-order flag
  // says) until dropBuffer() or destruction.
  explicit InboundMessage(RefPtr<ReferencedBuffer> message);
  InboundMessage(const InboundMessage&) = delete;
  InboundMessage& operator=(const InboundMessage&) = delete;
  virtual ~InboundMessage();

  // Parses the payload as JSON (comments are an error). False when the payload is
  // empty, when the buffer is shorter than its header says, when the text is not
  // JSON, or when its arrays and objects nest more than 64 deep (copying or writing
  // such a value would recurse past a thread's stack); the payload is then null. The payload need not be an object: getters then
  // answer false.
  bool parse();

  // Unsigned 16-bit: a JSON number (a fraction is truncated, a wider value keeps its
  // low 16 bits) or a boolean (0 or 1).
  bool getUint16(const char* key, uint16_t& out) const;
  // Signed 32-bit: as getUint16, cut to 32 bits (two's complement).
  bool getInt(const char* key, int32_t& out) const;
  // Unsigned 64-bit: a JSON number only (a fraction is truncated, a negative value
  // wraps as in two's complement).
  bool getUint64(const char* key, uint64_t& out) const;
  // A JSON string only.
  bool getString(const char* key, std::string& out) const;
  // A JSON boolean only.
  bool getBool(const char* key, bool& out) const;
  // A copy of the member, whatever its type.
  bool getJson(const char* key, nlohmann::json& out) const;

  // The parsed payload (null before a successful parse).
  const nlohmann::json& payload() const noexcept { return payload_; }
  // Header of the message as it was built (host byte order values); kept after
  // dropBuffer().
  const MessageHeader& header() const noexcept { return header_; }
  uint16_t op() const noexcept { return header_.op; }
  uint32_t transaction() const noexcept { return header_.transaction; }

  // The message's buffer; null after dropBuffer() or when built without one.
  ReferencedBuffer* buffer() const noexcept { return message_.get(); }
  // Releases the buffer reference; the parsed payload stays.
  void dropBuffer() noexcept { message_.reset(); }

 private:
  // The member `key` of an object payload, or null.
  const nlohmann::json* member(const char* key) const;

  RefPtr<ReferencedBuffer> message_;
  MessageHeader header_;
  nlohmann::json payload_;
};

// A message to send: an op, an optional JSON body and the queue (link) it goes to.
// Built on the sender's stack; send() may be called more than once and takes a fresh
// buffer from the pool each time, so the buffer handed to the queue is never shared
// (the queue converts its header in place).
//
// The pool and the target must outlive the object. One thread uses an object at a
// time; send() may run on any thread the target accepts enqueue() from.
class OutboundMessage {
 public:
  OutboundMessage(BufferPool& pool, uint16_t op, IReferencedBufferQueue& target);
  OutboundMessage(BufferPool& pool, Op op, IReferencedBufferQueue& target)
      : OutboundMessage(pool, opNumber(op), target) {}
  OutboundMessage(const OutboundMessage&) = delete;
  OutboundMessage& operator=(const OutboundMessage&) = delete;
  virtual ~OutboundMessage();

  // The body's member `key` takes the value; each marks the message as having a body.
  void setString(const char* key, const std::string& value);
  void setUint16(const char* key, uint16_t value);
  void setBool(const char* key, bool value);
  // Any JSON value (the arrays and objects of the peer messages, wider numbers).
  void setJson(const char* key, nlohmann::json value);

  bool hasBody() const noexcept { return hasBody_; }
  const nlohmann::json& body() const noexcept { return body_; }
  uint16_t op() const noexcept { return op_; }

  // Builds the message (host-order header: version 1, flags 0, the op, `transaction`,
  // the payload size; then the body as compact JSON with its keys in ascending order,
  // or no payload without a body) in a buffer from the pool, enqueues it on the target
  // and releases it. Returns the message's length in bytes, or 0 when nothing was
  // sent: the pool refused a buffer, or the body cannot be sent (larger than 31,744
  // bytes, or text that is not valid UTF-8), which is logged as an error.
  size_t send(uint32_t transaction);

 private:
  BufferPool& pool_;
  IReferencedBufferQueue& target_;
  const uint16_t op_;
  bool hasBody_ = false;
  nlohmann::json body_ = nlohmann::json::object();
};

}  // namespace ProtocolUtils
