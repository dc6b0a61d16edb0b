#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/ReferenceCountedObject.h"
#include "shared/SmartBuffer.h"

class BufferPool;

// A pooled, reference-counted byte buffer: one framed message or one datagram,
// handed from thread to thread by reference (RefPtr<ReferencedBuffer>). The last
// release returns it to the BufferPool it came from, keeping its storage for reuse;
// a buffer made without a pool is deleted instead.
//
// The buffer itself is not locked: whoever holds a reference may read it, and a
// holder writes it only while no other thread can see it (before handing it on).
// The owning pool must outlive the buffer.
class ReferencedBuffer final : public ReferenceCountedObject {
 public:
  // Bit 0 of flags(): the framed message header in the payload is already in network
  // byte order, so the send path must not convert it again.
  static constexpr uint32_t kFlagNetworkOrder = 0x1;

  explicit ReferencedBuffer(BufferPool* owner = nullptr) : owner_(owner) {}

  // Replaces the payload with a copy of `length` bytes of `data` (null data with a
  // length sizes the payload for the caller to fill; null with 0 frees the storage)
  // and clears the flags. Returns the payload's storage.
  uint8_t* assign(const uint8_t* data, size_t length) {
    uint8_t* storage = payload_.assign(data, length);
    flags_ = 0;
    return storage;
  }

  // The message or datagram bytes.
  SmartBuffer<unsigned char>& payload() noexcept { return payload_; }
  const SmartBuffer<unsigned char>& payload() const noexcept { return payload_; }
  uint8_t* data() noexcept { return payload_.data(); }
  const uint8_t* data() const noexcept { return payload_.data(); }
  size_t length() const noexcept { return payload_.length(); }

  // Data travelling with the payload (a received datagram's source address).
  SmartBuffer<unsigned char>& auxiliary() noexcept { return auxiliary_; }
  const SmartBuffer<unsigned char>& auxiliary() const noexcept { return auxiliary_; }

  uint32_t flags() const noexcept { return flags_; }
  void setFlags(uint32_t flags) noexcept { flags_ = flags; }
  bool isNetworkOrder() const noexcept { return (flags_ & kFlagNetworkOrder) != 0; }

  BufferPool* owner() const noexcept { return owner_; }

  // What the buffer counts for while it sits in a pool.
  uint64_t accountedSize() const noexcept {
    return payload_.capacity() + auxiliary_.capacity() + sizeof(ReferencedBuffer);
  }

  // Back to the owning pool (or deleted when there is none).
  void onFinalRelease() override;

 private:
  BufferPool* const owner_;
  SmartBuffer<unsigned char> payload_;
  uint32_t flags_ = 0;
  SmartBuffer<unsigned char> auxiliary_;
};
