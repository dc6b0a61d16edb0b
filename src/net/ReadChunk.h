#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The bytes one read callback takes from a link's transport before the deframer copies
// them out. Links spend most of their life idle, so instead of every link holding its
// own chunk, each i/o thread keeps one and lends it to the callback that runs; a read
// nested inside another on the same thread (none is known) gets a chunk of its own
// rather than the one in use.
//
// Threads: made, used and destroyed within one callback on one thread; the thread's
// chunk is allocated on its first read and freed when the thread ends.
class ReadChunk {
 public:
  static constexpr size_t kSize = 8192;

  ReadChunk();
  ~ReadChunk();
  ReadChunk(const ReadChunk&) = delete;
  ReadChunk& operator=(const ReadChunk&) = delete;

  uint8_t* data() { return data_; }
  static constexpr size_t size() { return kSize; }

 private:
  uint8_t* data_ = nullptr;
  bool borrowed_ = false;             // data_ is the thread's chunk, given back on destruction
  std::unique_ptr<uint8_t[]> owned_;  // a nested read's own chunk
};
