/*
 * Keeps a pool's shared counters and limits under one mutex and formats them. The *Locked helpers
 * expect the caller to hold mutex_. admitAllocationLocked weighs an allocation against the active
 * cap, countHitLocked moves one object out of the pooled set, and keepOnReleaseLocked decides
 * whether a released object stays pooled. The setters and getStatistics take the mutex themselves.
 * statisticsText formats one snapshot from getStatistics, so its figures agree with each other.
 */
#include "shared/IPoolBase.h"

#include <cstdio>

namespace {

float percentageOf(uint64_t part, uint64_t whole) {
  // A zero whole gives 0 instead of a division by zero; 3 of 12 gives 25.
  if (whole == 0) return 0.0f;
  return static_cast<float>(100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

std::string IPoolBase::statisticsText() const {
  const PoolStatistics s = getStatistics();
  char text[256];
  // snprintf cuts the text at 255 characters rather than overrunning the buffer.
  std::snprintf(text, sizeof(text),
                "ALC:%llu, RLS:%llu, DEN:%llu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu, "
                "HIT:%llu (%.2f%%), MIS:%llu (%.2f%%), PB:%llu",
                static_cast<unsigned long long>(s.allocations),
                static_cast<unsigned long long>(s.releases),
                static_cast<unsigned long long>(s.allocationDenials),
                static_cast<double>(s.denialPercentage), static_cast<size_t>(s.maxPooledObjects),
                static_cast<size_t>(s.pooledObjects), static_cast<size_t>(s.activeObjects),
                static_cast<size_t>(s.maxActiveObjects),
                static_cast<unsigned long long>(s.cacheHits), static_cast<double>(s.hitPercentage),
                static_cast<unsigned long long>(s.cacheMisses),
                static_cast<double>(s.missPercentage),
                static_cast<unsigned long long>(s.pooledBytes));
  return text;
}

void IPoolBase::setMaxPooledBytes(uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxPooledBytes_ = value;
}

void IPoolBase::setMaxPooledObjects(uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxPooledObjects_ = value;
}

void IPoolBase::setMaxActiveObjects(uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxActiveObjects_ = value;
}

PoolStatistics IPoolBase::getStatistics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statisticsLocked();
}

bool IPoolBase::admitAllocationLocked() {
  // A cap of 0 means no limit; with cap 4, 10 allocations and 6 releases, the next request is
  // refused and counted as a denial.
  if (maxActiveObjects_ != 0 && allocations_ - releases_ >= maxActiveObjects_) {
    ++allocationDenials_;
    return false;
  }
  ++allocations_;
  return true;
}

void IPoolBase::countHitLocked(uint64_t size) {
  ++cacheHits_;
  --pooledObjects_;
  pooledBytes_ -= size;
}

bool IPoolBase::keepOnReleaseLocked(uint64_t size) {
  ++releases_;
  // A byte cap, when set, decides alone and the object cap is ignored; with neither cap set, every
  // released object is kept.
  if (maxPooledBytes_ != 0) {
    if (pooledBytes_ + size > maxPooledBytes_) return false;
  } else if (maxPooledObjects_ != 0 && pooledObjects_ >= maxPooledObjects_) {
    return false;
  }
  ++pooledObjects_;
  pooledBytes_ += size;
  return true;
}

PoolStatistics IPoolBase::statisticsLocked() const {
  PoolStatistics s;
  s.maxPooledBytes = maxPooledBytes_;
  s.maxPooledObjects = maxPooledObjects_;
  s.maxActiveObjects = maxActiveObjects_;
  s.allocations = allocations_;
  s.releases = releases_;
  s.cacheHits = cacheHits_;
  s.cacheMisses = cacheMisses_;
  s.allocationDenials = allocationDenials_;
  s.pooledObjects = pooledObjects_;
  s.pooledBytes = pooledBytes_;
  s.activeObjects = allocations_ - releases_;
  // Percentages are taken over admitted allocations, so denials are outside the denominator: 3
  // denials against 12 allocations show 25.00%.
  s.hitPercentage = percentageOf(cacheHits_, allocations_);
  s.missPercentage = percentageOf(cacheMisses_, allocations_);
  s.denialPercentage = percentageOf(allocationDenials_, allocations_);
  return s;
}
