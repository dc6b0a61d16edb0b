#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// A snapshot of a pool's limits and counters, for the status report.
struct PoolStatistics {
  uint64_t maxPooledBytes = 0;
  uint64_t maxPooledObjects = 0;
  uint64_t maxActiveObjects = 0;
  uint64_t allocations = 0;
  uint64_t releases = 0;
  uint64_t cacheHits = 0;
  uint64_t cacheMisses = 0;
  uint64_t allocationDenials = 0;
  uint64_t pooledObjects = 0;
  uint64_t pooledBytes = 0;
  uint64_t activeObjects = 0;
  // 100 x hits, misses or denials / allocations; 0 before the first allocation.
  float hitPercentage = 0;
  float missPercentage = 0;
  float denialPercentage = 0;
};

// The limits, counters and keep-or-drop rule shared by the buffer pool and the
// object pools.
//
// Limits (0 means none): objects kept for reuse, bytes they hold, and objects in
// use ("active" = allocations - releases). With a byte budget the number of kept
// objects is not limited; without one, maxPooledObjects applies.
//
// Every member takes mutex_, so any thread may acquire, release, set limits and read
// statistics. Derived pools guard their free lists with the same mutex_ and never
// allocate or delete an object while holding it.
class IPoolBase {
 public:
  IPoolBase() = default;
  IPoolBase(const IPoolBase&) = delete;
  IPoolBase& operator=(const IPoolBase&) = delete;
  virtual ~IPoolBase() = default;

  // "ALC:..., RLS:..., DEN:... (..%), MPL:..., PLD:..., ACT:..., MAC:..., HIT:... (..%),
  // MIS:... (..%), PB:..." (at most 255 characters).
  virtual std::string statisticsText() const;
  virtual void setMaxPooledBytes(uint64_t value);
  virtual void setMaxPooledObjects(uint64_t value);
  virtual void setMaxActiveObjects(uint64_t value);
  virtual PoolStatistics getStatistics() const;
  // Called from the router's housekeeping; the pools have nothing to do there.
  virtual void housekeeping() {}

 protected:
  // The rules below are called with mutex_ held.

  // False (and one more denial) when the active-object limit is reached; otherwise
  // counts one allocation.
  bool admitAllocationLocked();
  // An admitted allocation served from the free list by an object of `size` bytes.
  void countHitLocked(uint64_t size);
  // An admitted allocation that creates a new object.
  void countMissLocked() { ++cacheMisses_; }
  // Counts one release and decides whether an object of `size` bytes is kept; when
  // it is, the pooled counters include it.
  bool keepOnReleaseLocked(uint64_t size);
  // Counts one release of an object that is not kept whatever the limits.
  void countReleaseLocked() { ++releases_; }
  // Counts every pooled object as gone (after the free list was emptied).
  void clearPooledLocked() {
    pooledBytes_ = 0;
    pooledObjects_ = 0;
  }
  PoolStatistics statisticsLocked() const;

  mutable std::mutex mutex_;

 private:
  // All guarded by mutex_.
  uint64_t maxPooledObjects_ = 0;
  uint64_t maxPooledBytes_ = 0;
  uint64_t maxActiveObjects_ = 0;
  uint64_t allocations_ = 0;
  uint64_t releases_ = 0;
  uint64_t cacheHits_ = 0;
  uint64_t cacheMisses_ = 0;
  uint64_t allocationDenials_ = 0;
  uint64_t pooledBytes_ = 0;
  uint64_t pooledObjects_ = 0;
};
