// SSDP announcements over a real endpoint on the loop-back interface, interrogated by
// the real HTTP client: a flood of announcements pointing at a server that never
// answers, and announcements whose LOCATION names a host other than their sender.

#include <arpa/inet.h>
#include <dirent.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/DiscoveryManager.h"
#include "discovery/UrlServiceInterrogator.h"
#include "shared/Platform.h"
#include "shared/TaskExecutor.h"
#include "support/CapturingLogger.h"
#include "support/EventLoopThread.h"
#include "support/FreePorts.h"
#include "support/NetworkNamespace.h"
#include "support/TestHttpServer.h"
#include "support/WaitUntil.h"

namespace {

using Loop = EventLoopThread;

// Hears only the interrogations' answers.
class KavrelListener : public IDiscoveryListener {
 public:
  void onAssetDiscovered(const std::string&, const std::string&) override {}
  void onAssetRediscovered(const std::string&, const std::string&) override {}
  void onAssetUndiscovered(const std::string&, const std::string&) override {}
  void onGroupDiscovered(const std::string&, const std::string&) override {}
  void onGroupRediscovered(const std::string&, const std::string&) override {}
  void onGroupUndiscovered(const std::string&, const std::string&) override {}
  void onForwardKavrelQueryToActiveDiscoveryManager(const std::string& body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_.push_back(body);
  }
  void onForwardTrelliswareQueryToActiveDiscoveryManager(const std::string&, const std::string&) override {}
  std::vector<std::string> bodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// A TCP server on 127.0.0.1 that accepts every connection and holds it without ever
// answering, reading and dropping what arrives, and records the most connections it held
// open at once: the router's own connections, which no other process, and no socket the
// router has closed (in FIN_WAIT2 or TIME_WAIT), can add to. A connection the router has
// closed is let go before a new one is counted: the router closes one before it opens the
// next, and its end of file is queued before the next one's handshake.
class HoldingServer {
 public:
  HoldingServer()
      : listener_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
        wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ >= 0 && wake_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(listener_, 4096) == 0 && getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~HoldingServer() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!write(wake_, &one, sizeof(one));
      thread_.join();
    }
    if (wake_ >= 0) close(wake_);
    if (listener_ >= 0) close(listener_);
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;
  uint16_t port() const { return port_; }
  size_t held() const { return held_.load(); }
  size_t mostHeld() const { return mostHeld_.load(); }

 private:
  void serve() {
    std::vector<int> held;
    for (;;) {
      std::vector<pollfd> watched{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const int fd : held) watched.push_back({fd, POLLIN, 0});
      if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
      if (watched[0].revents != 0) break;
      letGoOfClosed(held);
      for (;;) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) break;
        letGoOfClosed(held);
        held.push_back(client);
        mostHeld_.store(std::max(mostHeld_.load(), held.size()));
        held_.store(held.size());
      }
      held_.store(held.size());
    }
    for (const int fd : held) close(fd);
  }

  // Reads what each held connection has waiting; closes those whose far end has closed.
  static void letGoOfClosed(std::vector<int>& held) {
    char buffer[4096];
    for (auto it = held.begin(); it != held.end();) {
      ssize_t n = 0;
      do {
        n = recv(*it, buffer, sizeof(buffer), MSG_DONTWAIT);
      } while (n > 0 || (n < 0 && errno == EINTR));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++it;
      } else {
        close(*it);
        it = held.erase(it);
      }
    }
  }

  int listener_;
  int wake_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> mostHeld_{0};
};

// A datagram socket bound to `address` that sends NOTIFYs to target:port.
class Announcer {
 public:
  Announcer(const char* address, uint16_t port, const char* target = "127.0.0.1")
      : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, address, &own.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof(own)) == 0;
    target_.sin_family = AF_INET;
    target_.sin_port = htons(port);
    inet_pton(AF_INET, target, &target_.sin_addr);
  }
  ~Announcer() { close(fd_); }
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  bool ok() const { return bound_; }
  bool announce(const std::string& id, const std::string& location) const {
    const std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 127.0.0.1\r\nX-KAVREL-ID: " + id +
                             "\r\nX-KAVREL-CV: 1\r\nLOCATION: " + location + "\r\nCACHE-CONTROL: max-age=60\r\n\r\n";
    return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&target_), sizeof(target_)) ==
           static_cast<ssize_t>(text.size());
  }

 private:
  int fd_;
  bool bound_ = false;
  sockaddr_in target_{};
};

size_t threadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// A started manager with one SSDP endpoint on the loop-back interface.
class SsdpInterrogationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor_.setName("ssdpTest");
    executor_.start(0);
    manager_->setTaskExecutor(&executor_);
    manager_->setEventBase(loop_.base());
    manager_->setListener(&listener_);
    manager_->setInterrogator(&interrogator_);
    ConfigurationObjects::DiscoveryConfiguration section;
    section.ssdp.enabled = true;
    section.ssdp.interfaceName = "lo";
    section.ssdp.address.address = "127.0.0.1";
    for (int attempt = 0; attempt < 5 && !manager_->isStarted(); ++attempt) {
      port_ = freePort(SOCK_DGRAM, true);
      section.ssdp.address.port = port_;
      ASSERT_TRUE(manager_->configure(&section));
      if (!manager_->start()) manager_->stop();
    }
    ASSERT_TRUE(manager_->isStarted());
  }
  void TearDown() override {
    manager_->stop();
    executor_.stop();
  }

  CapturingLogger log_;
  Loop loop_;
  TaskExecutor executor_;
  KavrelListener listener_;
  UrlServiceInterrogator interrogator_;
  RefPtr<DiscoveryManager> manager_ = makeRef<DiscoveryManager>();
  uint16_t port_ = 0;
};

// 1,000 NOTIFYs with distinct ids pointing at a server that never answers took a thread
// and a connection each for the request's 5 s.
TEST_F(SsdpInterrogationTest, SsdpFloodAtASilentServerKeepsThreadsAndConnectionsBounded) {
  HoldingServer silent;
  ASSERT_NE(silent.port(), 0);
  Announcer flood("127.0.0.1", port_);
  ASSERT_TRUE(flood.ok());
  const size_t threadsBefore = threadCount();
  const std::string location = "http://127.0.0.1:" + std::to_string(silent.port()) + "/slow";
  size_t maxThreads = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(flood.announce("flood-" + std::to_string(i), location));
    // Paced, so the endpoint's receive buffer takes them all.
    if (i % 50 == 49) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      maxThreads = std::max(maxThreads, threadCount());
    }
  }
  // Datagrams and tasks keep their order: the marker is heard after the flood.
  Announcer marker("127.0.0.2", port_);
  ASSERT_TRUE(marker.ok() && marker.announce("marker", location));
  ASSERT_TRUE(waitUntil([&] { return log_.contains("} ssdp kavrel device marker ignored"); }));
  EXPECT_GE(log_.count(" dropped: 16 interrogations await their answers"), 100u);
  maxThreads = std::max(maxThreads, threadCount());
  // The requests' workers, and those of requests that have just ended (on a slow run the
  // first ones time out while the flood is still read, and their places are refilled).
  EXPECT_LE(maxThreads, threadsBefore + 2 * DiscoveryManager::kMaxInFlight);

  // Once the silent requests have timed out, every connection the flood made has been
  // opened and closed again: the server has seen the most that were open at once.
  ASSERT_TRUE(waitUntil([&] { return interrogator_.inFlightCount() == 0 && silent.held() == 0; }));
  EXPECT_EQ(silent.mostHeld(), DiscoveryManager::kMaxInFlight);

  // A genuine announcement is interrogated.
  TestHttpServer server([](const TestHttpRequest&) { return TestHttpServer::response(200, "{\"genuine\":1}"); });
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(flood.announce("genuine", server.baseUrl() + "/kavrel/config"));
  ASSERT_TRUE(waitUntil([&] { return !listener_.bodies().empty(); }));
  EXPECT_EQ(listener_.bodies()[0], "{\"genuine\":1}");
}

// Any NOTIFY made the router GET the LOCATION it named, such as a loop-back-only
// service's "/admin/delete". The one from another host is dropped; the device that
// names itself is asked.
TEST_F(SsdpInterrogationTest, SsdpLocationNamingAnotherHostIsNotFetched) {
  TestHttpServer server([](const TestHttpRequest&) { return TestHttpServer::response(200, "{\"config\":1}"); });
  ASSERT_TRUE(server.ok());
  Announcer other("127.0.0.2", port_);
  Announcer self("127.0.0.1", port_);
  ASSERT_TRUE(other.ok() && self.ok());
  ASSERT_TRUE(other.announce("svc-other", server.baseUrl() + "/admin/delete"));
  ASSERT_TRUE(waitUntil([&] { return log_.contains("} ssdp kavrel device svc-other ignored"); }));
  ASSERT_TRUE(self.announce("svc-self", server.baseUrl() + "/kavrel/config"));
  ASSERT_TRUE(waitUntil([&] { return !listener_.bodies().empty(); }));
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/kavrel/config");
  EXPECT_TRUE(log_.contains("does not name its sender 127.0.0.2:"));
  EXPECT_EQ(manager_->serviceCount(), 1u);
}

// An HTTP server on every address of the namespace: records each request line and
// answers 200 with a small body.
class AnyAddressServer {
 public:
  explicit AnyAddressServer(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~AnyAddressServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  AnyAddressServer(const AnyAddressServer&) = delete;
  AnyAddressServer& operator=(const AnyAddressServer&) = delete;
  bool ok() const { return ok_; }
  std::vector<std::string> requestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"near\":1}";
      (void)send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  int fd_;
  bool ok_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// With the default endpoint (0.0.0.0:1900 without a filter), a unicast NOTIFY from a
// routed address beyond the receiving link made the router GET what it named.
std::vector<std::string> anAnnouncementFromBeyondTheLinkIsNotFetched() {
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
    return ok;
  };
  CapturingLogger log;
  AnyAddressServer server(8080);
  Loop loop;
  TaskExecutor executor;
  executor.setName("ssdpNsTest");
  executor.start(0);
  KavrelListener listener;
  UrlServiceInterrogator interrogator;
  RefPtr<DiscoveryManager> manager = makeRef<DiscoveryManager>();
  manager->setTaskExecutor(&executor);
  manager->setEventBase(loop.base());
  manager->setListener(&listener);
  manager->setInterrogator(&interrogator);
  ConfigurationObjects::DiscoveryConfiguration section;
  section.ssdp.enabled = true;
  section.ssdp.interfaceName = "zt0";
  section.ssdp.address.address = "255.255.255.255";
  section.ssdp.address.port = 1900;
  if (check(server.ok(), "server") && check(manager->configure(&section) && manager->start(), "manager start")) {
    Announcer far("10.88.0.5", 1900, "10.77.0.1");
    Announcer near("10.77.0.1", 1900, "10.77.0.1");
    check(far.ok() && near.ok(), "announcers");
    check(far.announce("svc-far", "http://10.88.0.5:8080/admin/delete"), "send far");
    check(waitUntil([&] { return log.contains("} ssdp kavrel device svc-far ignored: sender 10.88.0.5:"); }),
          "the far announcement was not refused as off-link");
    check(near.announce("svc-near", "http://10.77.0.1:8080/kavrel/config"), "send near");
    check(waitUntil([&] { return !listener.bodies().empty(); }),
          "the near announcement was not interrogated");
    const std::vector<std::string> lines = server.requestLines();
    check(lines.size() == 1 && lines[0] == "GET /kavrel/config HTTP/1.1",
          "requests: " + std::to_string(lines.size()) + (lines.empty() ? "" : " first " + lines[0]));
  }
  manager->stop();
  executor.stop();
  return failures;
}

TEST(SsdpInNamespace, SsdpAnnouncementFromBeyondTheLinkIsNotFetched) {
  const NamespaceOutcome outcome = runInNetworkNamespace(
      {"ip link set lo up", "ip link add zt0 type veth peer name zt1", "ip addr add 10.77.0.1/24 dev zt0",
       "ip link set zt1 up", "ip link set zt0 up", "ip addr add 10.88.0.5/32 dev lo"},
      anAnnouncementFromBeyondTheLinkIsNotFetched);
  if (outcome.skipped) GTEST_SKIP() << outcome.text;
  EXPECT_TRUE(outcome.text.empty()) << outcome.text;
}

}  // namespace
