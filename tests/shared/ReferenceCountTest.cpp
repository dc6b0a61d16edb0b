/*
 * Checks the intrusive count kept by ReferenceCountedObject and the RefPtr handle built on it.
 * addRef and release move the count, and the release that brings it to zero calls onFinalRelease,
 * which deletes the object unless a subclass overrides it. RefPtr::ref takes a new reference on a
 * raw pointer, adopt takes over one already held, and detach hands one out without releasing it.
 */
#include "shared/ReferenceCountedObject.h"

#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Counted : ReferenceCountedObject {
  explicit Counted(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }
  std::atomic<int>* destroyed_;
};

struct DerivedCounted : Counted {
  using Counted::Counted;
};

// Overrides the final release the way a pooled buffer returns itself to its pool.
struct Recycled : ReferenceCountedObject {
  int finalReleases = 0;
  void onFinalRelease() override { ++finalReleases; }
};

TEST(ReferenceCountedObject, CountStartsAtZeroAndTheLastReleaseFinalises) {
  Recycled object;
  EXPECT_EQ(object.referenceCount(), 0);
  // addRef returns the count before the increment: 0, then 1.
  EXPECT_EQ(object.addRef(), 0);
  EXPECT_EQ(object.addRef(), 1);
  // The object lives on the stack, so the override is what keeps the last release from deleting
  // it; this first release leaves a count of 1.
  object.release();
  EXPECT_EQ(object.finalReleases, 0);
  object.release();
  EXPECT_EQ(object.finalReleases, 1);
  EXPECT_EQ(object.referenceCount(), 0);
}

TEST(ReferenceCountedObject, DefaultFinalReleaseDeletes) {
  std::atomic<int> destroyed{0};
  // The object is allocated on the heap because the default final release deletes it.
  Counted* object = new Counted(&destroyed);
  object->addRef();
  object->release();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReferenceCountedObject, ReferencesChangedFromManyThreadsFinaliseExactlyOnce) {
  std::atomic<int> destroyed{0};
  RefPtr<Counted> shared = makeRef<Counted>(&destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread gets its own reference and copies it many times.
    threads.emplace_back([copy = shared]() mutable {
      for (int i = 0; i < 20000; ++i) {
        RefPtr<Counted> another = copy;
        RefPtr<Counted> moved = std::move(another);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread's captured copy goes when its callable is destroyed at the thread's end, so after
  // join only shared is left.
  EXPECT_EQ(shared->referenceCount(), 1);
  EXPECT_EQ(destroyed.load(), 0);
  shared.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(RefPtr, AdoptRefDetachAndConversions) {
  std::atomic<int> destroyed{0};
  auto* raw = new DerivedCounted(&destroyed);
  {
    RefPtr<DerivedCounted> first = RefPtr<DerivedCounted>::ref(raw);  // count 1
    EXPECT_EQ(raw->referenceCount(), 1);
    RefPtr<Counted> base = first;  // copy to a base handle adds a reference
    EXPECT_EQ(raw->referenceCount(), 2);
    EXPECT_TRUE(base == first);
    EXPECT_TRUE(base == raw);

    // Hand a reference through a C-style argument and take it back.
    void* cArgument = first.detach();
    EXPECT_FALSE(first);
    EXPECT_TRUE(first == nullptr);
    RefPtr<DerivedCounted> back = RefPtr<DerivedCounted>::adopt(static_cast<DerivedCounted*>(cArgument));
    // detach gave up the reference without releasing it, and adopt took it back without adding
    // one, so the count stays 2.
    EXPECT_EQ(raw->referenceCount(), 2);

    RefPtr<Counted> movedBase = std::move(back);
    EXPECT_EQ(raw->referenceCount(), 2);
    EXPECT_FALSE(back);

    std::unordered_set<RefPtr<Counted>> set{base, movedBase};
    EXPECT_EQ(set.size(), 1u);
    // Both handles point at one object, so the set keeps a single copy, which adds one reference
    // once the initializer list's temporaries are gone.
    EXPECT_EQ(raw->referenceCount(), 3);

    base = nullptr;
    EXPECT_EQ(raw->referenceCount(), 2);
    movedBase = movedBase;  // self-assignment keeps the reference
    EXPECT_EQ(raw->referenceCount(), 2);
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(RefPtr, NullHandlesAreHarmless) {
  RefPtr<Counted> empty;
  RefPtr<Counted> copy = empty;
  empty.reset();
  EXPECT_FALSE(copy);
  EXPECT_TRUE(RefPtr<Counted>::ref(nullptr) == nullptr);
}

}  // namespace
