#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/IPoolBase.h"

class IObjectPool;

// An object that lives in an IObjectPool: in use from IObjectPool::acquire until
// releaseToPool, then kept for reuse or deleted by the pool.
class IPooledObject {
 public:
  IPooledObject() = default;
  IPooledObject(const IPooledObject&) = delete;
  IPooledObject& operator=(const IPooledObject&) = delete;
  virtual ~IPooledObject() = default;

  // Makes the object ready to be handed out again.
  virtual void resetForReuse() = 0;
  // The pool the object returns to (set by the pool that creates it).
  virtual void setPool(IObjectPool* owner) = 0;
  // Gives the object back to its pool, or deletes it when it has none. The caller's
  // pointer is invalid afterwards.
  virtual void releaseToPool() = 0;
  // The bytes the object counts for while pooled.
  virtual uint64_t pooledSize() const = 0;
};

// A pool of IPooledObjects with the limits and counters of IPoolBase.
class IObjectPool : public IPoolBase {
 public:
  // Deletes every pooled object.
  virtual void purge() = 0;
  // An object for the caller to use, or null when the active-object limit refuses.
  virtual IPooledObject* acquire() = 0;
  // Takes the object back (IPooledObject::releaseToPool calls this).
  virtual void release(IPooledObject* object) = 0;
};

// Deleter for handles to pooled objects: returns the object to its pool.
struct ReleaseToPool {
  void operator()(IPooledObject* object) const noexcept {
    if (object != nullptr) object->releaseToPool();
  }
};
template <class T>
using PooledPtr = std::unique_ptr<T, ReleaseToPool>;

// The thread-safe pool of one kind of pooled object (BlobPacket for the discovery
// and mDNS packets). Any thread may acquire and release; objects are created and
// deleted outside the pool mutex. Reuse is last in, first out. The pool must outlive
// every object taken from it.
template <class T>
class ThreadsafeObjectPool final : public IObjectPool {
  static_assert(std::is_base_of_v<IPooledObject, T>, "pooled objects derive from IPooledObject");

 public:
  ThreadsafeObjectPool() = default;
  ~ThreadsafeObjectPool() override {
    assert(getStatistics().activeObjects == 0);
    purge();
  }

  T* acquire() override {
    std::unique_ptr<T> object;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!admitAllocationLocked()) return nullptr;
      if (!free_.empty()) {
        object = std::move(free_.back());
        free_.pop_back();
        countHitLocked(object->pooledSize());
      } else {
        countMissLocked();
      }
    }
    if (!object) {
      object = std::make_unique<T>();
      object->setPool(this);
    }
    object->resetForReuse();
    return object.release();
  }

  // acquire() with the handle that gives the object back when it goes.
  PooledPtr<T> acquireOwned() { return PooledPtr<T>(acquire()); }

  void release(IPooledObject* object) override {
    if (object == nullptr) return;
    // Only objects this pool made are kept; anything else is deleted.
    T* typed = dynamic_cast<T*>(object);
    if (typed == nullptr) {
      std::unique_ptr<IPooledObject> foreign(object);
      std::lock_guard<std::mutex> lock(mutex_);
      countReleaseLocked();
      return;
    }
    std::unique_ptr<T> owned(typed);
    owned->resetForReuse();
    std::lock_guard<std::mutex> lock(mutex_);
    if (keepOnReleaseLocked(owned->pooledSize())) free_.push_back(std::move(owned));
    // A dropped object is deleted when `owned` goes, after the lock is released
    // (locals are destroyed in reverse order).
  }

  void purge() override {
    std::vector<std::unique_ptr<T>> doomed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      doomed.swap(free_);
      clearPooledLocked();
    }
  }

 private:
  // Guarded by mutex_ (IPoolBase). The back is the most recently released.
  std::vector<std::unique_ptr<T>> free_;
};
