// The datagram endpoint on real sockets: unicast on 127.0.0.1 and ::1 (queue order and
// bound, datagram sizes, the sender's address, send failures, receive failures), and
// multicast inside a network namespace each test makes for itself.

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/UdpSocketConnection.h"
#include "shared/BufferPool.h"
#include "shared/Platform.h"
#include "shared/PooledPacket.h"
#include "support/CapturingLogger.h"
#include "support/NetworkNamespace.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// Byte form of a text, for sending and comparing datagrams.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// How long a test waits for what must come (a datagram, a callback): a wait ends as
// soon as it is satisfied, and a loaded machine under a sanitizer can take seconds.
constexpr std::chrono::milliseconds kArrivalLimit = 20000ms;

// An event base with its own loop thread, started at once or later.
class EventLoop {
 public:
  // A loop not started yet lets a test queue work on its base that no callback handles until
  // start() is called.
  explicit EventLoop(bool startNow = true) {
    Platform::initialize();  // libevent's thread support precedes the base
    base_ = event_base_new();
    if (startNow) start();
  }
  ~EventLoop() {
    // The loop thread must have ended before its base is freed.
    stop();
    event_base_free(base_);
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  event_base* base() const { return base_; }
  void start() {
    exited_ = false;
    // EVLOOP_NO_EXIT_ON_EMPTY keeps the loop running while no events are registered, so endpoints
    // added or restarted later are still served. exited_ tells stop() when the loop has returned;
    // it is reset first, so start() may follow stop().
    thread_ = std::thread([this] {
      event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
      exited_ = true;
    });
  }
  // Returns once every callback the loop was running or had ready has finished.
  bool sync() {
    struct Job {
      std::mutex mutex;
      std::condition_variable done;
      bool ran = false;
    };
    // The job is shared so it outlives a wait that timed out. The heap copy of the shared pointer
    // passed as the argument is freed by the callback, or here when scheduling fails.
    auto job = std::make_shared<Job>();
    auto* held = new std::shared_ptr<Job>(job);
    // A zero timeout schedules the callback for the loop's next pass.
    const timeval now{0, 0};
    const int rc = event_base_once(
        base_, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* arg) {
          std::unique_ptr<std::shared_ptr<Job>> j(static_cast<std::shared_ptr<Job>*>(arg));
          std::lock_guard<std::mutex> lock((*j)->mutex);
          (*j)->ran = true;
          (*j)->done.notify_all();
        },
        held, &now);
    if (rc != 0) {
      delete held;
      return false;
    }
    std::unique_lock<std::mutex> lock(job->mutex);
    // Answers false if the callback has not run within kArrivalLimit.
    return job->done.wait_for(lock, kArrivalLimit, [&] { return job->ran; });
  }
  void stop() {
    // Nothing to do when the loop thread was never started or has already been joined.
    if (!thread_.joinable()) return;
    // A break asked for before the loop runs is forgotten by it: ask until it ends.
    waitUntil([this] {
      event_base_loopbreak(base_);
      return exited_.load();
    });
    thread_.join();
  }

 private:
  event_base* base_ = nullptr;
  std::thread thread_;
  // Written by the loop thread and read by stop() on another thread, hence atomic.
  std::atomic<bool> exited_{false};
};

struct Datagram {
  // Copies of what onPacketReceived got: the endpoint's context, the payload bytes, and the
  // auxiliary data, whose first bytes are taken as the sender's address.
  uint64_t context = 0;
  Bytes bytes;
  size_t auxiliaryLength = 0;
  sockaddr_storage from{};
};

// Keeps what the endpoint delivers, in order.
class CollectingReceiver : public IPacketReceiver {
 public:
  // Connection callbacks just accept; only disconnects are counted.
  bool onPacketReceiverConnected(uint64_t) override { return true; }
  bool onPacketReceiverConnectFailed(uint64_t) override { return true; }
  bool onPacketReceiverDisconnected(uint64_t) override {
    ++disconnects;
    return true;
  }
  // Runs on the loop thread. The bytes are copied out so the buffer is not kept, and the address
  // copy is bounded by both sizes so neither a short nor a long auxiliary area overruns from.
  void onPacketReceived(uint64_t context, RefPtr<ReferencedBuffer> buffer) override {
    Datagram datagram;
    datagram.context = context;
    datagram.bytes.assign(buffer->data(), buffer->data() + buffer->length());
    datagram.auxiliaryLength = buffer->auxiliary().length();
    std::memcpy(&datagram.from, buffer->auxiliary().data(),
                std::min(sizeof(datagram.from), buffer->auxiliary().length()));
    // Test threads read the list while the loop thread appends to it.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::move(datagram));
  }
  // Inbound buffers come from the receiver's own pool, filled with the received bytes.
  RefPtr<ReferencedBuffer> allocateInboundBuffer(uint64_t, const uint8_t* data, size_t length) override {
    return pool_.acquire(data, length);
  }

  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  // Polls count() until it reaches n or the timeout ends, and answers whether it got there.
  bool waitForCount(size_t n, std::chrono::milliseconds timeout = kArrivalLimit) const {
    return waitUntil([&] { return count() >= n; }, timeout);
  }
  // A copy, so callers can inspect it while more datagrams arrive.
  std::vector<Datagram> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Datagram& d : all()) out.emplace_back(d.bytes.begin(), d.bytes.end());
    return out;
  }

  // Incremented on the loop thread, read on the test thread.
  std::atomic<int> disconnects{0};

 private:
  BufferPool pool_;
  mutable std::mutex mutex_;
  std::vector<Datagram> received_;
};

// Builds a socket address with the port in network order; any family but AF_INET is built as IPv6.
sockaddr_storage socketAddress(int family, const char* text, uint16_t port) {
  sockaddr_storage out{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, text, &v4->sin_addr);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &v6->sin6_addr);
  }
  return out;
}

// The address length that bind and sendto expect for the family, shorter than sockaddr_storage.
socklen_t lengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// The port the system gave a socket bound to port 0; 0 when getsockname fails or the socket is
// unbound.
uint16_t localPortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// Numeric text of the address, empty for a family other than IPv4 and IPv6.
std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
  }
  return text;
}

// Host-order port; anything that is not AF_INET is read as IPv6.
uint16_t portOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// Room for a burst of datagrams: the forced size when allowed (root), else the usual.
bool enlargeReceiveBuffer(int fd) {
  // 8 << 20 is 8 MiB. SO_RCVBUFFORCE succeeds only for a process allowed to pass the system
  // maximum. Otherwise the call fails, the socket keeps its size, and callers learn this from the
  // result.
  const int size = 8 << 20;
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) == 0;
}

// A plain datagram socket for the far side of a test.
class PlainSocket {
 public:
  // IPV6_V6ONLY keeps an IPv6 socket from also taking IPv4 traffic on its port, so a test's two
  // families stay apart.
  explicit PlainSocket(int family) : family_(family), fd_(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (family == AF_INET6) {
      const int on = 1;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
  }
  ~PlainSocket() {
    if (fd_ >= 0) close(fd_);
  }
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

  int fd() const { return fd_; }
  bool bindTo(const char* address, uint16_t port, bool reuse = false) {
    const int on = 1;
    // Reuse lets several listeners share one port, as the multicast sockets do.
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_storage where = socketAddress(family_, address, port);
    return bind(fd_, reinterpret_cast<const sockaddr*>(&where), lengthOf(family_)) == 0;
  }
  uint16_t port() const { return localPortOf(fd_); }
  // Connected to itself, a bound socket keeps its port from every other socket while
  // what others send there is refused (ICMP port unreachable), as on a port no one has.
  bool refuseOthers() {
    sockaddr_storage self{};
    socklen_t length = sizeof(self);
    return getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length) == 0 &&
           connect(fd_, reinterpret_cast<const sockaddr*>(&self), length) == 0;
  }
  bool sendTo(const char* address, uint16_t port, const Bytes& bytes) const {
    const sockaddr_storage where = socketAddress(family_, address, port);
    // True only when the whole datagram was accepted.
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&where),
                  lengthOf(family_)) == static_cast<ssize_t>(bytes.size());
  }
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = kArrivalLimit) const {
    // Waits up to timeout for a datagram, then reads it without blocking; nullopt on timeout or
    // read error.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // 70000 bytes is more than any UDP datagram carries, so nothing is cut.
    Bytes bytes(70000);
    const ssize_t n = recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return bytes;
  }
  std::optional<std::string> receiveText(std::chrono::milliseconds timeout = kArrivalLimit) const {
    auto bytes = receive(timeout);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

 private:
  int family_;
  int fd_;
};

// Counts open descriptors among 0 to 4095 by asking each one for its flags. The count is compared
// before and after a test to find sockets left open.
int openDescriptorCount() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

struct FamilyCase {
  int family;
  const char* loopback;
  const char* name;
};

// gtest uses this to print the parameter by its name.
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

// Each unicast test runs once per family, on that family's loop-back address.
const FamilyCase kFamilies[] = {{AF_INET, "127.0.0.1", "Ipv4"}, {AF_INET6, "::1", "Ipv6"}};

// ---- Unicast on the loop-back interface ------------------------------------------------

class UdpSocketConnectionTest : public ::testing::TestWithParam<FamilyCase> {
 protected:
  int family() const { return GetParam().family; }
  const char* loopback() const { return GetParam().loopback; }

  // A receiving endpoint on the loop-back address, port chosen by the system.
  std::unique_ptr<UdpSocketConnection> makeReceiver(CollectingReceiver& receiver, uint64_t context,
                                                    event_base* base) {
    // A receiving endpoint in pooled mode that reports to receiver under context; the port the
    // system picks is read back through getRxSocket().
    auto endpoint = std::make_unique<UdpSocketConnection>("rx", true, &receiver, context);
    endpoint->setInterfaceName("lo");
    endpoint->setRxAddress(loopback());
    endpoint->setRxPort(0);
    endpoint->setEventBase(base);
    return endpoint;
  }

  // A sending endpoint (its own receive socket unused) aimed at `port`.
  template <class Endpoint = UdpSocketConnection>
  std::unique_ptr<Endpoint> makeSender(uint16_t port, event_base* base, bool pooledMode = true) {
    // The template lets the same set-up build a FaultyEndpoint. pooledMode false puts the endpoint
    // in packet mode, where it takes PooledPackets instead of shared buffers. No receiver is given
    // because nothing it receives is examined.
    auto endpoint = std::make_unique<Endpoint>("tx", pooledMode, nullptr, 0);
    endpoint->setInterfaceName("lo");
    endpoint->setRxAddress(loopback());
    endpoint->setRxPort(0);
    endpoint->setTxAddress(loopback());
    endpoint->setTxPort(port);
    endpoint->setEventBase(base);
    return endpoint;
  }

  RefPtr<ReferencedBuffer> buffer(const Bytes& bytes) { return pool.acquire(bytes.data(), bytes.size()); }
  RefPtr<ReferencedBuffer> numbered(uint32_t n) {
    const std::string text = "packet-" + std::to_string(n);
    return buffer(bytesOf(text));
  }

  // Declaration order makes loop destroyed first, so its thread has ended before the pool and
  // logger go.
  CapturingLogger log;
  BufferPool pool;
  EventLoop loop;
};

TEST_P(UdpSocketConnectionTest, DeliversInQueueOrderWithTheSendersAddress) {
  CollectingReceiver receiver;
  auto rx = makeReceiver(receiver, 42, loop.base());
  ASSERT_TRUE(rx->start());
  // The 200-datagram burst has to wait in the socket until the loop reads it; when the forced size
  // is refused, the default size stays.
  enlargeReceiveBuffer(rx->getRxSocket());
  auto tx = makeSender(localPortOf(rx->getRxSocket()), loop.base());
  ASSERT_TRUE(tx->start());

  constexpr uint32_t kCount = 200;
  for (uint32_t i = 0; i < kCount; ++i) tx->send(numbered(i).get());
  // Waits until all have arrived; on failure the count reached is printed.
  ASSERT_TRUE(receiver.waitForCount(kCount)) << receiver.count();

  const std::vector<Datagram> got = receiver.all();
  for (uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(std::string(got[i].bytes.begin(), got[i].bytes.end()), "packet-" + std::to_string(i));
    EXPECT_EQ(got[i].context, 42u);
    // Every datagram carries a whole sockaddr_storage as auxiliary data.
    EXPECT_EQ(got[i].auxiliaryLength, sizeof(sockaddr_storage));
  }
  // The auxiliary data is the sender's address: the sending socket's own.
  EXPECT_EQ(got[0].from.ss_family, family());
  EXPECT_EQ(addressText(got[0].from), loopback());
  // The source port is that of tx's send socket, not of its receive socket.
  EXPECT_EQ(portOf(got[0].from), localPortOf(tx->getTxSocket()));
  // The queue empties once every packet has been written out.
  EXPECT_TRUE(waitUntil([&] { return tx->isTxQueueEmpty(); }));
}

TEST_P(UdpSocketConnectionTest, DatagramsUpTo4096BytesArriveWholeAndLongerOnesAreDroppedNotCut) {
  CollectingReceiver receiver;
  auto rx = makeReceiver(receiver, 1, loop.base());
  ASSERT_TRUE(rx->start());
  const uint16_t port = localPortOf(rx->getRxSocket());
  PlainSocket far(family());
  ASSERT_TRUE(far.bindTo(loopback(), 0));

  // Exactly kMaxDatagramSize bytes, filled with i * 7 + 1 so that a shifted or missing byte would
  // show.
  Bytes largest(UdpSocketConnection::kMaxDatagramSize);
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 7 + 1);
  // One byte over the limit: it must be dropped whole with a log line, not delivered as its first
  // kMaxDatagramSize bytes.
  Bytes tooLong(UdpSocketConnection::kMaxDatagramSize + 1, 0x5A);
  ASSERT_TRUE(far.sendTo(loopback(), port, largest));
  ASSERT_TRUE(far.sendTo(loopback(), port, tooLong));
  // A datagram after the dropped one shows that reading carries on.
  ASSERT_TRUE(far.sendTo(loopback(), port, bytesOf("after")));

  ASSERT_TRUE(receiver.waitForCount(2));
  // The drop happens on the loop thread; waiting for its log line makes sure the long datagram has
  // been read before the count is checked.
  ASSERT_TRUE(waitUntil([&] { return log.contains("dropped a datagram of 4097 bytes"); }));
  const std::vector<Datagram> got = receiver.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, largest);
  EXPECT_EQ(std::string(got[1].bytes.begin(), got[1].bytes.end()), "after");
  // The sender's port from the auxiliary data is the far socket's own.
  EXPECT_EQ(portOf(got[1].from), far.port());
}

TEST_P(UdpSocketConnectionTest, SkipBytesAndAdditionalTargetsEachGetThePacketOnce) {
  PlainSocket first(family());
  PlainSocket second(family());
  ASSERT_TRUE(first.bindTo(loopback(), 0));
  ASSERT_TRUE(second.bindTo(loopback(), 0));
  auto tx = makeSender(first.port(), loop.base());
  tx->addAdditionalTxAddress(loopback(), second.port());
  // Every outgoing buffer loses its first 12 bytes, and the rest goes to the target and to each
  // additional address.
  tx->setTxSkipBytes(12);
  ASSERT_TRUE(tx->start());

  Bytes message(12, 0xEE);
  const Bytes body = bytesOf("bare payload");
  message.insert(message.end(), body.begin(), body.end());
  tx->send(buffer(message).get());
  EXPECT_EQ(first.receive(), body);
  EXPECT_EQ(second.receive(), body);
  // A buffer with nothing after the skipped bytes sends nothing.
  tx->send(buffer(Bytes(12, 0x01)).get());
  // 13 bytes less the skipped 12 leave one: +.
  tx->send(buffer(bytesOf("0123456789ab+")).get());
  EXPECT_EQ(first.receiveText(), "+");
  EXPECT_EQ(second.receiveText(), "+");
  // Nothing more is waiting at first, so the 12-byte buffer produced no empty datagram.
  EXPECT_FALSE(first.receive(50ms));

  // The target counts as a known address, and the additional list holds the one address and port
  // added, with the port as int32_t.
  EXPECT_TRUE(tx->isKnownAddress(loopback()));
  const auto additional = tx->getAdditionalTxAddresses();
  ASSERT_EQ(additional.size(), 1u);
  EXPECT_EQ(additional[0], std::make_pair(std::string(loopback()), static_cast<int32_t>(second.port())));
}

TEST_P(UdpSocketConnectionTest, PacketModeSendsPooledPacketsAndReturnsThemToTheirPool) {
  PlainSocket far(family());
  ASSERT_TRUE(far.bindTo(loopback(), 0));
  // Packets come from this pool, and the endpoint must give each one back after sending.
  BlobPacketPool packets;
  {
    // The endpoint lives only in this block, so the pool can be checked again after the endpoint
    // is destroyed.
    auto tx = makeSender(far.port(), loop.base(), false);
    ASSERT_TRUE(tx->start());
    for (int i = 0; i < 20; ++i) {
      PooledPacketPtr packet(packets.acquire());
      const Bytes bytes = bytesOf("blob-" + std::to_string(i));
      packet->assign(bytes.data(), bytes.size());
      // The packet is moved in, and the endpoint owns it until it goes back to its pool.
      tx->send(std::move(packet));
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(far.receiveText(), "blob-" + std::to_string(i));

    // An empty packet is not sent; a shared buffer is refused in packet mode.
    PooledPacketPtr empty(packets.acquire());
    empty->assign(nullptr, 0);  // a reused packet keeps its old bytes until assigned
    // Only a packet with content is sent; the empty one must still go back to the pool.
    tx->sendIfPopulated(std::move(empty));
    tx->send(buffer(bytesOf("shared")).get());
    EXPECT_TRUE(log.contains("shared buffer given to an endpoint in packet mode"));
    PooledPacketPtr last(packets.acquire());
    last->assign(reinterpret_cast<const uint8_t*>("end"), 3);
    tx->sendIfPopulated(std::move(last));
    EXPECT_EQ(far.receiveText(), "end");
    // Every packet, sent or not, is back in the pool once the loop is done with it.
    EXPECT_TRUE(waitUntil([&] { return packets.getStatistics().activeObjects == 0; }));
  }
  // Destroying the endpoint leaves no packet out.
  EXPECT_EQ(packets.getStatistics().activeObjects, 0u);
}

TEST_P(UdpSocketConnectionTest, QueueHoldsAtMost1024AndDropsTheOldestThenSendsTheRestInOrderAfterRestart) {
  CollectingReceiver receiver;
  auto rx = makeReceiver(receiver, 5, loop.base());
  ASSERT_TRUE(rx->start());
  // Whether all 1024 datagrams can wait in the receive socket at once decides how many arrivals
  // are demanded below.
  const bool roomForAll = enlargeReceiveBuffer(rx->getRxSocket());

  // The sender's loop is not running yet, so everything stays queued.
  EventLoop idle(false);
  auto tx = makeSender(localPortOf(rx->getRxSocket()), idle.base());
  ASSERT_TRUE(tx->start());
  // kMaxQueuedPackets + 1 sends: the last one pushes out the oldest, so one overflow line is
  // logged and the queue stays at its bound.
  for (uint32_t i = 0; i <= UdpSocketConnection::kMaxQueuedPackets; ++i) tx->send(numbered(i).get());
  EXPECT_EQ(log.count("queue overflowing - discarding a packet"), 1u);
  EXPECT_EQ(tx->txQueueLength(), UdpSocketConnection::kMaxQueuedPackets);
  EXPECT_FALSE(tx->isTxQueueEmpty());

  // Stopping keeps the queued packets.
  ASSERT_TRUE(tx->stop());
  // Not running: nothing is sent, and the queue answers empty though packets wait.
  EXPECT_TRUE(tx->isTxQueueEmpty());
  EXPECT_EQ(tx->txQueueLength(), UdpSocketConnection::kMaxQueuedPackets);
  // A send while stopped is not queued: the length stays at the bound, and packet-9999 never
  // arrives.
  tx->send(numbered(9999).get());
  EXPECT_EQ(tx->txQueueLength(), UdpSocketConnection::kMaxQueuedPackets);

  // The loop must run before the restarted endpoint can drain its queue.
  idle.start();
  ASSERT_TRUE(tx->start());
  EXPECT_TRUE(waitUntil([&] { return tx->txQueueLength() == 0; }));
  // With the forced buffer size every queued packet must arrive; without it the socket may drop
  // some, so only one is required.
  if (roomForAll) {
    ASSERT_TRUE(receiver.waitForCount(UdpSocketConnection::kMaxQueuedPackets));
  } else {
    ASSERT_TRUE(receiver.waitForCount(1));
  }
  const std::vector<std::string> got = receiver.texts();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "packet-1");  // packet-0 was the one pushed out
  // Arrivals begin at packet-1 and run on in queue order without gaps.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "packet-" + std::to_string(i + 1));
  tx->stop();
  idle.stop();
}

// Injects errors into chosen sends: the queue of errno values is consumed by sends to
// the given port, one per send.
class FaultyEndpoint : public UdpSocketConnection {
 public:
  // Same constructor as the endpoint; only the send path differs.
  FaultyEndpoint(const char* name, bool pooledMode, IPacketReceiver* receiver, uint64_t context)
      : UdpSocketConnection(name, pooledMode, receiver, context) {}

  // Arms the failures: each later send to port takes the next errno from errors until they run
  // out. The fields are set under the mutex because the loop thread reads them.
  void failSendsTo(uint16_t port, std::deque<int> errors) {
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
    errors_ = std::move(errors);
  }
  int attempts() const { return attempts_.load(); }

 protected:
  // Counts every attempt. When the target's port matches and an errno is queued, it sets errno and
  // answers -1 as a failing send would; otherwise the real send runs.
  ssize_t transmitDatagram(int s, const uint8_t* data, size_t length, const sockaddr* to,
                           socklen_t toLength) override {
    ++attempts_;
    sockaddr_storage target{};
    // The target is copied into storage so its port can be read for either family.
    std::memcpy(&target, to, toLength);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (portOf(target) == port_ && !errors_.empty()) {
        errno = errors_.front();
        errors_.pop_front();
        return -1;
      }
    }
    return UdpSocketConnection::transmitDatagram(s, data, length, to, toLength);
  }

 private:
  std::mutex mutex_;
  uint16_t port_ = 0;
  std::deque<int> errors_;
  std::atomic<int> attempts_{0};
};

TEST_P(UdpSocketConnectionTest, TemporarySendErrorsRequeueWithoutRepeatingTargetsAlreadyServed) {
  PlainSocket first(family());
  PlainSocket second(family());
  ASSERT_TRUE(first.bindTo(loopback(), 0));
  ASSERT_TRUE(second.bindTo(loopback(), 0));
  auto tx = makeSender<FaultyEndpoint>(first.port(), loop.base());
  tx->addAdditionalTxAddress(loopback(), second.port());
  // Only the additional target fails, four times, each with a temporary error. The packet must be
  // retried there without going again to the first target, which already has it.
  tx->failSendsTo(second.port(), {EAGAIN, ENOBUFS, EWOULDBLOCK, ENOBUFS});
  ASSERT_TRUE(tx->start());

  for (uint32_t i = 0; i < 10; ++i) tx->send(numbered(i).get());
  // Both targets get every packet, in order.
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(first.receiveText(), "packet-" + std::to_string(i));
    EXPECT_EQ(second.receiveText(), "packet-" + std::to_string(i));
  }
  // A packet sent twice would come before one sent after them all.
  tx->send(numbered(10).get());
  EXPECT_EQ(first.receiveText(), "packet-10") << "a target got a packet twice";
  EXPECT_EQ(second.receiveText(), "packet-10") << "a target got a packet twice";
  // Temporary errors are retried silently: no sendto line is logged.
  EXPECT_FALSE(log.contains("sendto("));
}

TEST_P(UdpSocketConnectionTest, PermanentSendErrorDropsThePacketInsteadOfSpinningTheIoThread) {
  PlainSocket far(family());
  ASSERT_TRUE(far.bindTo(loopback(), 0));
  auto tx = makeSender(far.port(), loop.base());
  ASSERT_TRUE(tx->start());

  // Larger than any UDP datagram: the system refuses it every time (EMSGSIZE).
  const Bytes oversized(70000, 0x33);
  constexpr int kRefused = 20;
  // Twenty refusals in a row.
  for (int i = 0; i < kRefused; ++i) tx->send(buffer(oversized).get());
  // A good packet after them must still go out: refused packets are dropped, not retried for ever.
  tx->send(buffer(bytesOf("still flowing")).get());

  EXPECT_EQ(far.receiveText(), "still flowing");
  EXPECT_TRUE(waitUntil([&] { return tx->isTxQueueEmpty(); }));
  // One line for the burst, not one per packet.
  const size_t lines = log.count("sendto(");
  EXPECT_GE(lines, 1u);
  // At least one line, but fewer than one per refused packet.
  EXPECT_LT(lines, static_cast<size_t>(kRefused));
  // The line names the errno and says the packet was dropped.
  EXPECT_TRUE(log.contains("errno=" + std::to_string(EMSGSIZE) + " - packet dropped"));
}

TEST_P(UdpSocketConnectionTest, RefusalLeftByAnEarlierDatagramDoesNotDropTheNextOne) {
  // A port nobody listens on: the first datagram draws an ICMP refusal, which the
  // connected send socket reports on its next send.
  auto refusing = std::make_unique<PlainSocket>(family());
  // Bound and then connected to itself, the socket keeps the port while datagrams from tx draw a
  // refusal.
  ASSERT_TRUE(refusing->bindTo(loopback(), 0) && refusing->refuseOthers());
  const uint16_t port = refusing->port();
  auto tx = makeSender(port, loop.base());
  ASSERT_TRUE(tx->start());
  tx->send(numbered(1).get());
  // packet-1 has left the queue, so its refusal is pending for the next send.
  ASSERT_TRUE(waitUntil([&] { return tx->isTxQueueEmpty(); }));

  // The port is freed and taken by a listener, so packet-2 has a receiver while the refusal from
  // packet-1 is still pending.
  refusing.reset();
  PlainSocket late(family());
  ASSERT_TRUE(late.bindTo(loopback(), port));
  tx->send(numbered(2).get());
  EXPECT_EQ(late.receiveText(), "packet-2");
  // The pending refusal is neither logged as a send failure nor allowed to drop packet-2.
  EXPECT_FALSE(log.contains("sendto("));
}

TEST_P(UdpSocketConnectionTest, ReceiveErrorRemovesTheReadEventAndLeavesTheSocketToTheOwner) {
  CollectingReceiver receiver;
  auto rx = makeReceiver(receiver, 9, loop.base());
  ASSERT_TRUE(rx->start());
  const int fd = rx->getRxSocket();

  // Make the receive socket fail for real: with error reports on, an ICMP refusal of a
  // datagram it sent becomes the error of its next receive.
  const int on = 1;
  // IP_RECVERR and IPV6_RECVERR make the socket queue ICMP errors for its own datagrams.
  ASSERT_EQ(family() == AF_INET ? setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on))
                                : setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on)),
            0);
  PlainSocket refusing(family());
  ASSERT_TRUE(refusing.bindTo(loopback(), 0) && refusing.refuseOthers());
  const sockaddr_storage nowhere = socketAddress(family(), loopback(), refusing.port());
  // The endpoint's own receive socket sends one byte to the refusing port, and the refusal comes
  // back as the error of its next receive.
  ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&nowhere), lengthOf(family())), 1);

  // The failed receive is reported once, as a disconnect.
  ASSERT_TRUE(waitUntil([&] { return receiver.disconnects.load() == 1; }));
  EXPECT_TRUE(log.contains("receive failed, errno=" + std::to_string(ECONNREFUSED)));
  // The i/o thread closed nothing: the owner's descriptor is still its own.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(rx->getRxSocket(), fd);
  EXPECT_TRUE(rx->isRunning());

  // Reported once; the read event is gone, so nothing is read until the owner acts.
  PlainSocket far(family());
  ASSERT_TRUE(far.bindTo(loopback(), 0));
  ASSERT_TRUE(far.sendTo(loopback(), localPortOf(fd), bytesOf("unread")));
  // The datagram has come (and waits in the socket), and the loop has gone round since.
  ASSERT_TRUE(waitUntil([&] {
    int pending = 0;
    return (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) || receiver.count() > 0;
  }));
  // Two passes of the loop after the arrival, so a read event still registered would have
  // delivered the datagram by now.
  ASSERT_TRUE(loop.sync());
  ASSERT_TRUE(loop.sync());
  // Not read: the read event was removed after the error.
  EXPECT_EQ(receiver.count(), 0u);
  EXPECT_EQ(receiver.disconnects.load(), 1);

  // The owner restarts the endpoint on its own thread.
  ASSERT_TRUE(rx->stop());
  ASSERT_TRUE(rx->start());
  // The port is read again after the restart instead of reusing the old one.
  ASSERT_TRUE(far.sendTo(loopback(), localPortOf(rx->getRxSocket()), bytesOf("after restart")));
  ASSERT_TRUE(receiver.waitForCount(1));
  EXPECT_EQ(receiver.texts().front(), "after restart");
}

TEST_P(UdpSocketConnectionTest, DisabledDirectionsDropAndRefuse) {
  CollectingReceiver receiver;
  auto rx = makeReceiver(receiver, 3, loop.base());
  ASSERT_TRUE(rx->start());
  const uint16_t port = localPortOf(rx->getRxSocket());
  auto tx = makeSender(port, loop.base());
  ASSERT_TRUE(tx->start());

  // With receiving disabled, datagrams are still read from the socket but not handed to the
  // receiver.
  rx->setRxEnabled(false);
  tx->send(numbered(1).get());
  ASSERT_TRUE(waitUntil([&] { return tx->isTxQueueEmpty(); }));
  tx->setTxEnabled(false);
  tx->send(numbered(2).get());
  // With sending disabled, send() does not queue, so packet-2 is refused outright.
  EXPECT_EQ(tx->txQueueLength(), 0u);
  tx->setTxEnabled(true);
  // packet-1 is read (and dropped) while receiving is disabled: the datagram left the
  // socket's queue and the callback that read it has finished.
  ASSERT_TRUE(waitUntil([&] {
    int pending = 0;
    return ioctl(rx->getRxSocket(), FIONREAD, &pending) == 0 && pending == 0;
  }));
  // The reading callback has finished, so a delivery would already have been counted.
  ASSERT_TRUE(loop.sync());
  EXPECT_EQ(receiver.count(), 0u);
  rx->setRxEnabled(true);
  tx->send(numbered(3).get());
  ASSERT_TRUE(receiver.waitForCount(1));
  // Only packet-3 arrives: packet-1 was dropped on receipt, and packet-2 was never queued.
  EXPECT_EQ(receiver.texts(), std::vector<std::string>{"packet-3"});
}

TEST_P(UdpSocketConnectionTest, SendersOnManyThreadsWhileTheOwnerStopsAndRestarts) {
  CollectingReceiver receiver;
  auto rx = makeReceiver(receiver, 4, loop.base());
  ASSERT_TRUE(rx->start());
  enlargeReceiveBuffer(rx->getRxSocket());
  auto tx = makeSender(localPortOf(rx->getRxSocket()), loop.base());
  ASSERT_TRUE(tx->start());

  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  // Senders spin until go is set, so all four start together and overlap the restarts.
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        tx->send(buffer(bytesOf(std::to_string(t) + ":" + std::to_string(i))).get());
      }
    });
  }
  go = true;
  // Five stop-and-start rounds about a millisecond apart, while the senders keep calling send()
  // from their threads.
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(tx->stop());
    ASSERT_TRUE(tx->start());
  }
  for (std::thread& s : senders) s.join();
  // Sends made during a stop are not queued, so some datagrams may be lost; the queue must still
  // drain.
  EXPECT_TRUE(waitUntil([&] { return tx->isTxQueueEmpty(); }));
  // A last datagram sent after all the others marks the end of delivery.
  tx->send(buffer(bytesOf("done")).get());
  ASSERT_TRUE(waitUntil([&] {
    const auto texts = receiver.texts();
    return !texts.empty() && texts.back() == "done";
  }));

  // Whatever arrived is whole and in each sender's order, and nothing twice.
  std::map<int, int> lastSeen;
  for (const std::string& text : receiver.texts()) {
    if (text == "done") continue;
    const size_t colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << text;
    const int t = std::stoi(text.substr(0, colon));
    const int i = std::stoi(text.substr(colon + 1));
    auto [it, inserted] = lastSeen.emplace(t, i);
    if (!inserted) {
      EXPECT_GT(i, it->second) << "sender " << t;
      it->second = i;
    }
  }
}

// Tests get Ipv4 and Ipv6 as name suffixes.
INSTANTIATE_TEST_SUITE_P(Loopback, UdpSocketConnectionTest, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) { return info.param.name; });

// ---- Configuration and start failures ------------------------------------------------------

TEST(UdpSocketConnectionConfigTest, DescribeKnownAddressesAndOwnerValues) {
  UdpSocketConnection endpoint("REFL:stream", true, nullptr, 0);
  // The log tag is udp. followed by the name.
  EXPECT_EQ(endpoint.logTag(), "udp.REFL:stream");
  endpoint.setRxAddress("239.1.1.1");
  endpoint.setRxPort(5000);
  // describe() shows the receive address and port, then the send address and port; an unset send
  // side shows an empty address and port -1.
  EXPECT_EQ(endpoint.describe(), "239.1.1.1:5000/:-1");
  endpoint.setTxAddress("10.0.0.1");
  endpoint.setTxPort(7);
  endpoint.addAdditionalTxAddress("10.0.0.2", 8);
  // The additional address does not appear in describe().
  EXPECT_EQ(endpoint.describe(), "239.1.1.1:5000/10.0.0.1:7");

  EXPECT_TRUE(endpoint.isKnownAddress("10.0.0.1"));
  EXPECT_TRUE(endpoint.isKnownAddress("10.0.0.2"));
  EXPECT_FALSE(endpoint.isKnownAddress("10.0.0.01"));
  EXPECT_FALSE(endpoint.isKnownAddress(""));
  EXPECT_FALSE(endpoint.isKnownAddress(nullptr));
  EXPECT_EQ(endpoint.getAdditionalTxAddresses(),
            (std::vector<IDatagramSocketConnection::AddressAndPort>{{"10.0.0.2", 8}}));

  endpoint.setUserInt(-12);
  endpoint.setUserText("owner");
  EXPECT_EQ(endpoint.getUserInt(), -12);
  EXPECT_EQ(endpoint.getUserText(), "owner");
  // Before start() there is no error code and no receive socket; both answer -1.
  EXPECT_EQ(endpoint.getErrorCode(), -1);
  EXPECT_TRUE(endpoint.isTxQueueEmpty());
  EXPECT_EQ(endpoint.getRxSocket(), -1);

  UdpSocketConnection unnamed(nullptr, false, nullptr, 0);
  // A null name gives the tag udp.?, and a 400-character name is cut so the whole tag is 255
  // characters.
  EXPECT_EQ(unnamed.logTag(), "udp.?");
  UdpSocketConnection longName(std::string(400, 'n').c_str(), false, nullptr, 0);
  EXPECT_EQ(longName.logTag().size(), 255u);
}

// What one bad configuration must produce: line is logged by the step that fails, and shortText
// appears in the fatal line that start() logs.
struct StartFailureCase {
  const char* name;
  std::function<void(UdpSocketConnection&)> configure;
  const char* line;       // the step's own line
  const char* shortText;  // in the fatal line
};

// Each case starts from a configuration that would start on lo and changes one thing.
TEST(UdpSocketConnectionConfigTest, StartFailuresLogTheirLineAndLeaveNothingOpen) {
  EventLoop loop;
  // A missing or empty interface fails the address lookup, and a host name is no receive address.
  // Additional targets need text, a nonzero port, a numeric address and the receive address's
  // family (IPv4 here). The target needs that family too, and start() needs an event base.
  const StartFailureCase cases[] = {
      {"no such interface", [](UdpSocketConnection& e) { e.setInterfaceName("zt-no-such0"); },
       "getFirstIpForNicByName('zt-no-such0', 2) failed", "getFirstIpForNicByName() failed"},
      {"empty interface", [](UdpSocketConnection& e) { e.setInterfaceName(""); },
       "getFirstIpForNicByName('', 2) failed", "getFirstIpForNicByName() failed"},
      {"rx not an address", [](UdpSocketConnection& e) { e.setRxAddress("rx.example"); },
       "invalid ip address family", "invalid ip address family"},
      {"additional without text", [](UdpSocketConnection& e) { e.addAdditionalTxAddress("", 5); },
       "invalid additional TX address and/or port", "invalid additional TX address and/or port"},
      {"additional without port", [](UdpSocketConnection& e) { e.addAdditionalTxAddress("127.0.0.1", 0); },
       "invalid additional TX address and/or port", "invalid additional TX address and/or port"},
      {"additional is a name", [](UdpSocketConnection& e) { e.addAdditionalTxAddress("localhost", 5); },
       "invalid additional TX address 'localhost'", "invalid additional TX address"},
      {"additional of another family", [](UdpSocketConnection& e) { e.addAdditionalTxAddress("::1", 5); },
       "invalid additional TX address '::1'", "invalid additional TX address"},
      {"target of another family",
       [](UdpSocketConnection& e) {
         e.setTxAddress("::1");
         e.setTxPort(5);
       },
       "invalid target ip address '::1'", "invalid target ip address"},
      {"no event base", [](UdpSocketConnection& e) { e.setEventBase(nullptr); }, "no event base assigned",
       "no event base"},
  };
  // Counted once before all cases and compared after them, so a failed start must close every
  // socket it opened.
  const int descriptorsBefore = openDescriptorCount();
  for (const StartFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger log;
    UdpSocketConnection endpoint("bad", true, nullptr, 0);
    endpoint.setInterfaceName("lo");
    endpoint.setRxAddress("127.0.0.1");
    endpoint.setRxPort(0);
    endpoint.setEventBase(loop.base());
    c.configure(endpoint);
    // Every failure leaves the endpoint stopped, with both socket fields at -1.
    EXPECT_FALSE(endpoint.start());
    EXPECT_FALSE(endpoint.isRunning());
    EXPECT_EQ(endpoint.getRxSocket(), -1);
    EXPECT_EQ(endpoint.getTxSocket(), -1);
    // Two lines per failure: the step's own, and a fatal line with the short text in brackets.
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_TRUE(log.contains(std::string("F/udp.bad: exception encountered in start() [") + c.shortText + "]"));
  }
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

// ---- Multicast inside a network namespace of the test's own -----------------------------

// One family's multicast set-up inside the namespace.
struct MulticastCase {
  int family;
  const char* interfaceName;
  const char* nicAddress;  // the interface's only address of the family
  const char* group;
  const char* otherGroup;  // joined by another socket on the same port
  // Commands that prepare the namespace's links before the checks run.
  std::vector<std::string> setup;
};

// Joins group on the interface; IPv4 names the interface by address and index, IPv6 by index
// alone.
bool joinGroup(int fd, int family, const char* group, const char* nicAddress, unsigned index) {
  if (family == AF_INET) {
    ip_mreqn request{};
    inet_pton(AF_INET, group, &request.imr_multiaddr);
    inet_pton(AF_INET, nicAddress, &request.imr_address);
    request.imr_ifindex = static_cast<int>(index);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
  }
  ipv6_mreq request{};
  inet_pton(AF_INET6, group, &request.ipv6mr_multiaddr);
  request.ipv6mr_interface = index;
  return setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request)) == 0;
}

// Makes fd send multicast out of the interface with loop-back on, so listeners on this host hear
// it.
bool setMulticastSender(int fd, int family, const char* nicAddress, unsigned index) {
  const int on = 1;
  if (family == AF_INET) {
    in_addr nic{};
    inet_pton(AF_INET, nicAddress, &nic);
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof(nic)) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on)) == 0;
  }
  const int ifIndex = static_cast<int>(index);
  return setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifIndex, sizeof(ifIndex)) == 0 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof(on)) == 0;
}

// The checks themselves, run inside the namespace; answers the failures.
std::vector<std::string> multicastChecks(const MulticastCase& c) {
  std::vector<std::string> failures;
  // Records a failure and answers ok, so a failed step can end the checks early.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
    return ok;
  };
  const int family = c.family;
  const char* wildcard = family == AF_INET ? "0.0.0.0" : "::";
  const unsigned index = if_nametoindex(c.interfaceName);

  // The namespace is empty, yet the port still comes from the system.
  uint16_t port = 0;
  {
    PlainSocket probe(family);
    probe.bindTo(wildcard, 0);
    port = probe.port();
  }

  EventLoop loop;
  BufferPool pool;
  CollectingReceiver receiver;
  // The endpoint receives and sends on the same group and port, strips 12 bytes from what it
  // sends, and uses a TTL of 4.
  UdpSocketConnection endpoint("REFL:ns", true, &receiver, 77);
  endpoint.setInterfaceName(c.interfaceName);
  endpoint.setRxAddress(c.group);
  endpoint.setRxPort(port);
  endpoint.setTxAddress(c.group);
  endpoint.setTxPort(port);
  endpoint.setTxSkipBytes(12);
  endpoint.setTtl(4);
  endpoint.setEventBase(loop.base());
  if (!check(endpoint.start(), "the multicast endpoint does not start")) return failures;

  PlainSocket member(family);   // another listener of the group
  PlainSocket stray(family);    // a listener of another group on the same port
  PlainSocket client(family);   // a local sender to the groups
  // member and stray share the endpoint's port, so both need address reuse.
  check(member.bindTo(wildcard, port, true) && joinGroup(member.fd(), family, c.group, c.nicAddress, index),
        "member socket");
  check(stray.bindTo(wildcard, port, true) && joinGroup(stray.fd(), family, c.otherGroup, c.nicAddress, index),
        "stray socket");
  check(client.bindTo(c.nicAddress, 0) && setMulticastSender(client.fd(), family, c.nicAddress, index),
        "client socket");
  // Without all three sockets the steps below would fail for unrelated reasons.
  if (!failures.empty()) return failures;
  // The listeners hear other datagrams of their group too: skip to the one looked for.
  auto hears = [](const PlainSocket& listener, const std::string& text) {
    for (int i = 0; i < 16; ++i) {
      const std::optional<std::string> heard = listener.receiveText();
      if (!heard) return false;
      if (*heard == text) return true;
    }
    return false;
  };
  // The text of the datagram at index once that many have arrived, or <nothing> after
  // kArrivalLimit.
  auto nextText = [&](size_t index) -> std::string {
    if (!receiver.waitForCount(index + 1)) return "<nothing>";
    return receiver.texts()[index];
  };

  // 1. A datagram to the group arrives with the sender's address and the context.
  check(client.sendTo(c.group, port, bytesOf("from client")), "send to the group");
  check(nextText(0) == "from client", "the group's datagram did not arrive");
  if (receiver.count() > 0) {
    const Datagram d = receiver.all()[0];
    check(d.context == 77, "context");
    // The sender's address is the interface address that client is bound to.
    check(addressText(d.from) == c.nicAddress, "sender address " + addressText(d.from));
    check(portOf(d.from) == client.port(), "sender port");
  }

  // 2. The endpoint's own transmission reaches the group bare (after the 12 skipped
  //    bytes), also this host's other listeners (the send socket loops back), but is
  //    not handed back to its own receiver.
  const Bytes own = bytesOf("HEADERTOKEN!own packet");
  endpoint.send(pool.acquire(own.data(), own.size()).get());
  check(hears(member, "own packet"), "the group did not get the bare packet");
  check(client.sendTo(c.group, port, bytesOf("marker")), "send marker");
  // marker follows the endpoint's own send; had that send come back to the receiver, it would hold
  // index 1 instead.
  check(nextText(1) == "marker", "own transmission came back to the endpoint (got " + nextText(1) + ")");

  // 3. A datagram to another group on the same port never reaches the receiver: not
  //    by default (multicast-all off) ...
  check(client.sendTo(c.otherGroup, port, bytesOf("stray one")), "send stray");
  check(hears(stray, "stray one"), "the other group's listener did not get the stray");
  check(client.sendTo(c.group, port, bytesOf("after stray one")), "send after stray");
  // after stray one arriving third shows the stray never reached the receiver.
  check(nextText(2) == "after stray one", "stray one reached the receiver (got " + nextText(2) + ")");

  // ... nor when the socket does get it: the packet information filter drops it.
  const int all = 1;
  if (family == AF_INET) {
    check(setsockopt(endpoint.getRxSocket(), IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof(all)) == 0,
          "IP_MULTICAST_ALL");
  } else {
    check(setsockopt(endpoint.getRxSocket(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, &all, sizeof(all)) == 0,
          "IPV6_MULTICAST_ALL");
  }
  check(client.sendTo(c.otherGroup, port, bytesOf("stray two")), "send stray two");
  check(hears(stray, "stray two"), "the other group's listener did not get stray two");
  check(client.sendTo(c.group, port, bytesOf("after stray two")), "send after stray two");
  check(nextText(3) == "after stray two", "stray two reached the receiver (got " + nextText(3) + ")");

  // Exactly four over all steps: from client, marker, after stray one and after stray two.
  check(receiver.count() == 4, "unexpected extra datagrams: " + std::to_string(receiver.count()));
  check(endpoint.stop(), "stop");
  return failures;
}

// Runs the checks in a network namespace set up by the case's commands. A skipped outcome skips
// the test with its text; otherwise the text lists the failures and must be empty.
void expectMulticastChecksPass(const MulticastCase& c) {
  const NamespaceOutcome outcome = runInNetworkNamespace(c.setup, [&] { return multicastChecks(c); });
  if (outcome.skipped) GTEST_SKIP() << outcome.text;
  EXPECT_TRUE(outcome.text.empty()) << outcome.text;
}

TEST(UdpSocketConnectionMulticastTest, Ipv4GroupOnLoopbackDeliversToTheGroupAndFiltersOwnAndStrays) {
  // IPv4 multicast works on lo once the interface is up with multicast on.
  expectMulticastChecksPass({AF_INET, "lo", "127.0.0.1", "239.255.7.1", "239.255.7.2",
                             {"ip link set lo up multicast on"}});
}

// Linux does not deliver IPv6 multicast over the loop-back interface, so this case uses
// a pair of virtual links inside the same namespace: nothing leaves it either.
TEST(UdpSocketConnectionMulticastTest, Ipv6GroupOnANamespaceLinkDeliversToTheGroupAndFiltersOwnAndStrays) {
  // A veth pair gives IPv6 multicast a link. addrgenmode none keeps automatic addresses off, so
  // the added address is zt0's only one, and nodad makes it usable at once.
  expectMulticastChecksPass({AF_INET6, "zt0", "fd00:7a74::1", "ff15::7a74:1", "ff15::7a74:2",
                             {"ip link set lo up multicast on", "ip link add zt0 type veth peer name zt1",
                              "ip link set zt0 addrgenmode none", "ip link set zt1 addrgenmode none",
                              "ip link set zt0 up", "ip link set zt1 up",
                              "ip addr add fd00:7a74::1/64 dev zt0 nodad"}});
}

}  // namespace

// mDNS receivers ignore answers that do not come from port 5353: an endpoint told to
// send from its receive port does, and still receives from everyone (its send socket is
// not connected), including another program on the same address and port.
std::vector<std::string> sendFromRxPortChecks() {
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
    return ok;
  };
  const char* group = "239.255.7.9";
  const unsigned index = if_nametoindex("lo");
  uint16_t port = 0;
  {
    PlainSocket probe(AF_INET);
    probe.bindTo("0.0.0.0", 0);
    port = probe.port();
  }
  EventLoop loop;
  BufferPool pool;
  CollectingReceiver receiver;
  UdpSocketConnection endpoint("MDNS:ns", true, &receiver, 5);
  endpoint.setInterfaceName("lo");
  endpoint.setRxAddress(group);
  endpoint.setRxPort(port);
  endpoint.setTxAddress(group);
  endpoint.setTxPort(port);
  // Sends leave from the receive port instead of a port of their own.
  endpoint.setSendFromRxPort(true);
  endpoint.setEventBase(loop.base());
  if (!check(endpoint.start(), "the endpoint does not start")) return failures;

  PlainSocket member(AF_INET);  // another responder on the same port, as on any mDNS host
  check(member.bindTo("0.0.0.0", port, true) && joinGroup(member.fd(), AF_INET, group, "127.0.0.1", index),
        "member socket");
  // member also sends, from the very same port as the endpoint.
  check(setMulticastSender(member.fd(), AF_INET, "127.0.0.1", index), "member as sender");
  PlainSocket client(AF_INET);
  check(client.bindTo("127.0.0.1", 0) && setMulticastSender(client.fd(), AF_INET, "127.0.0.1", index),
        "client socket");
  if (!failures.empty()) return failures;

  const Bytes answer = bytesOf("answer");
  endpoint.send(pool.acquire(answer.data(), answer.size()).get());
  std::optional<Bytes> heard;
  sockaddr_in from{};
  // Reads up to eight datagrams, waiting at most five seconds for each, until the answer turns up;
  // from keeps the source of the last one read.
  for (int i = 0; i < 8; ++i) {
    pollfd p{member.fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    Bytes bytes(2048);
    socklen_t length = sizeof(from);
    const ssize_t n = recvfrom(member.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) break;
    bytes.resize(static_cast<size_t>(n));
    if (bytes == answer) {
      heard = bytes;
      break;
    }
  }
  if (check(heard.has_value(), "the group did not hear the endpoint")) {
    // The answer's source port must be the endpoint's receive port.
    check(ntohs(from.sin_port) == port, "sent from port " + std::to_string(ntohs(from.sin_port)) + ", not " +
                                            std::to_string(port));
  }
  // Waits until text is anywhere among the datagrams received.
  auto received = [&](const std::string& text) {
    return waitUntil([&] {
      for (const std::string& t : receiver.texts()) {
        if (t == text) return true;
      }
      return false;
    });
  };
  check(client.sendTo(group, port, bytesOf("query")), "send query");
  // Sending from the receive port must not stop datagrams from other ports arriving.
  check(received("query"), "the endpoint no longer receives from other senders");
  // The other program on the same address and port is heard too.
  check(member.sendTo(group, port, bytesOf("peer query")), "send from the same port");
  // A datagram from the same address and port as the endpoint must still be delivered, not taken
  // for its own.
  const bool peerHeard = received("peer query");
  check(peerHeard, "a datagram from another program on the same port was dropped as the endpoint's own");
  check(endpoint.stop(), "stop");
  return failures;
}

TEST(UdpSocketConnectionMulticastTest, SendFromRxPortSendsFromTheReceivePortAndStillReceives) {
  // Runs the checks with lo prepared for multicast; a skipped outcome skips the test with its
  // text.
  const NamespaceOutcome outcome = runInNetworkNamespace({"ip link set lo up multicast on"}, sendFromRxPortChecks);
  if (outcome.skipped) GTEST_SKIP() << outcome.text;
  EXPECT_TRUE(outcome.text.empty()) << outcome.text;
}
