/*
 * Tests AsyncAddressResolver from start to finish. Each lookup is started with a host and an
 * ordered list of address families. It is then polled until its state leaves rsPending, and the
 * final state and the addresses poll filled are checked. waitForAnswer is the shared polling loop,
 * and textOf turns each result into the text form that Utils gives, so expectations can be written
 * as strings. Other tests cover how each result is laid out, the reference the lookup thread drops
 * when it is done, a caller that lets go early, and several threads polling one resolver.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/AsyncAddressResolver.h"
#include "shared/UtilsNet.h"
#include "support/WaitUntil.h"

namespace {

// Polls until the lookup is no longer pending or the limit passes.
int32_t waitForAnswer(const AsyncAddressResolver& resolver, std::vector<sockaddr_storage>& out,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  // Starts as pending, so a wait that runs out before any answer reports rsPending.
  int32_t state = AsyncAddressResolver::rsPending;
  // The assignment inside the predicate keeps the last state poll returned, which is the value
  // handed back even when the limit passes first.
  waitUntil([&] { return (state = resolver.poll(out)) != AsyncAddressResolver::rsPending; }, limit);
  return state;
}

std::string textOf(const sockaddr_storage& address) {
  return Utils::socketAddressToText(reinterpret_cast<const sockaddr*>(&address));
}

// One lookup: the host, the families in the order passed to start, the expected final state, and
// the text expected for the first address.
struct ResolveCase {
  const char* host;
  std::vector<int> families;
  int32_t state;
  const char* first;  // text of the first result when resolved
};

TEST(AsyncAddressResolver, LiteralsAndLocalhostOnLoopback) {
  // Only the "::1" case depends on this; every other case holds on a host without IPv6.
  const bool haveIpv6 = Utils::isFamilyAvailable(AF_INET6, nullptr);
  std::vector<ResolveCase> cases = {
      {"127.0.0.1", {AF_INET}, AsyncAddressResolver::rsResolved, "127.0.0.1:0"},
      {"127.0.0.1", {AF_INET6, AF_INET}, AsyncAddressResolver::rsResolved, "127.0.0.1:0"},
      {"127.0.0.1", {AF_INET6}, AsyncAddressResolver::rsFailed, nullptr},
      {"127.0.0.1", {}, AsyncAddressResolver::rsFailed, nullptr},
      {"::1", {AF_INET}, AsyncAddressResolver::rsFailed, nullptr},
      {"localhost", {AF_INET}, AsyncAddressResolver::rsResolved, "127.0.0.1:0"},
      {"localhost", {}, AsyncAddressResolver::rsFailed, nullptr},
      {"", {AF_INET, AF_INET6}, AsyncAddressResolver::rsFailed, nullptr},
  };
  // This text form writes an IPv6 address with a dot before the port, so "::1" with port 0 reads
  // "::1.0".
  if (haveIpv6) cases.push_back({"::1", {AF_INET, AF_INET6}, AsyncAddressResolver::rsResolved, "::1.0"});
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(std::string("'") + c.host + "' with " + std::to_string(c.families.size()) + " families");
    RefPtr<AsyncAddressResolver> resolver = AsyncAddressResolver::start(c.host, c.families);
    ASSERT_TRUE(resolver);
    std::vector<sockaddr_storage> results;
    ASSERT_EQ(waitForAnswer(*resolver, results), c.state);
    // A failed lookup must leave the output vector untouched and empty.
    if (c.state != AsyncAddressResolver::rsResolved) {
      EXPECT_TRUE(results.empty());
      continue;
    }
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(textOf(results.front()), c.first);
  }
}

TEST(AsyncAddressResolver, ResultsAreZeroedAreasOrderedByFamily) {
  // Whatever localhost maps to on this machine, IPv6 answers come first when asked so.
  RefPtr<AsyncAddressResolver> resolver = AsyncAddressResolver::start("localhost", {AF_INET6, AF_INET});
  std::vector<sockaddr_storage> results;
  ASSERT_EQ(waitForAnswer(*resolver, results), AsyncAddressResolver::rsResolved);
  // Once an IPv4 answer is seen, any later IPv6 answer breaks the AF_INET6-first order that was
  // asked for.
  bool seenIpv4 = false;
  for (const sockaddr_storage& address : results) {
    ASSERT_TRUE(address.ss_family == AF_INET || address.ss_family == AF_INET6);
    if (address.ss_family == AF_INET) seenIpv4 = true;
    EXPECT_FALSE(seenIpv4 && address.ss_family == AF_INET6) << "IPv6 after IPv4";
    // Every byte past the family's own structure must be zero up to sizeof(sockaddr_storage), so
    // results compare bytewise.
    const size_t used = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    for (size_t i = used; i < sizeof(address); i++) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  }
}

TEST(AsyncAddressResolver, NullHostHasFailedAtOnce) {
  RefPtr<AsyncAddressResolver> resolver = AsyncAddressResolver::start(nullptr, {AF_INET});
  ASSERT_TRUE(resolver);
  std::vector<sockaddr_storage> results;
  // No wait here: the failed state must already be set when start returns.
  EXPECT_EQ(resolver->poll(results), AsyncAddressResolver::rsFailed);
}

TEST(AsyncAddressResolver, ReservedInvalidNameNeverResolves) {
  // Without DNS the lookup fails at once; with an unreachable server it may still be
  // pending at the deadline. Either way it must never resolve.
  RefPtr<AsyncAddressResolver> resolver =
      AsyncAddressResolver::start("zentrail-resolver-test.invalid", {AF_INET, AF_INET6});
  std::vector<sockaddr_storage> results;
  // Below the default limit; reaching it while still pending counts as a pass.
  const int32_t state = waitForAnswer(*resolver, results, std::chrono::milliseconds(15000));
  EXPECT_NE(state, AsyncAddressResolver::rsResolved);
  EXPECT_TRUE(results.empty());
}

TEST(AsyncAddressResolver, ThreadReleasesItsReferenceWhenDone) {
  RefPtr<AsyncAddressResolver> resolver = AsyncAddressResolver::start("127.0.0.1", {AF_INET});
  std::vector<sockaddr_storage> results;
  ASSERT_EQ(waitForAnswer(*resolver, results), AsyncAddressResolver::rsResolved);
  // The state is set just before the thread lets go; wait (bounded) for the count.
  int32_t before = 0;
  // Each probe adds a reference and removes it again, so the count ends where it started. The wait
  // ends when the probed value is 1, which the test reads as the caller's reference alone.
  waitUntil([&] {
    before = resolver->addRef();
    resolver->release();
    return before == 1;
  });
  // If the wait timed out, this reports the last count seen.
  EXPECT_EQ(before, 1);
}

TEST(AsyncAddressResolver, CallerMayGiveUpWhileTheLookupRuns) {
  // Dropping the caller's reference at once leaves the thread's; the sanitizer build
  // reports any use after free or leak.
  for (int i = 0; i < 20; i++) {
    RefPtr<AsyncAddressResolver> resolver = AsyncAddressResolver::start("localhost", {AF_INET, AF_INET6});
    // Dropped right after start, so the lookup thread may hold the only reference when it
    // finishes.
    resolver.reset();
  }
  // One more that is watched to its end through a second holder.
  RefPtr<AsyncAddressResolver> first = AsyncAddressResolver::start("localhost", {AF_INET});
  RefPtr<AsyncAddressResolver> second = first;
  // The resolver stays alive through second; the result must still arrive.
  first.reset();
  std::vector<sockaddr_storage> results;
  EXPECT_EQ(waitForAnswer(*second, results), AsyncAddressResolver::rsResolved);
}

TEST(AsyncAddressResolver, ManyPollersSeeTheSameAnswer) {
  RefPtr<AsyncAddressResolver> resolver = AsyncAddressResolver::start("localhost", {AF_INET});
  std::atomic<int> resolved{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; i++) {
    // Each poller captures its own RefPtr copy, so the resolver lives until the last thread ends.
    pollers.emplace_back([holder = resolver, &resolved] {
      std::vector<sockaddr_storage> results;
      if (waitForAnswer(*holder, results) == AsyncAddressResolver::rsResolved && !results.empty() &&
          textOf(results.front()) == "127.0.0.1:0") {
        resolved++;
      }
    });
  }
  for (std::thread& t : pollers) t.join();
  EXPECT_EQ(resolved.load(), 4);
}

}  // namespace
