#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

// The intrusive reference count of every object shared between threads (links,
// pooled buffers, discovery and mDNS managers).
//
// The count is 0 after construction: the creator takes the first reference itself.
// Every holder that hands the object to another thread adds a reference for it, and
// the receiver releases it when done. The release that takes the count from 1 to 0
// calls onFinalRelease, which deletes the object unless a derived class returns it
// somewhere else (a pooled buffer goes back to its pool). Any thread may add or
// release references; a release without a matching reference is a caller error.
//
// Prefer RefPtr<T> below over calling addRef/release by hand.
class ReferenceCountedObject {
 public:
  ReferenceCountedObject() = default;
  ReferenceCountedObject(const ReferenceCountedObject&) = delete;
  ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;
  virtual ~ReferenceCountedObject() = default;

  // Returns the count before the increment.
  virtual int32_t addRef() { return count_.fetch_add(1, std::memory_order_seq_cst); }

  virtual void release() {
    if (count_.fetch_sub(1, std::memory_order_seq_cst) == 1) onFinalRelease();
  }

  // Called once, by the release that dropped the last reference.
  virtual void onFinalRelease() { delete this; }

  virtual int32_t referenceCount() const { return count_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<int32_t> count_{0};
};

// An owning handle to one reference of a ReferenceCountedObject (or anything with
// the same addRef/release members). Copying adds a reference, destruction and
// reset release it, moving transfers it without touching the count.
//
// A raw T* is a borrow. To turn one into an owner say which reference it is:
//   RefPtr<T>::ref(p)    adds a new reference for this handle;
//   RefPtr<T>::adopt(p)  takes over a reference the caller already holds
//                        (e.g. one handed over through a C callback argument).
// detach() gives the reference back as a raw pointer, the inverse of adopt.
// makeRef<T>(args...) creates an object and holds its first reference.
//
// A RefPtr itself is not synchronised: two threads may each hold their own copy,
// but one RefPtr variable must not be written by one thread while another reads it.
template <class T>
class RefPtr {
 public:
  using element_type = T;

  constexpr RefPtr() noexcept = default;
  constexpr RefPtr(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  static RefPtr ref(T* object) noexcept {
    if (object != nullptr) object->addRef();
    return RefPtr(object, Adopt{});
  }
  static RefPtr adopt(T* object) noexcept { return RefPtr(object, Adopt{}); }

  RefPtr(const RefPtr& other) noexcept : object_(other.object_) {
    if (object_ != nullptr) object_->addRef();
  }
  RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(const RefPtr<U>& other) noexcept : object_(other.get()) {  // NOLINT
    if (object_ != nullptr) object_->addRef();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(RefPtr<U>&& other) noexcept : object_(other.detach()) {}  // NOLINT

  ~RefPtr() {
    if (object_ != nullptr) object_->release();
  }

  RefPtr& operator=(const RefPtr& other) noexcept {
    RefPtr(other).swap(*this);
    return *this;
  }
  RefPtr& operator=(RefPtr&& other) noexcept {
    RefPtr(std::move(other)).swap(*this);
    return *this;
  }
  RefPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Releases the held reference (if any) and holds nothing.
  void reset() noexcept {
    T* old = std::exchange(object_, nullptr);
    if (old != nullptr) old->release();
  }

  // Gives up ownership without releasing: the caller now owns that reference.
  [[nodiscard]] T* detach() noexcept { return std::exchange(object_, nullptr); }

  void swap(RefPtr& other) noexcept { std::swap(object_, other.object_); }

  template <class U>
  bool operator==(const RefPtr<U>& other) const noexcept {
    return object_ == other.get();
  }
  bool operator==(std::nullptr_t) const noexcept { return object_ == nullptr; }
  bool operator==(const T* other) const noexcept { return object_ == other; }
  template <class U>
  bool operator<(const RefPtr<U>& other) const noexcept {
    return std::less<const void*>()(object_, other.get());
  }

 private:
  struct Adopt {};
  RefPtr(T* object, Adopt) noexcept : object_(object) {}

  T* object_ = nullptr;
};

template <class T, class... Args>
RefPtr<T> makeRef(Args&&... args) {
  return RefPtr<T>::ref(new T(std::forward<Args>(args)...));
}

template <class T>
void swap(RefPtr<T>& a, RefPtr<T>& b) noexcept {
  a.swap(b);
}

template <class T>
struct std::hash<RefPtr<T>> {
  size_t operator()(const RefPtr<T>& p) const noexcept { return std::hash<T*>()(p.get()); }
};
