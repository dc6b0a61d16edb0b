/*
 * Splits a byte stream into whole messages, each a fixed-size header followed by the payload
 * length that header announces. feed accepts reads of any size: a message lying wholly inside one
 * read is delivered straight from it, while any other is gathered across reads. A header that
 * fails its check latches an error, so every later feed fails until reset. Each delivered message
 * is copied into a pooled buffer, its header rewritten in host order, and handed to the sink.
 */
#include "net/Deframer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "shared/BufferPool.h"

using ProtocolUtils::kHeaderSize;
using ProtocolUtils::MessageHeader;
using ProtocolUtils::WireError;

namespace {

// Room for an ordinary message without growing the gather buffer.
constexpr size_t kInitialGatherCapacity = 2048;

}  // namespace

Deframer::Deframer(BufferPool* pool) : pool_(pool) { gathered_.reserve(kInitialGatherCapacity); }

// Clears the latched error too, so a stream can start over from a message boundary.
void Deframer::reset() {
  headerExpected_ = true;
  needed_ = kHeaderSize;
  gathered_.clear();
  error_ = WireError::none;
}

Deframer::Result Deframer::feed(const uint8_t* bytes, size_t count, IDeframerSink& sink) {
  if (error_ != WireError::none) return Result::badStream;
  bool refused = false;
  while (count > 0) {
    // Fast path: nothing gathered and the whole message is in this read.
    if (headerExpected_ && gathered_.empty() && count >= kHeaderSize) {
      const MessageHeader header = ProtocolUtils::decodeHeader(bytes);
      const WireError error = ProtocolUtils::checkHeader(header);
      if (error != WireError::none) {
        error_ = error;
        return Result::badStream;
      }
      const size_t total = kHeaderSize + header.payloadSize;
      // With a read of kHeaderSize+50 bytes and a 200-byte payload this fails, and the gather
      // below takes the header, then 50 payload bytes, and waits for 150 more.
      if (count >= total) {
        if (!deliver(bytes, header, sink)) refused = true;
        bytes += total;
        count -= total;
        continue;
      }
    }

    const size_t take = std::min(count, needed_);
    gathered_.append(bytes, take);
    bytes += take;
    count -= take;
    needed_ -= take;
    if (needed_ > 0) break;  // count is 0: wait for the next read

    if (headerExpected_) {
      header_ = ProtocolUtils::decodeHeader(gathered_.data());
      const WireError error = ProtocolUtils::checkHeader(header_);
      if (error != WireError::none) {
        error_ = error;
        return Result::badStream;
      }
      headerExpected_ = false;
      needed_ = header_.payloadSize;
    }
    // A message with no payload is delivered as soon as its header is complete.
    if (needed_ == 0) {
      if (!deliver(gathered_.data(), header_, sink)) refused = true;
      headerExpected_ = true;
      needed_ = kHeaderSize;
      gathered_.clear();
    }
  }
  // A refusal does not stop the loop: the rest of the read is still split.
  return refused ? Result::messageRefused : Result::ok;
}

bool Deframer::deliver(const uint8_t* message, const MessageHeader& header, IDeframerSink& sink) {
  const WireError malformed = ProtocolUtils::checkPayload(header);
  if (malformed != WireError::none) {
    sink.onMalformedMessage(header, malformed);
    // A malformed payload goes to the sink's report and is not counted as a refusal.
    return true;
  }
  RefPtr<ReferencedBuffer> buffer = pool_->acquire(message, kHeaderSize + header.payloadSize);
  if (!buffer) return true;  // no buffer: the message is dropped, the stream goes on
  ProtocolUtils::writeHostHeader(header, buffer->data());
  return sink.onDeframedMessage(std::move(buffer));
}
