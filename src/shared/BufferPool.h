#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "shared/IPoolBase.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"

// The pool of ReferencedBuffers that every message and datagram lives in. Released
// buffers keep their storage and are reused last in, first out (the most recently
// used, cache-warm buffer first), so the fan-out of stream data does not allocate
// per packet once the pool has settled.
//
// Any thread may acquire; the last release of a buffer (from any thread) returns it
// here. Limits and counters are those of IPoolBase; a buffer's accounted size is its
// payload capacity plus its auxiliary capacity plus the buffer object itself.
// The pool must outlive every buffer taken from it; its destructor deletes the
// buffers it keeps.
class BufferPool final : public IPoolBase {
 public:
  BufferPool() = default;
  ~BufferPool() override;

  // A buffer holding a copy of `length` bytes of `data` (or only sized when data is
  // null), its auxiliary data empty and its flags clear, with one reference owned by
  // the caller. Null when the active-object limit refuses it.
  RefPtr<ReferencedBuffer> acquire(const uint8_t* data, size_t length);

  // Number of buffers waiting for reuse.
  size_t pooledCount() const;

 private:
  friend class ReferencedBuffer;
  // Reached only through a buffer's last release: keeps the buffer or deletes it.
  void release(ReferencedBuffer* buffer);

  // Guarded by mutex_ (IPoolBase). The back is the most recently released.
  std::vector<std::unique_ptr<ReferencedBuffer>> free_;
};
