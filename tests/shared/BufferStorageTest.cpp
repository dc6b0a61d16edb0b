#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "shared/ReferencedBuffer.h"
#include "shared/SmartBuffer.h"

namespace {

std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<uint8_t> contentOf(const SmartBuffer<unsigned char>& b) {
  return std::vector<uint8_t>(b.data(), b.data() + b.length());
}

TEST(BufferStorage, GrowCapacityDependsOnExistingStorage) {
  SmartBuffer<unsigned char> empty;
  EXPECT_EQ(empty.growCapacity(13), 14u);
  SmartBuffer<unsigned char> withStorage;
  withStorage.reserve(1);
  EXPECT_EQ(withStorage.growCapacity(13), 33u);  // 13 x 2.5 + 1 = 33.5, truncated
}

TEST(BufferStorage, AppendBeyondCapacityGrowsByTwoAndAHalf) {
  SmartBuffer<unsigned char> b;
  b.reserve(9);  // capacity 10
  ASSERT_EQ(b.capacity(), 10u);
  const auto first = counting(8);
  b.append(first.data(), first.size());
  EXPECT_EQ(b.capacity(), 10u);
  EXPECT_EQ(b.inPlaceAppends(), 1u);
  const auto second = counting(5, 100);
  b.append(second.data(), second.size());
  EXPECT_EQ(b.capacity(), 33u);
  EXPECT_EQ(b.length(), 13u);
  EXPECT_EQ(b.reallocations(), 2u);  // the reserve and the growth
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(contentOf(b), expected);
}

TEST(BufferStorage, FirstAppendAllocatesOneMore) {
  SmartBuffer<unsigned char> b;
  const auto bytes = counting(13);
  b.append(bytes.data(), bytes.size());
  EXPECT_EQ(b.capacity(), 14u);
  EXPECT_EQ(b.reallocations(), 1u);
  EXPECT_EQ(contentOf(b), bytes);
}

TEST(BufferStorage, AppendSpecialForms) {
  SmartBuffer<unsigned char> b;
  const auto bytes = counting(4);
  b.append(bytes.data(), bytes.size());

  b.append(bytes.data(), 0);  // nothing
  EXPECT_EQ(contentOf(b), bytes);

  b.append(nullptr, 100);  // reserve: too small, so the content goes
  EXPECT_EQ(b.length(), 0u);
  EXPECT_EQ(b.capacity(), 101u);

  b.append(nullptr, 0);  // frees
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.length(), 0u);
}

TEST(BufferStorage, ReserveKeepsEnoughStorageAndDropsContentWhenGrowing) {
  SmartBuffer<unsigned char> b;
  const auto bytes = counting(20);
  b.append(bytes.data(), bytes.size());  // capacity 21
  b.reserve(21);
  EXPECT_EQ(contentOf(b), bytes);
  b.reserve(50);
  EXPECT_EQ(b.capacity(), 51u);
  EXPECT_EQ(b.length(), 0u);
}

// Appending a buffer's own bytes when that forces a reallocation used to read from
// the storage it had just freed.
TEST(BufferStorage, AppendFromOwnStorageCopiesBeforeFreeing) {
  SmartBuffer<unsigned char> b;
  const auto bytes = counting(16);
  b.append(bytes.data(), bytes.size());  // capacity 17: the next append must grow
  ASSERT_LT(b.capacity(), 32u);
  b.append(b.data(), b.length());
  std::vector<uint8_t> expected = bytes;
  expected.insert(expected.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(contentOf(b), expected);

  // And in place: the tail of the content appended again.
  SmartBuffer<unsigned char> roomy;
  roomy.reserve(100);
  roomy.append(bytes.data(), bytes.size());
  roomy.append(roomy.data() + 8, 8);
  std::vector<uint8_t> roomyExpected = bytes;
  roomyExpected.insert(roomyExpected.end(), bytes.begin() + 8, bytes.end());
  EXPECT_EQ(contentOf(roomy), roomyExpected);
}

TEST(BufferStorage, AssignFromOwnStorageKeepsTheBytes) {
  SmartBuffer<unsigned char> b;
  const auto bytes = counting(10);
  b.append(bytes.data(), bytes.size());
  b.assign(b.data() + 4, 6);  // overlapping move to the front
  EXPECT_EQ(contentOf(b), std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));
}

TEST(BufferStorage, ReferencedBufferAssignRules) {
  ReferencedBuffer buffer;
  // Null data with a length on a new buffer: length + 1 allocated, length reported.
  uint8_t* storage = buffer.assign(nullptr, 100);
  EXPECT_NE(storage, nullptr);
  EXPECT_EQ(buffer.payload().capacity(), 101u);
  EXPECT_EQ(buffer.length(), 100u);
  EXPECT_EQ(buffer.payload().reallocations(), 1u);

  // Fits: reused in place.
  const auto small = counting(50);
  storage = buffer.assign(small.data(), small.size());
  EXPECT_EQ(storage, buffer.data());
  EXPECT_EQ(buffer.payload().capacity(), 101u);
  EXPECT_EQ(buffer.payload().inPlaceAppends(), 1u);
  EXPECT_EQ(contentOf(buffer.payload()), small);

  // Too small: 2.5 x length + 1.
  const auto large = counting(200);
  buffer.assign(large.data(), large.size());
  EXPECT_EQ(buffer.payload().capacity(), 501u);
  EXPECT_EQ(buffer.payload().reallocations(), 2u);
  EXPECT_EQ(contentOf(buffer.payload()), large);

  // Null with a length that fits keeps the storage.
  buffer.assign(nullptr, 300);
  EXPECT_EQ(buffer.payload().capacity(), 501u);
  EXPECT_EQ(buffer.length(), 300u);

  // Data with length 0 empties; null with 0 frees.
  buffer.assign(large.data(), 0);
  EXPECT_EQ(buffer.length(), 0u);
  EXPECT_EQ(buffer.payload().capacity(), 501u);
  EXPECT_EQ(buffer.assign(nullptr, 0), nullptr);
  EXPECT_EQ(buffer.payload().capacity(), 0u);

  // A first assign with data allocates length + 1.
  ReferencedBuffer fresh;
  fresh.assign(small.data(), small.size());
  EXPECT_EQ(fresh.payload().capacity(), 51u);
}

TEST(BufferStorage, ReferencedBufferAssignClearsFlags) {
  ReferencedBuffer buffer;
  buffer.setFlags(ReferencedBuffer::kFlagNetworkOrder);
  ASSERT_TRUE(buffer.isNetworkOrder());
  const auto bytes = counting(12);
  buffer.assign(bytes.data(), bytes.size());
  EXPECT_EQ(buffer.flags(), 0u);
  EXPECT_FALSE(buffer.isNetworkOrder());
}

TEST(BufferStorage, BufferWithoutPoolIsDeletedOnLastRelease) {
  // Leak and double-free checks under the sanitizers cover the deletion itself.
  auto buffer = makeRef<ReferencedBuffer>();
  auto second = buffer;
  EXPECT_EQ(buffer->referenceCount(), 2);
  second.reset();
  EXPECT_EQ(buffer->referenceCount(), 1);
}

}  // namespace
