/*
 * Sends a released buffer back to its pool, or deletes it.
 */
#include "shared/ReferencedBuffer.h"

#include "shared/BufferPool.h"

void ReferencedBuffer::onFinalRelease() {
  if (owner_ != nullptr) {
    owner_->release(this);
  } else {
    delete this;
  }
}
