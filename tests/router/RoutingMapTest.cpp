/*
 * Tests RoutingMap's stream tokens. Allocation starts one past the seeded counter and goes from
 * 65535 to 1, never to 0. A known key gets its existing token back with isNew false, and tokens in
 * use are skipped. Once all kTokenSpace tokens are held, allocation answers no token until one is
 * released.
 */
#include <gtest/gtest.h>

#include "router/RoutingMap.h"

TEST(RoutingMapTest, FirstTokenFollowsTheSeedAndWrapsFrom65535To1) {
  RoutingMap map;
  map.seedTokenCounter(65534);
  bool isNew = false;
  EXPECT_EQ(map.allocateStreamToken("A", isNew), 65535);
  EXPECT_TRUE(isNew);
  isNew = false;
  EXPECT_EQ(map.allocateStreamToken("B", isNew), 1);  // never 0
  EXPECT_TRUE(isNew);

  RoutingMap zeroSeed;
  zeroSeed.seedTokenCounter(0);
  // Seed 0 gives 1, since 0 is never handed out.
  EXPECT_EQ(zeroSeed.allocateStreamToken("A", isNew), 1);
}

TEST(RoutingMapTest, KnownKeyKeepsItsTokenAndUsedTokensAreSkipped) {
  RoutingMap map;
  map.seedTokenCounter(9);
  bool isNew = false;
  ASSERT_EQ(map.allocateStreamToken("A", isNew), 10);
  isNew = false;
  EXPECT_EQ(map.allocateStreamToken("A", isNew), 10);
  EXPECT_FALSE(isNew);
  map.seedTokenCounter(9);
  // Reseeding to 9 points at 10, still held by A, so B skips to 11.
  EXPECT_EQ(map.allocateStreamToken("B", isNew), 11);
  EXPECT_EQ(map.streamKeyForToken(11), "B");
  map.releaseStreamToken(10);
  // Releasing token 10 removes A's key mapping as well, and the token then maps to the empty
  // string.
  EXPECT_FALSE(map.tokenForKey("A").has_value());
  EXPECT_EQ(map.streamKeyForToken(10), "");
}

TEST(RoutingMapTest, FullTokenSpaceAnswersNoTokenInsteadOfSearchingForEver) {
  RoutingMap map;
  map.seedTokenCounter(0);
  bool isNew = false;
  for (size_t i = 0; i < RoutingMap::kTokenSpace; ++i) {
    ASSERT_TRUE(map.allocateStreamToken("S" + std::to_string(i), isNew).has_value());
  }
  EXPECT_EQ(map.allocatedTokenCount(), RoutingMap::kTokenSpace);
  isNew = false;
  // With every token held, allocation returns empty and leaves isNew false.
  EXPECT_FALSE(map.allocateStreamToken("ONE-TOO-MANY", isNew).has_value());
  EXPECT_FALSE(isNew);
  // Existing keys still answer, and a freed token is found again.
  EXPECT_TRUE(map.allocateStreamToken("S5", isNew).has_value());
  map.releaseStreamToken(*map.tokenForKey("S5"));
  EXPECT_TRUE(map.allocateStreamToken("ONE-TOO-MANY", isNew).has_value());
}
