/*
 * Disposes of pooled packets and handles a blob packet's bytes. The deleter sends a pooled packet
 * to releaseToPool, which hands it to its owner pool or deletes it; transform writes into a
 * separate scratch buffer, then copies the result back.
 */
#include "shared/PooledPacket.h"

#include "shared/Crypto/Transformer.h"

void PooledPacketDeleter::operator()(IPooledPacket* packet) const noexcept {
  if (packet == nullptr) return;
  if (auto* pooled = dynamic_cast<IPooledObject*>(packet)) {
    pooled->releaseToPool();
  } else {
    delete packet;
  }
}

void BlobPacket::assign(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) {
    bytes_.freeStorage();
    return;
  }
  bytes_.assign(data, length);
}

bool BlobPacket::transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) {
  // The transformer's output must not overlap its input.
  if (transformer == nullptr || scratch == nullptr || scratch == &bytes_) return false;
  scratch->reserve(bytes_.length() + Crypto::kTransformOverhead);
  const size_t produced = transformer->transform(bytes_.data(), bytes_.length(), 0, scratch->data());
  // A result of 0 bytes counts as failure, leaving bytes_ unchanged.
  if (produced == 0) return false;
  // Copying back leaves scratch free for the caller's next transform.
  assign(scratch->data(), produced);
  return true;
}

void BlobPacket::releaseToPool() {
  // With no owner pool set through setPool, the packet deletes itself.
  if (owner_ != nullptr) {
    owner_->release(this);
  } else {
    delete this;
  }
}
