/*
 * Tests BlobPacket and BlobPacketPool. acquire reuses a packet released to the pool (a cache hit)
 * or allocates a new one (a miss). releaseToPool or resetting a PooledPtr hands the packet back,
 * where it is kept only within the limits on active objects, pooled objects and pooled bytes. A
 * packet counts as its storage capacity plus sizeof(BlobPacket). The tests also cover assign's
 * capacity rules, an allocator that hands out packets by kind, and in-place transform through
 * Crypto transformers, which must leave the packet unchanged when it fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "shared/Crypto/Transformer.h"
#include "shared/PooledPacket.h"
#include "shared/ThreadsafeObjectPool.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes contentOf(const BlobPacket& p) { return Bytes(p.data(), p.data() + p.size()); }

const uint8_t kKey[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                          0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
                          0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

TEST(PooledPacket, PoolMissesThenReusesTheSamePacket) {
  BlobPacketPool pool;
  BlobPacket* first = pool.acquire();
  ASSERT_NE(first, nullptr);
  const Bytes bytes(40, 0x5A);
  first->assign(bytes.data(), bytes.size());
  const uint64_t size = first->pooledSize();
  // A packet's cost is its storage capacity plus the object itself. The byte budget and the
  // pooledBytes statistic both use this figure.
  EXPECT_EQ(size, first->bytes().capacity() + sizeof(BlobPacket));
  first->releaseToPool();

  PoolStatistics s = pool.getStatistics();
  EXPECT_EQ(s.cacheMisses, 1u);
  EXPECT_EQ(s.pooledObjects, 1u);
  EXPECT_EQ(s.pooledBytes, size);
  EXPECT_EQ(s.activeObjects, 0u);

  BlobPacket* again = pool.acquire();
  // The one pooled packet comes back, and its bytes no longer count as pooled.
  EXPECT_EQ(again, first);
  s = pool.getStatistics();
  EXPECT_EQ(s.cacheHits, 1u);
  EXPECT_EQ(s.pooledBytes, 0u);
  again->releaseToPool();
}

TEST(PooledPacket, PoolLimits) {
  BlobPacketPool pool;
  pool.setMaxActiveObjects(2);
  pool.setMaxPooledObjects(1);
  PooledPtr<BlobPacket> a = pool.acquireOwned();
  PooledPtr<BlobPacket> b = pool.acquireOwned();
  // With two packets active and a limit of 2, a third acquire is refused and counted as a denial.
  EXPECT_FALSE(pool.acquireOwned());
  EXPECT_EQ(pool.getStatistics().allocationDenials, 1u);
  a.reset();
  b.reset();
  PoolStatistics s = pool.getStatistics();
  EXPECT_EQ(s.releases, 2u);
  // Only one released packet may be kept, so the second is deleted, although both count as
  // releases.
  EXPECT_EQ(s.pooledObjects, 1u);  // the second was deleted

  pool.purge();
  s = pool.getStatistics();
  EXPECT_EQ(s.pooledObjects, 0u);
  EXPECT_EQ(s.pooledBytes, 0u);
  EXPECT_TRUE(pool.acquireOwned());
  // The misses are a, b and the acquire after the purge. The refused acquire counts only as a
  // denial, not as a miss.
  EXPECT_EQ(pool.getStatistics().cacheMisses, 3u);
}

TEST(PooledPacket, ByteBudgetCountsThePacketStorage) {
  BlobPacketPool pool;
  pool.setMaxPooledBytes(sizeof(BlobPacket) + 64);
  PooledPtr<BlobPacket> small = pool.acquireOwned();
  PooledPtr<BlobPacket> large = pool.acquireOwned();
  const Bytes bytes(100, 1);
  small->assign(bytes.data(), 10);   // 11 bytes of storage: fits
  large->assign(bytes.data(), 100);  // 101: over the budget
  // Its 101 bytes of storage plus the object exceed the budget, so the packet is deleted rather
  // than pooled.
  large.reset();
  EXPECT_EQ(pool.getStatistics().pooledObjects, 0u);
  small.reset();
  EXPECT_EQ(pool.getStatistics().pooledObjects, 1u);
  // The pooled total is the object plus 11 bytes of storage for 10 bytes of content.
  EXPECT_EQ(pool.getStatistics().pooledBytes, sizeof(BlobPacket) + 11);
}

TEST(PooledPacket, PacketWithoutPoolIsDeletedOnRelease) {
  auto* packet = new BlobPacket();  // released below, not deleted by the test
  const Bytes bytes(8, 3);
  packet->assign(bytes.data(), bytes.size());
  packet->releaseToPool();  // the sanitizers catch a leak or a double free
}

TEST(PooledPacket, AssignRules) {
  BlobPacket packet;
  const Bytes bytes(20, 9);
  packet.assign(bytes.data(), 13);
  // 13 bytes of content take capacity 14, one byte more than the content.
  EXPECT_EQ(packet.bytes().capacity(), 14u);
  packet.assign(bytes.data(), 20);
  // Growing to 20 bytes gives capacity 51, more than the 21 that size + 1 would need. Shrinking to
  // 5 then keeps that capacity.
  EXPECT_EQ(packet.bytes().capacity(), 51u);
  EXPECT_EQ(contentOf(packet), bytes);
  packet.assign(bytes.data(), 5);
  EXPECT_EQ(packet.size(), 5u);
  EXPECT_EQ(packet.bytes().capacity(), 51u);
  packet.assign(bytes.data(), 0);
  // Assigning zero bytes frees the storage: data is null and capacity drops to 0.
  EXPECT_EQ(packet.data(), nullptr);
  EXPECT_EQ(packet.bytes().capacity(), 0u);
}

class TestAllocator : public IPooledPacket::IAllocator {
 public:
  PooledPacketPtr allocatePacket(int kind) override {
    // Only blob packets can be made; any other kind gets an empty handle.
    if (kind != IPooledPacket::kKindBlob) return nullptr;
    return PooledPacketPtr(pool.acquire());
  }
  BlobPacketPool pool;
};

TEST(PooledPacket, AllocatedPacketHandleReturnsThePacketToItsPool) {
  TestAllocator allocator;
  EXPECT_FALSE(allocator.allocatePacket(2));
  {
    PooledPacketPtr packet = allocator.allocatePacket(IPooledPacket::kKindBlob);
    ASSERT_TRUE(packet);
    const uint8_t bytes[] = {1, 2, 3};
    packet->assign(bytes, sizeof(bytes));
    EXPECT_EQ(packet->size(), 3u);
  }
  // The handle going out of scope put the packet back in the pool, so nothing is active any more.
  EXPECT_EQ(allocator.pool.getStatistics().pooledObjects, 1u);
  EXPECT_EQ(allocator.pool.getStatistics().activeObjects, 0u);
  allocator.pool.setMaxActiveObjects(1);
  PooledPacketPtr held = allocator.allocatePacket(IPooledPacket::kKindBlob);
  // held uses the single allowed active slot, so the pool refuses this one.
  EXPECT_FALSE(allocator.allocatePacket(IPooledPacket::kKindBlob));
}

TEST(PooledPacket, TransformWithoutTransformerFails) {
  BlobPacket packet;
  const Bytes bytes = {1, 2, 3, 4};
  packet.assign(bytes.data(), bytes.size());
  SmartBuffer<unsigned char> scratch;
  // With no transformer, transform fails and the content stays as it was.
  EXPECT_FALSE(packet.transform(nullptr, &scratch));
  EXPECT_EQ(contentOf(packet), bytes);
}

TEST(PooledPacket, FailedTransformLeavesThePacketUnchanged) {
  // Five bytes cannot be an AES message (IV and one block at least).
  auto decryptor = Crypto::newDecryptor(Crypto::ciAes256Cbc, kKey, 256);
  BlobPacket packet;
  const Bytes bytes = {1, 2, 3, 4, 5};
  packet.assign(bytes.data(), bytes.size());
  SmartBuffer<unsigned char> scratch;
  // The decryptor refuses this input, and the packet must keep its five original bytes.
  EXPECT_FALSE(packet.transform(decryptor.get(), &scratch));
  EXPECT_EQ(contentOf(packet), bytes);
}

TEST(PooledPacket, EncryptThenDecryptRestoresThePacket) {
  for (int32_t cipher : {Crypto::ciAes256Cbc, Crypto::ciChaCha20}) {
    SCOPED_TRACE(cipher);
    auto encryptor = Crypto::newEncryptor(cipher, kKey, 256);
    auto decryptor = Crypto::newDecryptor(cipher, kKey, 256);
    Bytes plain(300);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13);
    BlobPacket packet;
    packet.assign(plain.data(), plain.size());
    SmartBuffer<unsigned char> scratch;
    ASSERT_TRUE(packet.transform(encryptor.get(), &scratch));
    // 16 IV bytes, then 300 bytes padded to 304 for AES or left at 300 for ChaCha20.
    EXPECT_EQ(packet.size(), cipher == Crypto::ciAes256Cbc ? 16u + 304u : 16u + 300u);
    EXPECT_NE(contentOf(packet), plain);
    // The same scratch buffer is reused. Decrypting in place must give back exactly the 300
    // original bytes.
    ASSERT_TRUE(packet.transform(decryptor.get(), &scratch));
    EXPECT_EQ(contentOf(packet), plain);
  }
}

}  // namespace
