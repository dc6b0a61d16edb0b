#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "shared/SmartBuffer.h"
#include "shared/ThreadsafeObjectPool.h"

namespace Crypto {
class Transformer;
}

// Read and replace access to a run of bytes.
class IBuffer {
 public:
  IBuffer() = default;
  IBuffer(const IBuffer&) = delete;
  IBuffer& operator=(const IBuffer&) = delete;
  virtual ~IBuffer() = default;

  virtual const uint8_t* data() const = 0;
  virtual size_t size() const = 0;
  // Replaces the bytes with a copy of `length` bytes of `data`.
  virtual void assign(const uint8_t* data, size_t length) = 0;
};

class IPooledPacket;

// Deleter for packets handed out by an IPooledPacket::IAllocator: a pooled packet
// goes back to its pool, anything else is deleted.
struct PooledPacketDeleter {
  void operator()(IPooledPacket* packet) const noexcept;
};
using PooledPacketPtr = std::unique_ptr<IPooledPacket, PooledPacketDeleter>;

// A packet taken from a pool that can be passed through a symmetric transformer
// (encrypted or decrypted in place).
class IPooledPacket : public IBuffer {
 public:
  // Kinds of packet an allocator is asked for.
  static constexpr int kKindBlob = 1;

  // Hands out pooled packets (the router does, to discovery and mDNS). Any thread.
  class IAllocator {
   public:
    virtual ~IAllocator() = default;
    // A packet of the given kind, or null for a kind it does not make or when its
    // pool refuses.
    virtual PooledPacketPtr allocatePacket(int kind) = 0;
  };

  // Runs the packet's bytes through `transformer` using `scratch` as the output
  // area; on success the packet holds the result. False (packet unchanged) when the
  // transformer is null or fails. Whether this encrypts or decrypts is the
  // transformer's direction.
  virtual bool transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) = 0;
};

// A pooled packet of plain bytes, from a ThreadsafeObjectPool<BlobPacket>. Used by
// one thread at a time; storage is kept across reuse.
class BlobPacket final : public IPooledPacket, public IPooledObject {
 public:
  BlobPacket() = default;

  const uint8_t* data() const override { return bytes_.data(); }
  size_t size() const override { return bytes_.length(); }
  // Null data or length 0 frees the storage.
  void assign(const uint8_t* data, size_t length) override;
  bool transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) override;

  // Nothing to reset: the next user assigns its bytes.
  void resetForReuse() override {}
  void setPool(IObjectPool* owner) override { owner_ = owner; }
  void releaseToPool() override;
  uint64_t pooledSize() const override { return bytes_.capacity() + sizeof(BlobPacket); }

  SmartBuffer<unsigned char>& bytes() noexcept { return bytes_; }

 private:
  IObjectPool* owner_ = nullptr;  // borrowed; outlives the packet
  SmartBuffer<unsigned char> bytes_;
};

using BlobPacketPool = ThreadsafeObjectPool<BlobPacket>;
