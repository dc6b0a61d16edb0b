// The built daemon under what wears on its links: a client that resets a link holding
// thousands of streams, and clients that take every descriptor it may open. Each test
// spawns zentraild on a free loopback port and always kills it in teardown; a failing
// test prints its output.
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "support/ThreadCpuTime.h"
#include "support/WaitUntil.h"
#include "testclient/Client.h"

namespace {

using namespace std::chrono_literals;

// Closing a link used to re-decide its fan-out mode by scanning the whole routing map once
// per stream it held: a client with thousands of streams that reset its link held the main
// queue for seconds, until the watchdog aborted the daemon and every client was gone.
TEST_F(DaemonProcessTest, ClientResettingALinkWithManyStreamsLeavesTheDaemonServing) {
  constexpr int kStreams = 20000;
  constexpr int kBatch = 500;
  // The closure's cost to "ztMainQ" in CPU time, which a busy machine hardly changes:
  // linear, it is under a second even under ThreadSanitizer; as it was, about 15 s
  // without a sanitizer.
  constexpr auto kClosureCpuLimit = 5s;
  nlohmann::json document = configuration();
  // The watchdog aborts on a hang as in service, but only after a hold that a slow
  // sanitizer build on a busy machine does not reach by far.
  document["watchdog"] = {{"abortOnHang", true}, {"hangDetectionMs", 5000}, {"intervalMs", 11000}};
  // Signing is not what this test is about, and it would make the registrations slow.
  document["disableMessageSigning"] = true;
  ASSERT_TRUE(startWith(document));
  ASSERT_TRUE(waitUntilRunning());
  const int baseline = openDescriptorCount(daemon_.pid());
  ASSERT_GT(baseline, 0);
  std::optional<std::chrono::milliseconds> cpuBefore;
  {
    TestClient::Client heavy;
    ASSERT_TRUE(connect(heavy)) << heavy.lastError();
    for (int first = 0; first < kStreams; first += kBatch) {
      for (int i = first; i < first + kBatch; ++i) {
        const TestClient::RegisterStreamRequest request =
            streamRequest("leaf", "many-" + std::to_string(i), static_cast<uint16_t>(i));
        ASSERT_NE(heavy.sendRegisterStream(request), 0u) << heavy.lastError();
      }
      for (int i = first; i < first + kBatch; ++i) {
        const auto answer = heavy.receiveOp(2, kAnswerLimit);
        ASSERT_TRUE(answer.has_value()) << "no answer for registration " << i << daemonEnd();
        const auto parsed = TestClient::RegisterStreamAnswer::fromMessage(*answer);
        ASSERT_TRUE(parsed && parsed->ok()) << answer->describe();
      }
    }
    cpuBefore = threadCpuTime(daemon_.pid(), "ztMainQ");
    ASSERT_TRUE(cpuBefore.has_value()) << "the daemon's \"ztMainQ\" thread cannot be read";
    // A reset, not an orderly close.
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(heavy.nativeHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    heavy.close();
  }

  // The closure has run to its end, where the link lets its socket go.
  ASSERT_TRUE(waitUntil([&] { return openDescriptorCount(daemon_.pid()) == baseline; }))
      << "descriptors: " << openDescriptorCount(daemon_.pid()) << ", at start " << baseline << daemonEnd();
  const std::optional<std::chrono::milliseconds> cpuAfter = threadCpuTime(daemon_.pid(), "ztMainQ");
  ASSERT_TRUE(cpuAfter.has_value()) << daemonEnd();
  EXPECT_LT(*cpuAfter - *cpuBefore, kClosureCpuLimit)
      << "the closure took " << (*cpuAfter - *cpuBefore).count() << " ms of CPU time on \"ztMainQ\"";
  // A new client is served.
  TestClient::Client next;
  ASSERT_TRUE(connect(next)) << next.lastError() << daemonEnd();
  const TestClient::RegisterStreamRequest request = streamRequest("leaf", "after-the-reset");
  const auto answer = next.registerStream(request, kAnswerLimit);
  ASSERT_TRUE(answer.has_value()) << "the daemon did not answer a new client" << daemonEnd();
  EXPECT_TRUE(answer->ok()) << answer->raw.dump();
  EXPECT_FALSE(daemon_.waitForExit(0ms).has_value()) << daemonEnd();
  EXPECT_EQ(daemon_.output().find("detected hang"), std::string::npos);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The daemon under a small limit of open files, with clients held open until it has
// none left: it pauses accepting (one warning per pause) instead of spinning on accept
// and flooding its log, admits a client again once others leave, and stops cleanly on
// SIGTERM while still exhausted.
TEST_F(DaemonProcessTest, DescriptorExhaustionPausesAcceptingAdmitsAgainAndStopsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime in the daemon needs descriptors of its own (its check that a
  // vtable is readable opens a pipe): with none left it reports objects as corrupt.
  GTEST_SKIP() << "not meaningful in a sanitizer build: the runtime needs descriptors of its own";
#endif
  constexpr uint64_t kOpenFiles = 64;
  daemon_.setOpenFilesLimit(kOpenFiles);
  ASSERT_TRUE(startWith(configuration()));
  ASSERT_TRUE(waitUntilRunning());
  // Raising the soft limit to the hard one leaves the test's limit as it is.
  EXPECT_NE(daemon_.output().find("I/main: open files limit: 64"), std::string::npos);

  TestClient::ConnectOptions options;
  options.port = port_;
  options.timeout = 1500ms;
  std::vector<std::unique_ptr<TestClient::Client>> held;
  const auto acceptFailures = [&] {
    const std::string log = daemon_.output();
    return occurrences(log, "cannot accept connections") + occurrences(log, "Error from accept() call");
  };
  // Clients until one does not get through while the daemon reports that it could not
  // accept (a handshake that was only slow on a busy machine does not count); bounded by
  // more than the limit allows.
  auto exhaust = [&] {
    for (uint64_t i = 0; i < kOpenFiles + 16; ++i) {
      auto client = std::make_unique<TestClient::Client>();
      const size_t failuresBefore = acceptFailures();
      if (client->connect(options)) {
        held.push_back(std::move(client));
      } else if (acceptFailures() > failuresBefore) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(exhaust()) << "every client got through";
  const size_t admitted = held.size();
  ASSERT_GT(admitted, 4u);

  // Accepting is paused and resumed about once a second, with one warning each time.
  EXPECT_TRUE(waitUntil([&] { return occurrences(daemon_.output(), "accepting paused for 1000 ms") >= 3; }))
      << daemonEnd();
  const std::string log = daemon_.output();
  EXPECT_LT(log.size(), 512u * 1024u) << "the log grew to " << log.size() << " bytes";
  EXPECT_LE(occurrences(log, "accepting paused"), 12u);
  EXPECT_EQ(occurrences(log, "Error from accept() call"), 0u);

  // Half the clients leave: a new client is admitted and served.
  held.resize(admitted / 2);
  TestClient::Client again;
  EXPECT_TRUE(waitUntil([&] { return again.connect(options); })) << again.lastError() << daemonEnd();
  const TestClient::RegisterStreamRequest request = streamRequest("leaf", "after-exhaustion", 1);
  const auto answer = again.registerStream(request, kAnswerLimit);
  EXPECT_TRUE(answer.has_value() && answer->ok()) << "the client admitted again was not served";

  // Exhausted once more, the daemon still stops in order.
  ASSERT_TRUE(exhaust()) << "every client got through";
  ASSERT_TRUE(daemon_.signal(SIGTERM));
  const auto status = daemon_.waitForExit(kStopLimit);
  EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
  EXPECT_EQ(daemon_.output().find("killing process due to hung shutdown"), std::string::npos);
}

}  // namespace
