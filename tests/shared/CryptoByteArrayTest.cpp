/*
 * Tests for ByteArray: an empty array has null data, and each append grows capacity to exactly the
 * new size, with appended null source bytes read as zeros. Moving leaves the source with zero
 * size, zero capacity and null data, and clear releases the capacity as well.
 */
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "shared/Crypto/ByteArray.h"

namespace {

TEST(CryptoByteArray, GrowsToExactlyTheBytesInUse) {
  ByteArray bytes;
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(bytes.data(), nullptr);
  bytes.append("abc", 3);
  EXPECT_EQ(bytes.capacity(), 3u);
  bytes.append("defgh", 5);
  EXPECT_EQ(bytes.size(), 8u);
  EXPECT_EQ(bytes.capacity(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "abcdefgh");
  bytes.append(nullptr, 2);  // reserved room reads as zeros
  EXPECT_EQ(bytes.data()[8], 0);
  EXPECT_EQ(bytes.data()[9], 0);
  EXPECT_EQ(bytes.capacity(), 10u);
  // A zero-length append leaves the capacity unchanged.
  bytes.append("x", 0);
  EXPECT_EQ(bytes.capacity(), 10u);
}

TEST(CryptoByteArray, MoveLeavesTheSourceEmpty) {
  ByteArray source("key", 3);
  ByteArray target(std::move(source));
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.capacity(), 0u);
  EXPECT_EQ(source.data(), nullptr);
  ASSERT_EQ(target.size(), 3u);
  ByteArray other("zz", 2);
  other = std::move(target);
  EXPECT_EQ(std::memcmp(other.data(), "key", 3), 0);
  EXPECT_EQ(target.size(), 0u);
  other.clear();
  EXPECT_EQ(other.size(), 0u);
  EXPECT_EQ(other.capacity(), 0u);
}

}  // namespace
