// The health-check port on real loopback sockets: probes are counted and closed or held
// as the mode says, held probes are watched and closed when the prober goes, stop closes
// what is held, a full hold list closes new probes at once, and a port in use is retried
// until it frees.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/ExternalHealthCheckResponder.h"
#include "support/CapturingLogger.h"
#include "support/FreePorts.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// How long a probe waits for a close that must come; it ends as soon as the close does.
constexpr std::chrono::milliseconds kCloseLimit = 20000ms;

class CountingNotifications : public IExternalHealthCheckNotifications {
 public:
  void onHealthCheck() override { count.fetch_add(1); }
  std::atomic<int> count{0};
};

// One TCP connection to 127.0.0.1:port; closed on destruction.
class Probe {
 public:
  explicit Probe(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Probe() { closeNow(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  // True when the far end closed the connection within `limit` (a read gives 0 or an
  // error). Bytes are never expected: the responder sends nothing.
  bool seesClose(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte = 0;
    return recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }
  void closeNow() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ExternalHealthCheckResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeLoopbackPort();
    ASSERT_NE(port_, 0);
  }

  std::unique_ptr<ExternalHealthCheckResponder> startResponder(bool immediateClose) {
    auto responder = std::make_unique<ExternalHealthCheckResponder>(port_, immediateClose, notifications_);
    EXPECT_TRUE(responder->start());
    EXPECT_TRUE(waitUntil([&] { return responder->isListening(); })) << "port " << port_ << " never bound";
    return responder;
  }

  CapturingLogger log_;
  CountingNotifications notifications_;
  uint16_t port_ = 0;
};

struct ModeCase {
  const char* name;
  bool immediateClose;
  bool closedByResponder;  // the probe sees its connection closed without closing it itself
  size_t heldAfterProbe;
};

TEST_F(ExternalHealthCheckResponderTest, ProbeIsCountedAndClosedOrHeldByMode) {
  const ModeCase cases[] = {
      {"immediate close", true, true, 0},
      {"holding", false, false, 1},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    notifications_.count = 0;
    auto responder = startResponder(c.immediateClose);
    Probe probe(port_);
    ASSERT_TRUE(probe.connected());
    EXPECT_TRUE(waitUntil([&] { return notifications_.count.load() == 1; }));
    EXPECT_EQ(responder->acceptedCount(), 1u);
    if (c.closedByResponder) {
      EXPECT_TRUE(probe.seesClose(kCloseLimit));
    } else {
      // Bytes the prober sends are read and discarded; its connection stays open.
      EXPECT_TRUE(probe.send("GET / HTTP/1.0\r\n\r\n"));
      EXPECT_TRUE(waitUntil([&] { return responder->heldCount() == c.heldAfterProbe; }));
      // The reader goes through held connections in the order they came: once it has
      // let go of a later one that closed, it has read the bytes sent before.
      {
        Probe later(port_);
        ASSERT_TRUE(later.connected());
        EXPECT_TRUE(waitUntil([&] { return responder->heldCount() == c.heldAfterProbe + 1 || probe.seesClose(0ms); }));
        later.closeNow();
        EXPECT_TRUE(waitUntil([&] { return responder->heldCount() <= c.heldAfterProbe; }));
      }
      EXPECT_FALSE(probe.seesClose(200ms));
      EXPECT_EQ(responder->heldCount(), c.heldAfterProbe);
      // When the prober closes, the responder closes its end and forgets it.
      probe.closeNow();
      EXPECT_TRUE(waitUntil([&] { return responder->heldCount() == 0; }));
    }
    responder->stop();
    EXPECT_FALSE(responder->isRunning());
  }
}

TEST_F(ExternalHealthCheckResponderTest, StopClosesHeldConnectionsAndAStartAfterStopListensAgain) {
  auto responder = startResponder(false);
  Probe first(port_);
  Probe second(port_);
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_TRUE(waitUntil([&] { return responder->heldCount() == 2; }));

  responder->stop();
  EXPECT_TRUE(first.seesClose(kCloseLimit));
  EXPECT_TRUE(second.seesClose(kCloseLimit));
  EXPECT_EQ(responder->heldCount(), 0u);
  EXPECT_FALSE(responder->isListening());

  ASSERT_TRUE(responder->start());
  ASSERT_TRUE(waitUntil([&] { return responder->isListening(); }));
  Probe third(port_);
  ASSERT_TRUE(third.connected());
  EXPECT_TRUE(waitUntil([&] { return responder->heldCount() == 1; }));
  // The count starts again with each start.
  EXPECT_EQ(responder->acceptedCount(), 1u);
  EXPECT_EQ(notifications_.count.load(), 3);
}

TEST_F(ExternalHealthCheckResponderTest, ProbesBeyondTheHeldLimitAreCountedAndClosedAtOnce) {
  auto responder = startResponder(false);
  const size_t total = ExternalHealthCheckResponder::kMaxHeldSockets + 6;
  std::vector<std::unique_ptr<Probe>> probes;
  for (size_t i = 0; i < total; ++i) {
    probes.push_back(std::make_unique<Probe>(port_));
    ASSERT_TRUE(probes.back()->connected()) << i;
    // One at a time, so the accept order is the connect order.
    ASSERT_TRUE(waitUntil([&] { return responder->acceptedCount() == i + 1; })) << i;
  }
  EXPECT_EQ(notifications_.count.load(), static_cast<int>(total));
  EXPECT_EQ(responder->heldCount(), ExternalHealthCheckResponder::kMaxHeldSockets);
  for (size_t i = ExternalHealthCheckResponder::kMaxHeldSockets; i < total; ++i) {
    EXPECT_TRUE(probes[i]->seesClose(kCloseLimit)) << i;
  }
  EXPECT_FALSE(probes.front()->seesClose(100ms));

  // A place that frees is taken by the next probe.
  probes.front()->closeNow();
  ASSERT_TRUE(waitUntil([&] { return responder->heldCount() == ExternalHealthCheckResponder::kMaxHeldSockets - 1; }));
  Probe late(port_);
  ASSERT_TRUE(late.connected());
  EXPECT_TRUE(waitUntil([&] { return responder->heldCount() == ExternalHealthCheckResponder::kMaxHeldSockets; }));
  EXPECT_FALSE(late.seesClose(100ms));

  responder->stop();
  for (size_t i = 1; i < ExternalHealthCheckResponder::kMaxHeldSockets; ++i) {
    EXPECT_TRUE(probes[i]->seesClose(kCloseLimit)) << i;
  }
  EXPECT_TRUE(late.seesClose(kCloseLimit));
}

TEST_F(ExternalHealthCheckResponderTest, EveryTenthProbeLogsTheCountSoFar) {
  auto responder = startResponder(true);
  for (int i = 0; i < 20; ++i) {
    Probe probe(port_);
    ASSERT_TRUE(probe.connected());
    ASSERT_TRUE(probe.seesClose(kCloseLimit)) << i;
  }
  ASSERT_TRUE(waitUntil([&] { return responder->acceptedCount() == 20; }));
  const std::string port = std::to_string(port_);
  EXPECT_EQ(log_.count(" 10 health checks on port " + port + " so far"), 1u);
  EXPECT_EQ(log_.count(" 20 health checks on port " + port + " so far"), 1u);
  EXPECT_EQ(log_.count("health checks on port"), 2u);
}

TEST_F(ExternalHealthCheckResponderTest, APortInUseIsRetriedUntilItFreesAndStopEndsTheRetries) {
  // Another listener holds the port on every address.
  // SO_REUSEADDR: the port may hold connections in TIME_WAIT; a listener still blocks it.
  const int on = 1;
  const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  ExternalHealthCheckResponder responder(port_, true, notifications_);
  ASSERT_TRUE(responder.start());
  const std::string failure = "bind() on port " + std::to_string(port_) + " failed";
  EXPECT_TRUE(waitUntil([&] { return log_.count(failure) >= 3; }));
  EXPECT_FALSE(responder.isListening());
  EXPECT_EQ(log_.countLevel('E'), log_.count(failure));

  close(blocker);
  ASSERT_TRUE(waitUntil([&] { return responder.isListening(); }));
  Probe probe(port_);
  ASSERT_TRUE(probe.connected());
  EXPECT_TRUE(probe.seesClose(kCloseLimit));
  EXPECT_EQ(notifications_.count.load(), 1);

  // Stopping while the port is taken again ends the retry wait at once.
  responder.stop();
  const int again = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  ASSERT_EQ(bind(again, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(again, 1), 0);
  ASSERT_TRUE(responder.start());
  EXPECT_TRUE(waitUntil([&] { return log_.count(failure) >= 5; }));
  responder.stop();
  EXPECT_FALSE(responder.isRunning());
  close(again);
}

TEST_F(ExternalHealthCheckResponderTest, HeldDescriptorsAboveTheSelectLimitAreWatched) {
  // Push this process's next descriptors past FD_SETSIZE: a select-based reader would
  // write past its fd_set here.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
    limit.rlim_cur = 2048;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<int> filler;
  for (int i = 0; i < 1100; ++i) {
    const int fd = dup(0);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  if (filler.empty() || filler.back() < 1024) {
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    GTEST_SKIP() << "the descriptor limit does not reach 1024";
  }
  {
    auto responder = startResponder(false);
    Probe probe(port_);
    ASSERT_TRUE(probe.connected());
    ASSERT_TRUE(waitUntil([&] { return responder->heldCount() == 1; }));
    probe.closeNow();
    EXPECT_TRUE(waitUntil([&] { return responder->heldCount() == 0; }));
    responder->stop();
  }
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
