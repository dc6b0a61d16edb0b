/*
 * Tests of how Zentrail's entry points hand work to its main task queue. On a router that was
 * never started, the queue refuses every task: each entry point must then log one enqueue failure
 * naming itself and return the result the table expects, while stream data is dropped without a
 * log line and its buffer goes back to the pool. Started routers block the queue behind one task
 * to show that stream data is refused when the queue is full while a registration still queues.
 * They also expose per-kind task counters and category statistics. The last tests cover health
 * checks, buffer and packet allocation, regex search, domain numbering and admission, and domain
 * numbers repeating across restarts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "RouterTestSupport.h"
#include "net/ProtocolMessages.h"
#include "router/RouterTasks.h"
#include "router/Zentrail.h"
#include "support/CapturingLogger.h"

namespace {

// Each test gets a fresh PKI, a log capture and the default configuration built from that PKI. The
// member order matters because configuration_ reads pki_ while it is initialised.
class RouterTasksTest : public ::testing::Test {
 protected:
  TestPki pki_;
  // Holds what the router logs during the test, so lines can be counted or searched. Tests clear
  // it just before the call they check.
  CapturingLogger log_;
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
};

// An entry point called on a router whose main queue refuses it.
struct RefusedEntry {
  // The name in the expected log line, also printed with any failed expectation.
  const char* taskName;
  std::function<bool(Zentrail&)> call;  // the entry point's result (false for those without one)
  bool refusedResult = false;           // true where a lost task must leave the link up
};

TEST_F(RouterTasksTest, RefusedTaskLogsEnqueueFailureWithItsName) {
  // Makes a fresh empty message for each call, since a unique_ptr can be passed only once.
  auto message = [] { return std::make_unique<ProtocolUtils::InboundMessage>(); };
  // The message-carrying peer requests return true when refused, the rest false. Entry points that
  // return nothing are wrapped to give false.
  const RefusedEntry entries[] = {
      {"onRegisterStream",
       [](Zentrail& r) {
         return r.onRegisterStream(1, 2, "leaf", "dev", "node", "stream", 7, "", 0, "", 0, false, 0);
       }},
      {"onUnregisterStream", [](Zentrail& r) { return r.onUnregisterStream(1, 2, 3); }},
      {"onRoundtrip", [](Zentrail& r) { return r.onRoundtrip(1, 2, 3, 4); }},
      {"onRoundtripResponse", [](Zentrail& r) { return r.onRoundtripResponse(1, 2, 3); }},
      {"onPeerHello", [](Zentrail& r) { return r.onPeerHello(1, 2, "P", "n", "d", 0); }},
      {"onPeerHelloResponse", [](Zentrail& r) { return r.onPeerHelloResponse(1, 2, "P", "n", "d", 0); }},
      {"onOutboundPeerConnectionEstablished", [](Zentrail& r) { return r.onOutboundPeerConnectionEstablished(1); }},
      {"onPeerSubscriptionRequest", [&](Zentrail& r) { return r.onPeerSubscriptionRequest(1, message()); }, true},
      {"onPeerUnsubscriptionRequest", [&](Zentrail& r) { return r.onPeerUnsubscriptionRequest(1, message()); },
       true},
      {"onPeerBlockStreamsRequest", [&](Zentrail& r) { return r.onPeerBlockStreamsRequest(1, message()); }, true},
      {"onPeerUnblockStreamsRequest", [&](Zentrail& r) { return r.onPeerUnblockStreamsRequest(1, message()); },
       true},
      {"onPeerLoopDetectionCheck", [&](Zentrail& r) { return r.onPeerLoopDetectionCheck(1, message()); }, true},
      {"onConnectionClosed", [](Zentrail& r) { r.onConnectionClosed(1); return false; }},
      {"onInboundPeerConnectionLost", [](Zentrail& r) { r.onInboundPeerConnectionLost(1); return false; }},
      {"devTest", [](Zentrail& r) { r.devTest(1); return false; }},
      {"onAssetDiscovered", [](Zentrail& r) { r.onAssetDiscovered("id", "{}"); return false; }},
  };
  // never started: "ztMainQ" refuses every task (the streaming offer, posted only while
  // streaming runs, has its own case with the UDP streaming tests)
  Zentrail router(configuration_);
  for (const RefusedEntry& entry : entries) {
    // Clearing before each call makes the expected count of 1 belong to this entry alone.
    log_.clear();
    EXPECT_EQ(entry.call(router), entry.refusedResult) << entry.taskName;
    // The expected line is the F/ prefix, the fixed text, the task name and "()", for example
    // "F/Zentrail: TaskExecutor enqueue failure for onRoundtrip()".
    EXPECT_EQ(log_.count(std::string("F/Zentrail: TaskExecutor enqueue failure for ") + entry.taskName + "()"), 1u)
        << entry.taskName;
  }
}

TEST_F(RouterTasksTest, RefusedStreamDataIsDroppedSilentlyAndItsBufferReturned) {
  Zentrail router(configuration_);
  BufferPool& pool = router.primaryBufferPool();
  // Fixed stream message bytes, reused by the later tests.
  const uint8_t bytes[] = {0, 9, 0, 0, 0, 2, 0, 0, 0, 2, 0x12, 0x34};
  RefPtr<ReferencedBuffer> message = pool.acquire(bytes, sizeof(bytes));
  ASSERT_TRUE(message);
  // Zero pooled: the only buffer is out of the pool, held by message.
  EXPECT_EQ(pool.pooledCount(), 0u);
  log_.clear();
  // Returns true although the task is refused: stream data is dropped, not reported as a failure.
  EXPECT_TRUE(router.onForwardStreamMessage(IConnectionHost::kSourceLink, 1, std::move(message), false, false, 0));
  // Unlike the other refused entry points, nothing at all is logged.
  EXPECT_TRUE(log_.lines().empty());
  // The buffer came back: one pooled, none active.
  EXPECT_EQ(pool.pooledCount(), 1u);
  EXPECT_EQ(pool.getStatistics().activeObjects, 0u);
}

TEST_F(RouterTasksTest, FullNormalQueueDropsStreamDataButStillQueuesRegistration) {
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  TaskExecutor& queue = router.mainQueue();

  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  // This task keeps the queue from draining until release is set, so later submissions pile up.
  ASSERT_TRUE(queue.submit("block", [&] {
    blocked = true;
    waitUntil([&] { return release.load(); });
  }));
  // Filling starts only once the block is running, so the block is no longer waiting in the queue.
  ASSERT_TRUE(waitUntil([&] { return blocked.load(); }));
  int queued = 0;
  while (queued < 2000 && queue.submit("filler", [] {}, TaskExecutor::kRefuseWhenFull)) ++queued;
  // Fewer than 2000 fillers fit: with kRefuseWhenFull, submit returns false once the queue is
  // full, which ends the loop.
  ASSERT_LT(queued, 2000);

  BufferPool& pool = router.primaryBufferPool();
  const uint8_t bytes[] = {0, 9, 0, 0, 0, 2, 0, 0, 0, 2, 0x12, 0x34};
  log_.clear();
  EXPECT_TRUE(router.onForwardStreamMessage(IConnectionHost::kSourceLink, 1, pool.acquire(bytes, sizeof(bytes)), false,
                                            false, 0));
  EXPECT_EQ(pool.pooledCount(), 1u);  // dropped at once, its buffer back in the pool
  // Registration is still accepted on the full queue, and no enqueue failure is logged.
  EXPECT_TRUE(router.onRegisterStream(1, 2, "leaf", "dev", "node", "stream", 7, "", 0, "", 0, false, 0));
  EXPECT_EQ(log_.count("enqueue failure"), 0u);

  // The baseline is taken before release, so a rise afterwards shows that the queued registration
  // ran.
  const uint64_t eventsBefore = router.taskKindCount(Zentrail::tkLinkAndStreamEvents);
  release = true;
  // The registration task runs (for a connection that does not exist it answers nothing).
  EXPECT_TRUE(waitUntil(
      [&] { return router.taskKindCount(Zentrail::tkLinkAndStreamEvents) > eventsBefore; }));
  router.stop();
}

TEST_F(RouterTasksTest, TaskBodiesCountTheirKindAndCategory) {
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  const uint64_t eventsBefore = router.taskKindCount(Zentrail::tkLinkAndStreamEvents);
  BufferPool& pool = router.primaryBufferPool();
  const uint8_t bytes[] = {0, 9, 0, 0, 0, 2, 0, 0, 0, 2, 0x12, 0x34};
  // Three stream messages should give three tkStreamData tasks and a catStreamPackets count of 3.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(router.onForwardStreamMessage(IConnectionHost::kSourceLink, 1, pool.acquire(bytes, sizeof(bytes)),
                                              false, false, 0));
  }
  ASSERT_TRUE(router.onUnregisterStream(1, 2, 3));
  // Adds one tkLoopDetection task; the unregister above is the single link-and-stream event, hence
  // eventsBefore + 1.
  ASSERT_TRUE(router.onPeerLoopDetectionCheck(1, std::make_unique<ProtocolUtils::InboundMessage>()));
  EXPECT_TRUE(waitUntil([&] {
    return router.taskKindCount(Zentrail::tkStreamData) == 3 && router.taskKindCount(Zentrail::tkLoopDetection) == 1 &&
           router.taskKindCount(Zentrail::tkLinkAndStreamEvents) == eventsBefore + 1;
  }));
  TaskExecutor::CategoryStatistics packets;
  // getCategoryStatistics fills packets and returns true for this category.
  ASSERT_TRUE(router.mainQueue().getCategoryStatistics(Zentrail::catStreamPackets, &packets));
  EXPECT_EQ(packets.count, 3u);
  EXPECT_EQ(router.taskKindCount(8), 0u);
  // Each buffer goes back once its task has run, so the active count falls to zero.
  EXPECT_TRUE(waitUntil([&] { return pool.getStatistics().activeObjects == 0; }));
  router.stop();
}

TEST_F(RouterTasksTest, DiscoveryNotificationsOnlyLog) {
  Zentrail router(configuration_);
  ASSERT_TRUE(router.start());
  // Each notification is handled only by a log line, each at its own level letter: D, W, E and F.
  router.onAssetDiscovered("a1", "{\"x\":1}");
  router.onForwardTrelliswareQueryToActiveDiscoveryManager("tww", "vg");
  router.onGroupDiscovered("G1", "{}");
  router.onForwardKavrelQueryToActiveDiscoveryManager("body");
  EXPECT_TRUE(waitUntil([&] {
    return log_.contains("D/Zentrail: TODO: onAssetDiscovered a1=[{\"x\":1}]") &&
           log_.contains("W/Zentrail: TODO: onForwardTrelliswareQueryToActiveDiscoveryManager tww vg");
  }));
  EXPECT_TRUE(log_.contains("E/Zentrail: TODO: onGroupDiscovered"));
  EXPECT_TRUE(log_.contains("F/Zentrail: TODO: onForwardKavrelQueryToActiveDiscoveryManager"));
  router.stop();
}

TEST_F(RouterTasksTest, HealthChecksAndApiMessages) {
  Zentrail router(configuration_);
  // These calls run without start(); each onHealthCheck adds one to healthChecks.
  router.onHealthCheck();
  router.onHealthCheck();
  EXPECT_EQ(router.trafficCounters().healthChecks.load(), 2u);
  // An empty API message is accepted even on a router that was never started.
  EXPECT_TRUE(router.onApiMessage(1, std::make_unique<ProtocolUtils::InboundMessage>()));
  const uint8_t bytes[] = {1, 2, 3};
  // The returned buffer's length matches the three bytes given.
  RefPtr<ReferencedBuffer> copy = router.allocateInboundBuffer(0, bytes, sizeof(bytes));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->length(), 3u);
  EXPECT_TRUE(router.allocatePacket(IPooledPacket::kKindBlob));
  // Kind 99 yields no packet.
  EXPECT_FALSE(router.allocatePacket(99));
}

}  // namespace

namespace {

TEST(RouterFactsTest, RegexSearchAndDomains) {
  TestPki pki;
  auto configuration = RouterTest::defaultConfiguration(pki);
  configuration.domainName = "home.example";
  configuration.allowedDomains = {"friend.example"};
  configuration.blockedDomains = {"foe.example"};
  Zentrail router(configuration);
  // This is a search, not a full match: "router-[0-9]+" is found inside the subject, while the
  // anchored "^router" misses "CN=client,O=Acme".
  EXPECT_TRUE(router.regexContentSearch("CN=router-7,O=Acme", "router-[0-9]+"));
  EXPECT_FALSE(router.regexContentSearch("CN=client,O=Acme", "^router"));
  EXPECT_FALSE(router.regexContentSearch("anything", "("));  // does not compile: no match, no crash
  // The configured id "router-test" comes back upper-cased.
  EXPECT_EQ(router.getRouterId(), "ROUTER-TEST");

  ASSERT_TRUE(router.start());
  const uint64_t own = router.getOwnDomainId();
  EXPECT_NE(own, 0u);
  // Domain lookup ignores case: "HOME.example" gets the same id as the own domain.
  EXPECT_EQ(router.getDomainId("HOME.example"), own);
  // An empty name gets 0, the same value that means no own domain below.
  EXPECT_EQ(router.getDomainId(""), 0u);
  EXPECT_TRUE(router.isDomainAllowed("home.example"));
  // Allowed-list matching ignores case too.
  EXPECT_TRUE(router.isDomainAllowed("Friend.Example"));
  // With a domain of its own, the router refuses both blocked and unlisted domains, and the empty
  // name.
  EXPECT_FALSE(router.isDomainAllowed("foe.example"));
  EXPECT_FALSE(router.isDomainAllowed("stranger.example"));
  EXPECT_FALSE(router.isDomainAllowed(""));
  router.stop();

  // Without a domain of its own every domain may link.
  Zentrail open(RouterTest::defaultConfiguration(pki));
  ASSERT_TRUE(open.start());
  // With no domainName set, the own id is 0.
  EXPECT_EQ(open.getOwnDomainId(), 0u);
  EXPECT_TRUE(open.isDomainAllowed("foe.example"));
  open.stop();
}

// The domain map was emptied at start but its counter went on: a router started again
// numbered its own and its peers' domains differently each time.
TEST(RouterFactsTest, DomainNumbersStartAgainWithEveryStart) {
  TestPki pki;
  auto configuration = RouterTest::defaultConfiguration(pki);
  configuration.domainName = "home.example";
  configuration.allowedDomains = {"friend.example"};
  Zentrail router(configuration);
  ASSERT_TRUE(router.start());
  const uint64_t own = router.getOwnDomainId();
  const uint64_t friendly = router.getDomainId("friend.example");
  const uint64_t stranger = router.getDomainId("stranger.example");
  // The own domain is numbered first, as 1.
  EXPECT_EQ(own, 1u);
  router.stop();
  // Two further restarts must give each name the number it got after the first start.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(router.start());
    EXPECT_EQ(router.getOwnDomainId(), own) << round;
    EXPECT_EQ(router.getDomainId("friend.example"), friendly) << round;
    EXPECT_EQ(router.getDomainId("stranger.example"), stranger) << round;
    router.stop();
  }
}

}  // namespace
