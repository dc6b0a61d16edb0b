#include "loadtool/LoadRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/err.h>

#include "loadtool/Adapters.h"
#include "loadtool/LatencyHistogram.h"
#include "loadtool/ProcessProbe.h"
#include "loadtool/UdpLeg.h"
#include "testclient/WireCodec.h"

namespace LoadTool {

namespace {

enum Phase : int { kSetup = 0, kRun = 1, kDrain = 2, kStop = 3 };

constexpr std::size_t kMaxConnectsInFlight = 32;        // per worker, so no listen backlog overflows
constexpr std::size_t kOpenLoopBufferLimit = 8u << 20;  // beyond this an open-loop sender drops
constexpr std::size_t kClosedLoopBatchLimit = 256u << 10;
// Closed loop: when the slowest receiver's progress stands still this long while packets are
// out, those packets are taken as lost and the sender carries on. Well above the queueing
// delay of a server that is slow but loses nothing.
constexpr std::int64_t kCreditStallNs = 500'000'000;
// The drain ends when nothing more arrived for this long.
constexpr std::int64_t kDrainQuietNs = 700'000'000;
// UDP path: an unanswered set-up keep-alive is sent again after this long, and the
// receivers' keep-alive clocks are looked at this often.
constexpr std::int64_t kKeepAliveRetryNs = 500'000'000;
constexpr std::int64_t kUdpUpkeepNs = 20'000'000;
// Marks a UDP socket in epoll's data (a Conn is at least 8-byte aligned).
constexpr std::uint64_t kUdpTag = 1;

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

std::string openSslErrors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof(buffer));
    if (!text.empty()) text += " | ";
    text += buffer;
  }
  return text;
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

// State every worker sees.
struct Shared {
  Shared(const Options& o, ProtocolAdapter& a, SSL_CTX* c, std::vector<StreamState>& s)
      : options(o), adapter(a), ctx(c), streams(s) {}

  const Options& options;
  ProtocolAdapter& adapter;
  SSL_CTX* ctx;
  std::vector<StreamState>& streams;
  StreamingCipherCache ciphers;
  sockaddr_storage address{};
  socklen_t addressLength = 0;

  std::atomic<int> phase{kSetup};
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<int> sendersDone{0};

  std::mutex errorMutex;
  std::string firstError;  // guarded by errorMutex

  void reportFailure(const Conn& conn) {
    failed.fetch_add(1);
    std::lock_guard lock(errorMutex);
    if (firstError.empty()) firstError = "client " + std::to_string(conn.index) + ": " + conn.error;
  }
};

class Worker final : public PacketSink {
 public:
  explicit Worker(Shared& shared) : shared_(shared) {}
  ~Worker() override {
    for (auto& conn : conns_) {
      if (conn->fd >= 0) ::close(conn->fd);
      closeUdpLeg(*conn);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void add(std::unique_ptr<Conn> conn) {
    if (conn->senderSlot >= 0) senders_.push_back(conn.get());
    if (conn->udp.wanted) udpReceivers_.push_back(conn.get());
    conns_.push_back(std::move(conn));
  }

  void run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      for (auto& conn : conns_) fail(*conn, std::string("epoll_create1: ") + std::strerror(errno));
      return;
    }
    epoll_event events[256];
    std::uint64_t sentReported = 0, deliveredReported = 0;
    while (shared_.phase.load(std::memory_order_acquire) != kStop) {
      startConnects();
      const int phase = shared_.phase.load(std::memory_order_acquire);
      const int timeout = phase == kRun && !senders_.empty() ? nextSendTimeoutMs() : 10;
      const int n = epoll_wait(epoll_, events, 256, timeout);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        Conn& conn = *reinterpret_cast<Conn*>(static_cast<std::uintptr_t>(tag & ~kUdpTag));
        if (tag & kUdpTag) readDatagrams(conn);
        else handle(conn, events[i].events);
      }
      if (!udpReceivers_.empty()) upkeepUdp();
      if (shared_.phase.load(std::memory_order_acquire) == kRun) produce();
      // Publish progress in batches so the main thread can tell when the drain is done.
      if (sent_ != sentReported) {
        shared_.sent.fetch_add(sent_ - sentReported);
        sentReported = sent_;
      }
      if (delivered_ != deliveredReported) {
        shared_.delivered.fetch_add(delivered_ - deliveredReported);
        deliveredReported = delivered_;
      }
    }
  }

  void onPacket(Conn& conn, const std::uint8_t* packet, std::size_t size) override {
    PacketHeader h{};
    if (size != shared_.options.payload || size < kPacketHeaderSize) {
      ++conn.corrupt;
      return;
    }
    std::memcpy(&h, packet, sizeof(h));
    const auto& stream = shared_.streams[conn.stream];
    const std::uint8_t fill = static_cast<std::uint8_t>(h.sequence);
    if (h.magic != kPacketMagic || h.stream != conn.stream || h.senderSlot >= static_cast<std::uint32_t>(stream.senders) ||
        (size > kPacketHeaderSize && (packet[kPacketHeaderSize] != fill || packet[size - 1] != fill))) {
      ++conn.corrupt;
      return;
    }
    if (conn.udp.wanted) {
      if (fromDatagram_) ++conn.udp.datagrams;
      else ++conn.udp.viaLink;
    }
    if (static_cast<int>(h.senderSlot) == conn.senderSlot) {
      ++conn.ownEchoes;  // MQTT 3.1.1 cannot ask the broker to hold these back
      return;
    }
    const std::int64_t latency = nowNs() - static_cast<std::int64_t>(h.sentNs);
    histogram_.record(latency > 0 ? static_cast<std::uint64_t>(latency / 1000) : 0);
    std::uint32_t& last = conn.lastSequence[h.senderSlot];
    if (h.sequence > last) {
      last = h.sequence;
      if (conn.receiverSlot >= 0) {
        stream.progress[static_cast<std::size_t>(conn.receiverSlot) * stream.senders + h.senderSlot].store(
            last, std::memory_order_relaxed);
      }
    } else {
      ++conn.reordered;
    }
    ++conn.delivered;
    ++delivered_;
  }

  const LatencyHistogram& histogram() const { return histogram_; }
  const std::vector<std::unique_ptr<Conn>>& conns() const { return conns_; }

 private:
  void startConnects() {
    while (nextToStart_ < conns_.size() && inFlight_ < kMaxConnectsInFlight) {
      Conn& conn = *conns_[nextToStart_++];
      ++inFlight_;
      conn.fd = ::socket(shared_.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (conn.fd < 0) {
        fail(conn, std::string("socket: ") + std::strerror(errno));
        continue;
      }
      const int one = 1;
      setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&shared_.address), shared_.addressLength) != 0 &&
          errno != EINPROGRESS) {
        fail(conn, std::string("connect: ") + std::strerror(errno));
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.ptr = &conn;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, conn.fd, &ev);
      conn.wantWrite = true;
    }
  }

  void setInterest(Conn& conn, bool write) {
    if (conn.fd < 0 || conn.wantWrite == write) return;
    epoll_event ev{};
    ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
    ev.data.ptr = &conn;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &ev);
    conn.wantWrite = write;
  }

  void fail(Conn& conn, std::string why) {
    if (conn.state == Conn::State::failed) return;
    const bool wasSettingUp = conn.state != Conn::State::ready;
    conn.error = std::move(why);
    conn.state = Conn::State::failed;
    if (conn.fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
      ::close(conn.fd);
      conn.fd = -1;
    }
    if (conn.udp.fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.udp.fd, nullptr);
      closeUdpLeg(conn);
    }
    if (wasSettingUp && inFlight_ > 0) --inFlight_;
    shared_.reportFailure(conn);
  }

  void becomeReady() {
    if (inFlight_ > 0) --inFlight_;
    shared_.ready.fetch_add(1);
  }

  void handle(Conn& conn, std::uint32_t events) {
    switch (conn.state) {
      case Conn::State::connecting: {
        int error = 0;
        socklen_t length = sizeof(error);
        getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return fail(conn, std::string("connect: ") + std::strerror(error));
        if ((events & EPOLLOUT) == 0) return;
        conn.state = shared_.adapter.clearTextGreeting() ? Conn::State::greeting : Conn::State::handshaking;
        if (conn.state == Conn::State::greeting) {
          setInterest(conn, false);
          return;
        }
        return startTls(conn);
      }
      case Conn::State::greeting: return readGreeting(conn);
      case Conn::State::handshaking: return handshake(conn);
      case Conn::State::setup:
      case Conn::State::ready:
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readAll(conn);
        if (conn.state != Conn::State::failed && (events & EPOLLOUT)) flush(conn);
        if (conn.udp.wanted) advanceUdp(conn, nowNs());
        return;
      case Conn::State::failed: return;
    }
  }

  void readGreeting(Conn& conn) {
    char buffer[4096];
    // Read only up to the line's end: the TLS handshake starts right after it.
    for (;;) {
      const ssize_t n = ::recv(conn.fd, buffer, 1, 0);
      if (n == 1) {
        conn.in.push_back(static_cast<std::uint8_t>(buffer[0]));
        if (conn.in.size() >= 2 && conn.in[conn.in.size() - 2] == '\r' && conn.in.back() == '\n') {
          conn.in.clear();
          return startTls(conn);
        }
        if (conn.in.size() > 64 * 1024) return fail(conn, "greeting line too long");
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      return fail(conn, n == 0 ? "closed before TLS" : std::string("recv: ") + std::strerror(errno));
    }
  }

  void startTls(Conn& conn) {
    conn.ssl.reset(SSL_new(shared_.ctx));
    if (!conn.ssl || SSL_set_fd(conn.ssl.get(), conn.fd) != 1) return fail(conn, "SSL_new: " + openSslErrors());
    SSL_set_connect_state(conn.ssl.get());
    conn.state = Conn::State::handshaking;
    handshake(conn);
  }

  void handshake(Conn& conn) {
    const int rc = SSL_do_handshake(conn.ssl.get());
    if (rc == 1) {
      conn.state = Conn::State::setup;
      shared_.adapter.begin(conn);
      setInterest(conn, false);
      flush(conn);
      return;
    }
    const int error = SSL_get_error(conn.ssl.get(), rc);
    if (error == SSL_ERROR_WANT_READ) return setInterest(conn, false);
    if (error == SSL_ERROR_WANT_WRITE) return setInterest(conn, true);
    fail(conn, "TLS handshake: " + openSslErrors());
  }

  void readAll(Conn& conn) {
    for (;;) {
      const int n = SSL_read(conn.ssl.get(), buffer_, sizeof(buffer_));
      if (n <= 0) {
        const int error = SSL_get_error(conn.ssl.get(), n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        return fail(conn, error == SSL_ERROR_ZERO_RETURN ? "closed by the server"
                                                        : "read: " + openSslErrors() + " " + std::strerror(errno));
      }
      conn.in.insert(conn.in.end(), buffer_, buffer_ + n);
      const bool wasReady = conn.state == Conn::State::ready;
      if (!shared_.adapter.consume(conn, *this)) return fail(conn, conn.error);
      if (!wasReady && conn.state == Conn::State::ready) becomeReady();
      if (conn.inOffset == conn.in.size()) {
        conn.in.clear();
        conn.inOffset = 0;
      } else if (conn.inOffset > 64 * 1024) {
        conn.in.erase(conn.in.begin(), conn.in.begin() + static_cast<std::ptrdiff_t>(conn.inOffset));
        conn.inOffset = 0;
      }
    }
    if (conn.pendingOut() > 0) flush(conn);  // answers (PONG) the adapter queued
  }

  void flush(Conn& conn) {
    while (conn.pendingOut() > 0) {
      const int chunk = static_cast<int>(std::min<std::size_t>(conn.pendingOut(), 1u << 20));
      const int n = SSL_write(conn.ssl.get(), conn.out.data() + conn.outOffset, chunk);
      if (n > 0) {
        conn.outOffset += static_cast<std::size_t>(n);
        continue;
      }
      const int error = SSL_get_error(conn.ssl.get(), n);
      if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) return setInterest(conn, true);
      return fail(conn, "write: " + openSslErrors() + " " + std::strerror(errno));
    }
    conn.out.clear();
    conn.outOffset = 0;
    setInterest(conn, false);
  }

  // ---- The UDP streaming path (receivers with conn.udp.wanted) ----------------------------

  void readDatagrams(Conn& conn) {
    UdpLeg& udp = conn.udp;
    while (udp.fd >= 0) {
      const ssize_t n = ::recv(udp.fd, buffer_, sizeof(buffer_), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return fail(conn, std::string("UDP receive: ") + std::strerror(errno));
      }
      const std::uint8_t* packet = nullptr;
      std::size_t size = 0;
      switch (readUdpDatagram(conn, buffer_, static_cast<std::size_t>(n), datagram_, packet, size)) {
        case DatagramContent::media:
          fromDatagram_ = true;
          onPacket(conn, packet, size);
          fromDatagram_ = false;
          break;
        case DatagramContent::keepAliveReply: udp.keepAliveAnswered = true; break;
        case DatagramContent::other: break;
        case DatagramContent::unreadable: ++udp.unreadable; break;
      }
    }
    advanceUdp(conn, nowNs());
  }

  void upkeepUdp() {
    const std::int64_t now = nowNs();
    if (now - lastUdpUpkeepNs_ < kUdpUpkeepNs) return;
    lastUdpUpkeepNs_ = now;
    for (Conn* conn : udpReceivers_) advanceUdp(*conn, now);
  }

  // Our op 17 (we receive the router's datagrams) and a round trip that reports it.
  void confirmUdpReception(Conn& conn, std::int64_t now) {
    const auto rxOk = TestClient::encodeMessage(TestClient::opUdpStreamingRxOk, 0, nullptr, 0);
    conn.out.insert(conn.out.end(), rxOk.begin(), rxOk.end());
    reportUdpReception(conn, now);
  }

  void reportUdpReception(Conn& conn, std::int64_t now) {
    const auto roundtrip = TestClient::encodeJsonMessage(
        TestClient::opRoundtrip, conn.index, TestClient::roundtripBody(static_cast<std::uint64_t>(now), true));
    conn.out.insert(conn.out.end(), roundtrip.begin(), roundtrip.end());
    flush(conn);
  }

  void sendKeepAlive(Conn& conn, std::int64_t now) {
    std::string error;
    if (!sendUdpKeepAlive(conn, now, error)) fail(conn, error);
  }

  // Moves the datagram side on as far as what has arrived allows; also keeps a live side
  // alive at the offered interval.
  void advanceUdp(Conn& conn, std::int64_t now) {
    UdpLeg& udp = conn.udp;
    if (conn.state == Conn::State::failed) return;
    if (udp.unavailable) return fail(conn, "the router stopped UDP streaming to this client (op 18)");
    if (udp.fd < 0) {
      if (!udp.offer) return;
      std::string error;
      if (!openUdpLeg(conn, shared_.ciphers, shared_.options.host, error)) return fail(conn, error);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&conn)) | kUdpTag;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, udp.fd, &ev) != 0) {
        return fail(conn, std::string("epoll_ctl for UDP: ") + std::strerror(errno));
      }
    }
    if (!udp.registered) return;
    switch (udp.stage) {
      case UdpLeg::Stage::waitOffer:
        udp.stage = UdpLeg::Stage::firstKeepAlive;
        return sendKeepAlive(conn, now);
      case UdpLeg::Stage::firstKeepAlive:
        if (udp.keepAliveAnswered && udp.routerReceivesUs) {
          udp.stage = UdpLeg::Stage::confirming;
          return confirmUdpReception(conn, now);
        }
        if (!udp.keepAliveAnswered && now - udp.lastKeepAliveNs > kKeepAliveRetryNs) sendKeepAlive(conn, now);
        return;
      case UdpLeg::Stage::confirming:
        if (!udp.roundtripAnswered) return;
        // The router re-decides a client's fan-out on each datagram it gets from it; the
        // answer to this one comes after the switch to datagrams.
        udp.stage = UdpLeg::Stage::switching;
        return sendKeepAlive(conn, now);
      case UdpLeg::Stage::switching:
        if (udp.keepAliveAnswered) {
          udp.stage = UdpLeg::Stage::live;
          conn.state = Conn::State::ready;
          becomeReady();
        } else if (now - udp.lastKeepAliveNs > kKeepAliveRetryNs) {
          sendKeepAlive(conn, now);
        }
        return;
      case UdpLeg::Stage::live:
        if (now - udp.lastKeepAliveNs < udp.keepAliveIntervalNs) return;
        // The router also wants a fresh "skuUdpRxOk" now and then to keep the path live.
        sendKeepAlive(conn, now);
        if (conn.state != Conn::State::failed) reportUdpReception(conn, now);
        return;
    }
  }

  int nextSendTimeoutMs() const {
    // Closed loop: credit comes from receivers on any thread, with no wake-up of its own, so
    // a thread with senders polls; it has a core of its own.
    if (shared_.options.rate <= 0) return 0;
    std::int64_t next = INT64_MAX;
    for (const Conn* s : senders_) {
      if (s->state == Conn::State::ready) next = std::min(next, s->nextDueNs);
    }
    if (next == INT64_MAX) return 10;
    const std::int64_t waitNs = next - nowNs();
    return waitNs <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(10, waitNs / 1'000'000));
  }

  void appendPacket(Conn& conn, std::int64_t now) {
    const std::size_t size = shared_.options.payload;
    packet_.assign(size, static_cast<std::uint8_t>(conn.nextSequence));
    const PacketHeader h{kPacketMagic, conn.stream, static_cast<std::uint32_t>(conn.senderSlot), conn.nextSequence,
                         static_cast<std::uint64_t>(now)};
    std::memcpy(packet_.data(), &h, sizeof(h));
    shared_.adapter.appendPublish(conn, packet_.data(), size);
  }

  void produce() {
    const Options& o = shared_.options;
    for (Conn* conn : senders_) {
      if (conn->state != Conn::State::ready) continue;
      const bool limited = o.maxPackets > 0;
      if (limited && conn->nextSequence > o.maxPackets) continue;
      std::int64_t now = nowNs();
      if (o.rate > 0) {
        const auto interval = static_cast<std::int64_t>(1e9 / o.rate);
        if (conn->nextDueNs == 0) conn->nextDueNs = now + static_cast<std::int64_t>(conn->index % 1000) * interval / 1000;
        while (now >= conn->nextDueNs && !(limited && conn->nextSequence > o.maxPackets)) {
          if (conn->pendingOut() > kOpenLoopBufferLimit) {
            ++conn->sendDropped;  // the server does not keep up with reading; the packet is lost
          } else {
            appendPacket(*conn, now);
          }
          ++conn->nextSequence;
          ++sent_;
          conn->nextDueNs += interval;
        }
      } else {
        const StreamState& stream = shared_.streams[conn->stream];
        std::uint32_t minProgress = UINT32_MAX;
        for (int r = 0; r < stream.receivers; ++r) {
          minProgress = std::min(minProgress, stream.progress[static_cast<std::size_t>(r) * stream.senders + conn->senderSlot]
                                                  .load(std::memory_order_relaxed));
        }
        const std::uint32_t lastSent = conn->nextSequence - 1;
        if (minProgress > conn->lastMinProgress || conn->lastProgressNs == 0) {
          conn->lastMinProgress = minProgress;
          conn->lastProgressNs = now;
        } else if (lastSent > minProgress && now - conn->lastProgressNs > kCreditStallNs) {
          conn->creditBase = lastSent;  // what is still missing is lost; carry on
          conn->lastProgressNs = now;
        }
        const std::uint32_t base = std::max(minProgress, conn->creditBase);
        while (conn->nextSequence - 1 - base < static_cast<std::uint32_t>(o.window) &&
               conn->pendingOut() < kClosedLoopBatchLimit && !(limited && conn->nextSequence > o.maxPackets)) {
          appendPacket(*conn, now);
          ++conn->nextSequence;
          ++sent_;
        }
      }
      if (limited && conn->nextSequence > o.maxPackets) shared_.sendersDone.fetch_add(1);
      flush(*conn);
    }
  }

  Shared& shared_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> senders_;
  std::vector<Conn*> udpReceivers_;
  std::int64_t lastUdpUpkeepNs_ = 0;
  bool fromDatagram_ = false;  // onPacket is handed a packet that came by datagram
  TestClient::Bytes datagram_;  // decrypted datagram scratch
  std::size_t nextToStart_ = 0;
  std::size_t inFlight_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t delivered_ = 0;
  LatencyHistogram histogram_;
  std::vector<std::uint8_t> packet_;
  std::uint8_t buffer_[64 * 1024];
};

bool resolve(const Options& o, Shared& shared) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&shared.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&shared.address);
  if (inet_pton(AF_INET, o.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(o.port);
    shared.addressLength = sizeof(*v4);
    return true;
  }
  if (inet_pton(AF_INET6, o.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(o.port);
    shared.addressLength = sizeof(*v6);
    return true;
  }
  return false;
}

// TLS 1.3 only, one group and one cipher suite, so every server does the same work per
// byte and per handshake.
std::unique_ptr<SSL_CTX, SslCtxFree> makeClientContext(std::string& error) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 || SSL_CTX_set1_groups_list(ctx.get(), "P-256") != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256") != 1) {
    error = "client TLS context: " + openSslErrors();
    return nullptr;
  }
  // The servers use certificates made for the run; nothing is verified.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

nlohmann::json failure(const std::string& why) { return {{"error", why}}; }

}  // namespace

std::string checkOptions(const Options& o) {
  if (o.port == 0) return "--port is required";
  if (o.threads < 1 || o.threads > 64) return "--threads must be 1 to 64";
  if (o.udp && o.protocol != Protocol::zt) return "--udp needs --protocol zt";
  if (o.idleClients > 0) return {};
  if (o.streams < 1 || o.sendersPerStream < 1 || o.receiversPerStream < 1) {
    return "--streams, --senders and --receivers must be at least 1";
  }
  if (static_cast<long>(o.streams) * (o.sendersPerStream + o.receiversPerStream) > 100000) return "too many clients";
  if (o.payload < kPacketHeaderSize || o.payload > 30000) return "--payload must be 24 to 30000 bytes";
  if (o.rate < 0 || o.window < 1) return "--rate must be >= 0 and --window >= 1";
  if (o.durationS <= 0 || o.durationS > 3600 || o.drainS < 0 || o.drainS > 60) return "bad --duration or --drain";
  return {};
}

nlohmann::json runLoad(const Options& o) {
  if (const std::string problem = checkOptions(o); !problem.empty()) return failure(problem);
  const auto adapter = makeAdapter(o.protocol, o.udp);
  std::string error;
  const auto ctx = makeClientContext(error);
  if (!ctx) return failure(error);

  const bool idle = o.idleClients > 0;
  const int streamCount = idle ? o.idleClients : o.streams;
  std::vector<StreamState> streams(static_cast<std::size_t>(streamCount));
  for (auto& s : streams) {
    s.senders = idle ? 0 : o.sendersPerStream;
    s.receivers = idle ? 1 : o.receiversPerStream;
    s.progress.reset(new std::atomic<std::uint32_t>[static_cast<std::size_t>(s.senders) * s.receivers + 1]);
    for (int i = 0; i < s.senders * s.receivers; ++i) s.progress[static_cast<std::size_t>(i)].store(0);
  }

  Shared shared{o, *adapter, ctx.get(), streams};
  if (!resolve(o, shared)) return failure("--host must be an IPv4 or IPv6 address");

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) workers.push_back(std::make_unique<Worker>(shared));
  std::uint32_t index = 0;
  for (int s = 0; s < streamCount; ++s) {
    const int participants = idle ? 1 : o.sendersPerStream + o.receiversPerStream;
    for (int p = 0; p < participants; ++p) {
      auto conn = std::make_unique<Conn>();
      conn->index = index;
      conn->stream = static_cast<std::uint32_t>(s);
      conn->idle = idle;
      if (!idle) {
        if (p < o.sendersPerStream) conn->senderSlot = p;
        else conn->receiverSlot = p - o.sendersPerStream;
        conn->udp.wanted = o.udp && conn->receiverSlot >= 0;
        conn->lastSequence.assign(static_cast<std::size_t>(o.sendersPerStream), 0);
      }
      workers[index % workers.size()]->add(std::move(conn));
      ++index;
    }
  }
  const int total = static_cast<int>(index);

  // -1 when not sampled.
  auto sampleKb = [&](const char* key) -> double {
    const auto kb = o.serverPid > 0 ? processMemoryKb(o.serverPid, key) : std::nullopt;
    return kb ? static_cast<double>(*kb) : -1.0;
  };
  auto sampleCpu = [&]() -> double {
    const auto cpu = o.serverPid > 0 ? processCpuSeconds(o.serverPid) : std::nullopt;
    return cpu ? *cpu : -1.0;
  };
  auto sampleWrites = [&]() -> std::int64_t {
    const auto writes = o.serverPid > 0 ? processWriteCalls(o.serverPid) : std::nullopt;
    return writes ? static_cast<std::int64_t>(*writes) : -1;
  };
  const double rssBefore = sampleKb("VmRSS");
  const std::int64_t setupStart = nowNs();
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  auto stopAll = [&] {
    shared.phase.store(kStop);
    for (auto& t : threads) t.join();
    threads.clear();
  };
  auto sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };

  const std::int64_t setupDeadline = setupStart + static_cast<std::int64_t>(o.setupTimeoutS * 1e9);
  while (shared.ready.load() + shared.failed.load() < total && nowNs() < setupDeadline) sleepMs(5);
  const double setupS = seconds(nowNs() - setupStart);
  if (shared.failed.load() > 0 || shared.ready.load() < total) {
    stopAll();
    std::lock_guard lock(shared.errorMutex);
    return failure(std::to_string(shared.ready.load()) + " of " + std::to_string(total) + " clients ready after " +
                   std::to_string(setupS) + " s; " + (shared.firstError.empty() ? "set-up timed out" : shared.firstError));
  }

  nlohmann::json result = {{"protocol", protocolName(o.protocol)}, {"label", o.label}, {"clients", total},
                           {"setupS", setupS}};
  if (idle) {
    sleepMs(1000);  // let the server finish whatever the set-up started
    const double rssAfter = sampleKb("VmRSS");
    stopAll();
    result["mode"] = "idle";
    if (rssBefore >= 0 && rssAfter >= 0) {
      result["serverRssBeforeKb"] = rssBefore;
      result["serverRssAfterKb"] = rssAfter;
      result["bytesPerIdleClient"] = (rssAfter - rssBefore) * 1024.0 / o.idleClients;
    }
    return result;
  }

  sleepMs(300);  // subscriptions confirmed; give fan-out tables a moment to settle everywhere
  const double cpuStart = sampleCpu();
  const std::int64_t writesStart = sampleWrites();
  const auto switchesStart = o.serverPid > 0 ? processContextSwitches(o.serverPid) : std::nullopt;
  const double ownCpuStart = ownCpuSeconds();
  const std::int64_t runStart = nowNs();
  shared.phase.store(kRun, std::memory_order_release);
  const int senderCount = o.streams * o.sendersPerStream;
  const std::int64_t runEnd = runStart + static_cast<std::int64_t>(o.durationS * 1e9);
  while (nowNs() < runEnd && shared.sendersDone.load() < senderCount && shared.failed.load() == 0) sleepMs(2);
  shared.phase.store(kDrain, std::memory_order_release);
  const std::int64_t sendEnd = nowNs();

  // Every packet goes to every other participant of its stream.
  const std::uint64_t copies = static_cast<std::uint64_t>(o.sendersPerStream + o.receiversPerStream - 1);
  const std::int64_t drainDeadline = sendEnd + static_cast<std::int64_t>(o.drainS * 1e9);
  std::uint64_t lastDelivered = shared.delivered.load();
  std::int64_t lastChange = nowNs();
  sleepMs(5);  // the workers publish their last counts on their next turn
  for (;;) {
    const std::uint64_t delivered = shared.delivered.load();
    const std::int64_t now = nowNs();
    if (delivered != lastDelivered) {
      lastDelivered = delivered;
      lastChange = now;
    }
    if (delivered >= shared.sent.load() * copies || now >= drainDeadline || now - lastChange > kDrainQuietNs) break;
    sleepMs(2);
  }
  const std::int64_t deliveryEnd = std::max(lastChange, sendEnd);
  const double cpuEnd = sampleCpu();
  const std::int64_t writesEnd = sampleWrites();
  const auto switchesEnd = o.serverPid > 0 ? processContextSwitches(o.serverPid) : std::nullopt;
  const std::int64_t sampleEnd = nowNs();
  const double ownCpu = ownCpuSeconds() - ownCpuStart;
  const double peakKb = sampleKb("VmHWM");
  stopAll();

  LatencyHistogram latency;
  std::uint64_t sent = 0, delivered = 0, reordered = 0, corrupt = 0, dropped = 0, echoes = 0;
  std::uint64_t byDatagram = 0, byLink = 0, unreadable = 0;
  int failedLater = 0;
  for (const auto& w : workers) {
    latency.merge(w->histogram());
    for (const auto& c : w->conns()) {
      if (c->senderSlot >= 0) sent += c->nextSequence - 1;
      delivered += c->delivered;
      reordered += c->reordered;
      corrupt += c->corrupt;
      dropped += c->sendDropped;
      echoes += c->ownEchoes;
      byDatagram += c->udp.datagrams;
      byLink += c->udp.viaLink;
      unreadable += c->udp.unreadable;
      if (c->state == Conn::State::failed) ++failedLater;
    }
  }
  const std::uint64_t expected = sent * copies;
  const double elapsed = seconds(deliveryEnd - runStart);
  // Datagrams that do not decrypt or parse are corrupt deliveries too.
  corrupt += unreadable;
  result["mode"] = o.rate > 0 ? "open" : "closed";
  result["streams"] = o.streams;
  result["senders"] = o.sendersPerStream;
  result["receivers"] = o.receiversPerStream;
  result["payload"] = o.payload;
  result["rate"] = o.rate;
  result["window"] = o.rate > 0 ? 0 : o.window;
  result["sendS"] = seconds(sendEnd - runStart);
  result["sent"] = sent;
  result["expected"] = expected;
  result["delivered"] = delivered;
  result["lost"] = expected > delivered ? expected - delivered : 0;
  result["lossPct"] = expected > 0 ? 100.0 * static_cast<double>(expected > delivered ? expected - delivered : 0) /
                                         static_cast<double>(expected)
                                   : 0.0;
  result["senderDropped"] = dropped;
  result["reordered"] = reordered;
  result["corrupt"] = corrupt;
  result["ownEchoes"] = echoes;
  result["failedClients"] = failedLater;
  if (o.udp) {
    // Receivers' packets by path: all should come by datagram once the set-up is done.
    result["udp"] = true;
    result["udpDelivered"] = byDatagram;
    result["udpReceiversDeliveredByLink"] = byLink;
    result["udpUnreadable"] = unreadable;
  }
  if (failedLater > 0) {
    std::lock_guard lock(shared.errorMutex);
    result["firstFailure"] = shared.firstError;
  }
  result["deliveredPerSec"] = elapsed > 0 ? static_cast<double>(delivered) / elapsed : 0.0;
  result["latencyUs"] = {{"p50", latency.quantile(0.5)},
                         {"p99", latency.quantile(0.99)},
                         {"p999", latency.quantile(0.999)},
                         {"max", latency.max()}};
  result["loadToolCpuS"] = ownCpu;
  if (cpuStart >= 0 && cpuEnd >= 0) {
    result["serverCpuS"] = cpuEnd - cpuStart;
    result["serverCpuSPerMillion"] = delivered > 0 ? (cpuEnd - cpuStart) * 1e6 / static_cast<double>(delivered) : 0.0;
  }
  if (writesStart >= 0 && writesEnd >= writesStart) {
    const auto writes = static_cast<std::uint64_t>(writesEnd - writesStart);
    result["serverWrites"] = writes;
    result["deliveriesPerWrite"] = writes > 0 ? static_cast<double>(delivered) / static_cast<double>(writes) : 0.0;
  }
  if (const double sampled = seconds(sampleEnd - runStart); switchesStart && switchesEnd && sampled > 0) {
    // Over the same span as the CPU time: from the run's start to the end of the drain.
    const auto voluntary = static_cast<double>(switchesEnd->voluntary - switchesStart->voluntary);
    const auto involuntary = static_cast<double>(switchesEnd->involuntary - switchesStart->involuntary);
    result["serverVoluntarySwitchesPerSec"] = voluntary / sampled;
    result["serverInvoluntarySwitchesPerSec"] = involuntary / sampled;
    result["serverSwitchesPerDelivery"] = delivered > 0 ? (voluntary + involuntary) / static_cast<double>(delivered) : 0.0;
  }
  if (peakKb >= 0) result["serverPeakKb"] = peakKb;
  return result;
}

}  // namespace LoadTool
