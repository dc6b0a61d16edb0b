#include "shared/BufferPool.h"

#include <cassert>
#include <mutex>
#include <utility>

BufferPool::~BufferPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A buffer still in use would return to a pool that no longer exists.
  assert(statisticsLocked().activeObjects == 0);
  free_.clear();
  clearPooledLocked();
}

RefPtr<ReferencedBuffer> BufferPool::acquire(const uint8_t* data, size_t length) {
  std::unique_ptr<ReferencedBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!admitAllocationLocked()) return nullptr;
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
      countHitLocked(buffer->accountedSize());
    } else {
      // Counted before the mutex is let go, so a racing acquire sees this buffer
      // as active when it checks the limit.
      countMissLocked();
    }
  }
  if (!buffer) buffer = std::make_unique<ReferencedBuffer>(this);
  buffer->auxiliary().clear();
  buffer->assign(data, length);
  return RefPtr<ReferencedBuffer>::ref(buffer.release());
}

size_t BufferPool::pooledCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_.size();
}

void BufferPool::release(ReferencedBuffer* buffer) {
  if (buffer == nullptr) return;
  std::unique_ptr<ReferencedBuffer> owned(buffer);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keepOnReleaseLocked(owned->accountedSize())) {
      free_.push_back(std::move(owned));
      return;
    }
  }
  // Dropped: deleted here, outside the mutex.
}
