/*
 * Keeps bytes in one exactly sized allocation and wipes it with OPENSSL_cleanse on every path that
 * gives memory up: growth, clear, move assignment and destruction.
 */
#include "shared/Crypto/ByteArray.h"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

ByteArray::ByteArray(const void* data, size_t length) { append(data, length); }

ByteArray::ByteArray(ByteArray&& other) noexcept
    : data_(std::move(other.data_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept {
  if (this != &other) {
    // The buffer being replaced is wiped first, and the source is left empty.
    clear();
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ByteArray::~ByteArray() { clear(); }

void ByteArray::append(const void* data, size_t length) {
  if (length == 0) return;
  const size_t newSize = size_ + length;
  // With size 4 and capacity 4, appending 3 makes a 7-byte block, copies the 4 bytes, then wipes
  // and frees the old block.
  if (newSize > capacity_) {
    auto grown = std::make_unique<uint8_t[]>(newSize);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    if (data_) OPENSSL_cleanse(data_.get(), capacity_);
    data_ = std::move(grown);
    capacity_ = newSize;
  }
  if (data != nullptr) {
    std::memcpy(data_.get() + size_, data, length);
  } else {
    std::memset(data_.get() + size_, 0, length);
  }
  size_ = newSize;
}

void ByteArray::clear() {
  if (data_) OPENSSL_cleanse(data_.get(), capacity_);
  data_.reset();
  capacity_ = 0;
  size_ = 0;
}
