#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

// A growable array of trivially copyable elements (bytes in practice: deframing,
// datagrams, packets, pooled message buffers).
//
// Storage grows by 2.5 times the needed size once the buffer has storage, so a buffer
// that is reused for messages of similar size settles without reallocating;
// `inPlaceAppends` and `reallocations` count how appends and assigns were served.
//
// Not synchronised: one thread at a time (pooled buffers are handed between threads
// with a reference, never written concurrently). Owns its storage; movable, not
// copyable.
template <class T>
class SmartBuffer final {
  static_assert(std::is_trivially_copyable_v<T>, "SmartBuffer holds plain bytes");

 public:
  SmartBuffer() = default;
  SmartBuffer(const SmartBuffer&) = delete;
  SmartBuffer& operator=(const SmartBuffer&) = delete;
  SmartBuffer(SmartBuffer&& other) noexcept { swap(other); }
  SmartBuffer& operator=(SmartBuffer&& other) noexcept {
    SmartBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ~SmartBuffer() = default;

  // Null when there is no storage.
  T* data() noexcept { return storage_.get(); }
  const T* data() const noexcept { return storage_.get(); }
  // Elements in use.
  size_t length() const noexcept { return length_; }
  // Elements allocated.
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return length_ == 0; }
  uint64_t inPlaceAppends() const noexcept { return inPlaceAppends_; }
  uint64_t reallocations() const noexcept { return reallocations_; }

  // The capacity to allocate for `needed` elements: needed x 2.5 + 1 when the buffer
  // already has storage, needed + 1 when it has none (13 gives 33 or 14).
  size_t growCapacity(size_t needed) const {
    if (capacity_ == 0) return checkedPlusOne(needed);
    const double grown = static_cast<double>(needed) * 2.5 + 1.0;
    if (grown >= static_cast<double>(kMaxElements)) throw std::length_error("SmartBuffer too large");
    return static_cast<size_t>(grown);
  }

  // Appends `count` elements after the current ones. Special forms: null with a
  // count reserves that much (see reserve); null with 0 frees the storage; a
  // pointer with 0 does nothing. `source` may point into this buffer's own storage.
  void append(const T* source, size_t count) {
    if (source == nullptr) {
      if (count > 0) {
        reserve(count);
      } else {
        freeStorage();
      }
      return;
    }
    if (count == 0) return;
    if (count > kMaxElements - length_) throw std::length_error("SmartBuffer too large");
    const size_t total = length_ + count;
    if (capacity_ == 0) {
      // No storage yet, so the source cannot be our own.
      allocateEmpty(growCapacity(count));
      std::memcpy(storage_.get(), source, count * sizeof(T));
    } else if (capacity_ < total) {
      // Copy into the new storage before the old one goes: the source may be in it.
      const size_t grownCapacity = growCapacity(total);
      auto grown = allocate(grownCapacity);
      std::memcpy(grown.get(), storage_.get(), length_ * sizeof(T));
      std::memcpy(grown.get() + length_, source, count * sizeof(T));
      storage_ = std::move(grown);
      capacity_ = grownCapacity;
      ++reallocations_;
    } else {
      std::memmove(storage_.get() + length_, source, count * sizeof(T));
      ++inPlaceAppends_;
    }
    length_ = total;
  }

  // Ensures room for `n` elements. When there is less, the content is dropped and
  // n + 1 elements are allocated (length 0); otherwise nothing changes.
  void reserve(size_t n) {
    if (capacity_ >= n) return;
    allocateEmpty(checkedPlusOne(n));
  }

  // Replaces the content with `count` elements from `source` (which may lie in this
  // buffer's own storage) and returns the storage. Null with a count sizes the buffer
  // to `count` elements of undefined content for the caller to fill (reallocating
  // to count + 1 only when the capacity is short); null with 0 frees the storage; a
  // pointer with 0 leaves an empty buffer that keeps its storage.
  T* assign(const T* source, size_t count) {
    length_ = 0;
    if (source != nullptr && count > 0) {
      if (capacity_ < count) {
        const size_t freshCapacity = growCapacity(count);
        auto fresh = allocate(freshCapacity);
        std::memcpy(fresh.get(), source, count * sizeof(T));
        storage_ = std::move(fresh);
        capacity_ = freshCapacity;
        ++reallocations_;
      } else {
        std::memmove(storage_.get(), source, count * sizeof(T));
        ++inPlaceAppends_;
      }
      length_ = count;
    } else if (source == nullptr && count == 0) {
      freeStorage();
    } else if (source == nullptr) {
      if (capacity_ < count) allocateEmpty(checkedPlusOne(count));
      length_ = count;
    }
    return storage_.get();
  }

  // Empties the buffer and keeps its storage for reuse.
  void clear() noexcept { length_ = 0; }

  // Drops the storage: no data, capacity 0, length 0.
  void freeStorage() noexcept {
    storage_.reset();
    capacity_ = 0;
    length_ = 0;
  }

  // For callers that wrote into data() themselves; `n` must not exceed the capacity.
  void setLength(size_t n) {
    if (n > capacity_) throw std::out_of_range("SmartBuffer length beyond capacity");
    length_ = n;
  }

  void swap(SmartBuffer& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(capacity_, other.capacity_);
    std::swap(length_, other.length_);
    std::swap(inPlaceAppends_, other.inPlaceAppends_);
    std::swap(reallocations_, other.reallocations_);
  }

 private:
  static constexpr size_t kMaxElements = std::numeric_limits<size_t>::max() / (4 * sizeof(T));

  static size_t checkedPlusOne(size_t n) {
    if (n >= kMaxElements) throw std::length_error("SmartBuffer too large");
    return n + 1;
  }

  // Uninitialised: every caller writes what it later reads.
  static std::unique_ptr<T[]> allocate(size_t n) { return std::make_unique_for_overwrite<T[]>(n); }

  // Replaces the storage with `n` fresh elements and an empty content.
  void allocateEmpty(size_t n) {
    storage_.reset();
    capacity_ = 0;
    length_ = 0;
    storage_ = allocate(n);
    capacity_ = n;
    ++reallocations_;
  }

  std::unique_ptr<T[]> storage_;
  size_t capacity_ = 0;
  size_t length_ = 0;
  uint64_t inPlaceAppends_ = 0;
  uint64_t reallocations_ = 0;
};
