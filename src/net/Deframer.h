#pragma once

#include <cstddef>
#include <cstdint>

#include "net/WireMessage.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"
#include "shared/SmartBuffer.h"

class BufferPool;

// Where a Deframer delivers what it cuts out of a byte stream.
class IDeframerSink {
 public:
  virtual ~IDeframerSink() = default;
  // One complete message in a pooled buffer, header in host byte order; the sink
  // takes over the reference. False when the message was refused: the rest of the
  // run is still deframed, and the run's result says so.
  virtual bool onDeframedMessage(RefPtr<ReferencedBuffer> message) = 0;
  // A complete message that is not delivered because its payload is malformed (an
  // op-9 message too short for its stream token). The stream itself stays sound.
  virtual void onMalformedMessage(const ProtocolUtils::MessageHeader& header,
                                  ProtocolUtils::WireError error) = 0;
};

// Cuts the framed messages out of one link's byte stream, however the stream is
// split into reads. Each complete message costs one pooled buffer and one copy: a
// message that lies whole inside a read is copied straight from it; only a message
// split over reads is gathered first.
//
// A bad header ("invalid protocol version", "invalid payload size") makes the stream
// bad; it is not resynchronised, the link is closed. A message for which the pool
// has no buffer is dropped without a word and the stream goes on.
//
// Used by the link's i/o thread only, one read at a time. The pool and the sink are
// borrowed and must outlive the deframer's use.
class Deframer {
 public:
  enum class Result {
    ok,               // everything delivered and accepted
    messageRefused,   // the sink refused at least one message
    badStream,        // a bad header: see error()
  };

  explicit Deframer(BufferPool* pool);
  Deframer(const Deframer&) = delete;
  Deframer& operator=(const Deframer&) = delete;

  // Deframes `count` bytes. After badStream the state is left as it was and the
  // remaining bytes are not looked at.
  Result feed(const uint8_t* bytes, size_t count, IDeframerSink& sink);

  // Expect a header again and forget anything gathered.
  void reset();

  // What made the stream bad (WireError::none while it is sound).
  ProtocolUtils::WireError error() const noexcept { return error_; }
  const char* errorText() const noexcept { return ProtocolUtils::wireErrorText(error_); }

  // Bytes of a message gathered so far from earlier reads.
  size_t pendingBytes() const noexcept { return gathered_.length(); }

 private:
  // Delivers one complete message whose bytes (header in wire order) are `message`.
  bool deliver(const uint8_t* message, const ProtocolUtils::MessageHeader& header,
               IDeframerSink& sink);

  BufferPool* const pool_;
  bool headerExpected_ = true;
  size_t needed_ = ProtocolUtils::kHeaderSize;
  ProtocolUtils::MessageHeader header_;  // valid once the header is complete
  SmartBuffer<unsigned char> gathered_;
  ProtocolUtils::WireError error_ = ProtocolUtils::WireError::none;
};
