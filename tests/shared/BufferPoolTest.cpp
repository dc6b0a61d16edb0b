/*
 * Tests BufferPool, whose acquire hands out reference-counted ReferencedBuffer objects that go
 * back to the pool when their last reference is dropped. A released buffer is either kept for
 * reuse or deleted. The choice follows an object limit, or a byte budget when one is set, and
 * every step is counted in PoolStatistics, which getStatistics and statisticsText report. The
 * tests check reuse order, that reused buffers come back reset, the active-object limit, both
 * pooling limits, the text format, and that counters stay balanced when references are dropped on
 * other threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/BufferPool.h"

namespace {

// Sixteen known bytes, used as content so copies can be compared with memcmp.
const uint8_t kBytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(BufferPool, EmptyPoolMissesThenReusesTheSameBuffer) {
  BufferPool pool;
  RefPtr<ReferencedBuffer> a = pool.acquire(kBytes, sizeof(kBytes));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->referenceCount(), 1);
  EXPECT_EQ(a->owner(), &pool);
  EXPECT_EQ(0, std::memcmp(a->data(), kBytes, sizeof(kBytes)));
  // Kept raw, only to compare identity after the buffer has gone back to the pool.
  ReferencedBuffer* first = a.get();
  // Read before the release, since pooledBytes must then equal exactly this value.
  const uint64_t accounted = a->accountedSize();
  a.reset();

  PoolStatistics s = pool.getStatistics();
  EXPECT_EQ(s.cacheMisses, 1u);
  EXPECT_EQ(s.releases, 1u);
  EXPECT_EQ(s.pooledObjects, 1u);
  EXPECT_EQ(s.pooledBytes, accounted);
  EXPECT_EQ(s.activeObjects, 0u);

  // A shorter length reuses the pooled object and resets its length to 4.
  RefPtr<ReferencedBuffer> b = pool.acquire(kBytes, 4);
  EXPECT_EQ(b.get(), first);
  EXPECT_EQ(b->length(), 4u);
  s = pool.getStatistics();
  EXPECT_EQ(s.cacheHits, 1u);
  EXPECT_EQ(s.pooledObjects, 0u);
  EXPECT_EQ(s.pooledBytes, 0u);
  EXPECT_EQ(s.activeObjects, 1u);
  // One hit and one miss out of two allocations gives 50% each.
  EXPECT_FLOAT_EQ(s.hitPercentage, 50.0f);
  EXPECT_FLOAT_EQ(s.missPercentage, 50.0f);
}

TEST(BufferPool, ReusedBufferComesBackClean) {
  BufferPool pool;
  RefPtr<ReferencedBuffer> a = pool.acquire(kBytes, sizeof(kBytes));
  a->setFlags(ReferencedBuffer::kFlagNetworkOrder);
  a->auxiliary().append(kBytes, 8);
  a.reset();
  // Null data with a length still sets the length to 3; the earlier flags and auxiliary bytes must
  // be gone.
  RefPtr<ReferencedBuffer> b = pool.acquire(nullptr, 3);
  EXPECT_EQ(b->flags(), 0u);
  EXPECT_EQ(b->auxiliary().length(), 0u);
  EXPECT_EQ(b->length(), 3u);
}

TEST(BufferPool, ReuseIsLastInFirstOut) {
  BufferPool pool;
  RefPtr<ReferencedBuffer> a = pool.acquire(kBytes, 1);
  RefPtr<ReferencedBuffer> b = pool.acquire(kBytes, 1);
  ReferencedBuffer* rawA = a.get();
  ReferencedBuffer* rawB = b.get();
  // a is released first and b second, so b sits on top of the pool.
  a.reset();
  b.reset();
  // The temporary is released at the end of this statement and goes straight back on top.
  EXPECT_EQ(pool.acquire(kBytes, 1).get(), rawB);  // released back at once
  RefPtr<ReferencedBuffer> c = pool.acquire(kBytes, 1);
  RefPtr<ReferencedBuffer> d = pool.acquire(kBytes, 1);
  EXPECT_EQ(c.get(), rawB);
  // c gets B and d gets A: the last one pooled is the first one reused.
  EXPECT_EQ(d.get(), rawA);
}

TEST(BufferPool, ActiveLimitDeniesUntilARelease) {
  BufferPool pool;
  pool.setMaxActiveObjects(2);
  RefPtr<ReferencedBuffer> a = pool.acquire(kBytes, 4);
  RefPtr<ReferencedBuffer> b = pool.acquire(kBytes, 4);
  // The third live buffer exceeds the limit of 2, so acquire returns null.
  EXPECT_FALSE(pool.acquire(kBytes, 4));
  PoolStatistics s = pool.getStatistics();
  EXPECT_EQ(s.allocationDenials, 1u);
  EXPECT_EQ(s.allocations, 2u);  // a denied acquire is not an allocation
  // Denials are taken against allocations: 1 denial / 2 allocations = 50%.
  EXPECT_FLOAT_EQ(s.denialPercentage, 50.0f);
  a.reset();
  // Releasing a frees an active slot, so the next acquire succeeds.
  EXPECT_TRUE(pool.acquire(kBytes, 4));
}

TEST(BufferPool, ObjectLimitWithoutByteBudgetDeletesTheExtraBuffer) {
  BufferPool pool;
  pool.setMaxPooledObjects(1);
  RefPtr<ReferencedBuffer> a = pool.acquire(kBytes, 4);
  RefPtr<ReferencedBuffer> b = pool.acquire(kBytes, 4);
  a.reset();
  // The second release finds the pool full at one object, so that buffer is deleted; it still
  // counts as a release.
  b.reset();
  const PoolStatistics s = pool.getStatistics();
  EXPECT_EQ(s.pooledObjects, 1u);
  EXPECT_EQ(s.releases, 2u);
  // pooledCount must agree with the statistics.
  EXPECT_EQ(pool.pooledCount(), 1u);
}

TEST(BufferPool, ByteBudgetSmallerThanOneBufferKeepsNothing) {
  BufferPool pool;
  // Once a buffer's storage is counted it no longer fits this budget, so every release deletes its
  // buffer and every acquire misses.
  pool.setMaxPooledBytes(sizeof(ReferencedBuffer));  // no room for any storage
  for (int i = 0; i < 3; ++i) {
    RefPtr<ReferencedBuffer> a = pool.acquire(kBytes, sizeof(kBytes));
  }
  const PoolStatistics s = pool.getStatistics();
  EXPECT_EQ(s.pooledObjects, 0u);
  EXPECT_EQ(s.pooledBytes, 0u);
  EXPECT_EQ(s.releases, 3u);
  EXPECT_EQ(s.cacheMisses, 3u);
}

TEST(BufferPool, ByteBudgetReplacesTheObjectLimit) {
  BufferPool pool;
  pool.setMaxPooledObjects(1);
  // With a byte budget set, the object limit of 1 no longer applies, and all four buffers are
  // kept.
  pool.setMaxPooledBytes(1 << 20);
  std::vector<RefPtr<ReferencedBuffer>> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool.acquire(kBytes, sizeof(kBytes)));
  uint64_t total = 0;
  for (const auto& b : held) total += b->accountedSize();
  held.clear();
  const PoolStatistics s = pool.getStatistics();
  EXPECT_EQ(s.pooledObjects, 4u);
  EXPECT_EQ(s.pooledBytes, total);
}

TEST(BufferPool, ByteBudgetStopsAtTheBudget) {
  BufferPool pool;
  // A separate unlimited pool measures what one 16-byte buffer counts as, so this probe does not
  // touch the limited pool.
  RefPtr<ReferencedBuffer> probe = pool.acquire(kBytes, sizeof(kBytes));
  const uint64_t one = probe->accountedSize();
  probe.reset();
  BufferPool limited;
  // Room for 2.5 buffers: the first two releases fit and the third would exceed the budget, so 2
  // stay pooled, taking 2 × one bytes.
  limited.setMaxPooledBytes(2 * one + one / 2);
  std::vector<RefPtr<ReferencedBuffer>> held;
  for (int i = 0; i < 3; ++i) held.push_back(limited.acquire(kBytes, sizeof(kBytes)));
  held.clear();
  EXPECT_EQ(limited.getStatistics().pooledObjects, 2u);
  EXPECT_EQ(limited.getStatistics().pooledBytes, 2 * one);
}

TEST(BufferPool, StatisticsText) {
  BufferPool pool;
  EXPECT_EQ(pool.statisticsText(),
            "ALC:0, RLS:0, DEN:0 (0.00%), MPL:0, PLD:0, ACT:0, MAC:0, HIT:0 (0.00%), "
            "MIS:0 (0.00%), PB:0");
  pool.setMaxActiveObjects(2);
  pool.setMaxPooledObjects(5);
  // Zero-length buffers take part in the limits and counters like any other.
  RefPtr<ReferencedBuffer> a = pool.acquire(nullptr, 0);
  RefPtr<ReferencedBuffer> b = pool.acquire(nullptr, 0);
  EXPECT_FALSE(pool.acquire(nullptr, 0));
  a.reset();
  RefPtr<ReferencedBuffer> d = pool.acquire(nullptr, 0);
  // Trace: a and b miss (ALC 2), the third is denied, releasing a pools it, and d reuses it (HIT
  // 1, ALC 3). Denials 1/3, hits 1/3 and misses 2/3 of allocations give 33.33% and 66.67%; PB is 0
  // because nothing is pooled at the end.
  EXPECT_EQ(pool.statisticsText(),
            "ALC:3, RLS:1, DEN:1 (33.33%), MPL:5, PLD:0, ACT:2, MAC:2, HIT:1 (33.33%), "
            "MIS:2 (66.67%), PB:0");
}

// The last reference dropped on another thread must still bring the buffer home.
TEST(BufferPool, LastReleaseOnAnotherThreadReturnsTheBufferToItsPool) {
  BufferPool pool;
  RefPtr<ReferencedBuffer> buffer = pool.acquire(kBytes, sizeof(kBytes));
  // Kept raw only to check that the same object is handed out again at the end.
  ReferencedBuffer* raw = buffer.get();

  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  std::mutex mutex;
  std::condition_variable go;
  bool released = false;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread holds its own reference and drops it once the main thread has
    // dropped the original, so the final release happens on one of them.
    threads.emplace_back([copy = buffer, &started, &mutex, &go, &released]() mutable {
      // Lets the main thread know every worker is running before it drops its own reference.
      started.fetch_add(1);
      std::unique_lock<std::mutex> lock(mutex);
      go.wait(lock, [&] { return released; });
      lock.unlock();
      EXPECT_EQ(0, std::memcmp(copy->data(), kBytes, sizeof(kBytes)));
      copy.reset();
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  buffer.reset();
  // Four copies are still alive, so dropping the original must not release the buffer.
  EXPECT_EQ(pool.getStatistics().releases, 0u);  // the threads still hold it
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so no worker can check the predicate and then miss the notification.
    released = true;
  }
  go.notify_all();
  for (auto& t : threads) t.join();

  const PoolStatistics s = pool.getStatistics();
  // Four threads drop references, but the pool sees exactly one release, from whichever copy was
  // last.
  EXPECT_EQ(s.releases, 1u);
  EXPECT_EQ(s.pooledObjects, 1u);
  EXPECT_EQ(s.activeObjects, 0u);
  // The buffer came back into the pool and is reused.
  EXPECT_EQ(pool.acquire(nullptr, 1).get(), raw);
}

// Producers acquire and hand buffers to a consumer thread that releases them, with
// an active limit: the counters must balance and the limit must hold throughout.
TEST(BufferPool, CountersBalanceAcrossProducerAndConsumerThreads) {
  BufferPool pool;
  constexpr uint64_t kMaxActive = 16;
  pool.setMaxActiveObjects(kMaxActive);
  pool.setMaxPooledObjects(8);

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<RefPtr<ReferencedBuffer>> queue;
  // The consumer leaves once this reaches 0 and the queue is empty.
  std::atomic<int> producersLeft{4};
  // The highest active count any producer observed, raised with a compare-exchange loop.
  std::atomic<uint64_t> maxSeenActive{0};
  std::atomic<uint64_t> delivered{0};

  std::thread consumer([&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !queue.empty() || producersLeft.load() == 0; });
      // An empty queue after the wait means every producer has finished.
      if (queue.empty()) return;
      RefPtr<ReferencedBuffer> b = std::move(queue.front());
      queue.pop_front();
      // Unlocked before the release, so returning the buffer to the pool happens outside the queue
      // lock.
      lock.unlock();
      // Each producer wrote the low byte of the length first, which also shows the buffer was not
      // handed to two holders.
      EXPECT_EQ(b->data()[0], b->length() & 0xff);
      b.reset();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 3000; ++i) {
        // Lengths run from 1 to 300; for example i = 5 and p = 2 give (35 + 2) % 300 + 1 = 38.
        const size_t length = 1 + static_cast<size_t>((i * 7 + p) % 300);
        RefPtr<ReferencedBuffer> b = pool.acquire(nullptr, length);
        // A denied acquire is skipped. It is counted as a denial, not as an allocation.
        if (!b) continue;
        b->data()[0] = static_cast<uint8_t>(length & 0xff);
        // Read just after this producer's own acquire, while others acquire and release
        // concurrently; it must still never exceed the limit.
        const uint64_t active = pool.getStatistics().activeObjects;
        uint64_t seen = maxSeenActive.load();
        while (active > seen && !maxSeenActive.compare_exchange_weak(seen, active)) {
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          queue.push_back(std::move(b));
        }
        delivered.fetch_add(1);
        ready.notify_one();
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Decremented under the queue mutex, so the consumer cannot evaluate its predicate between
        // this change and the notification and then sleep forever.
        producersLeft.fetch_sub(1);
      }
      ready.notify_all();
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();

  const PoolStatistics s = pool.getStatistics();
  EXPECT_LE(maxSeenActive.load(), kMaxActive);
  // Every allocation reached the consumer, and allocations plus denials cover all 12000 attempts.
  EXPECT_EQ(s.allocations, delivered.load());
  EXPECT_EQ(s.allocations + s.allocationDenials, 4u * 3000u);
  // Each delivered buffer was released once, each allocation was either a hit or a miss, nothing
  // is still active, and the pool stayed within 8 objects.
  EXPECT_EQ(s.releases, s.allocations);
  EXPECT_EQ(s.cacheHits + s.cacheMisses, s.allocations);
  EXPECT_EQ(s.activeObjects, 0u);
  EXPECT_LE(s.pooledObjects, 8u);
  EXPECT_EQ(pool.pooledCount(), s.pooledObjects);
}

}  // namespace
