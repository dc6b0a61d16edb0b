/*
 * Lends each thread's lazily allocated buffer to one ReadChunk at a time; another made while it is
 * lent allocates its own.
 */
#include "net/ReadChunk.h"

namespace {

struct ThreadChunk {
  std::unique_ptr<uint8_t[]> bytes;
  bool lent = false;
};

thread_local ThreadChunk tChunk;

}  // namespace

ReadChunk::ReadChunk() {
  if (!tChunk.lent) {
    if (!tChunk.bytes) tChunk.bytes = std::make_unique<uint8_t[]>(kSize);
    tChunk.lent = true;
    borrowed_ = true;
    data_ = tChunk.bytes.get();
    return;
  }
  owned_ = std::make_unique<uint8_t[]>(kSize);
  data_ = owned_.get();
}

ReadChunk::~ReadChunk() {
  // Only the borrower clears the flag.
  if (borrowed_) tChunk.lent = false;
}
