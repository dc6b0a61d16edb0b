#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// An owned byte buffer. Appending grows the allocation to exactly the bytes in use
// (no growth factor), so a buffer filled once holds no slack. Keys travel in it, so
// the bytes are wiped before any allocation is released.
//
// One thread at a time; move-only because it owns its allocation.
class ByteArray {
 public:
  ByteArray() = default;
  ByteArray(const void* data, size_t length);
  ByteArray(ByteArray&& other) noexcept;
  ByteArray& operator=(ByteArray&& other) noexcept;
  ByteArray(const ByteArray&) = delete;
  ByteArray& operator=(const ByteArray&) = delete;
  ~ByteArray();

  // Appends length bytes (a null data pointer appends zero bytes of that length).
  void append(const void* data, size_t length);
  // Wipes and frees the allocation; size and capacity become 0.
  void clear();

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;  // bytes allocated
  size_t size_ = 0;      // bytes in use
};
