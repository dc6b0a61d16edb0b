/*
 * Runs one worker's share of the clients on a single epoll loop: run() starts connects a few at a
 * time, waits on epoll and hands each event either to handle() (the TLS link) or to
 * readDatagrams() (the UDP socket, told apart by the low tag bit), then moves the UDP receivers on
 * and, during kRun, lets the senders produce. A link walks connecting, an optional clear-text
 * greeting, the TLS handshake and the adapter's set-up until the adapter or advanceUdp marks it
 * ready. readAll() hands decrypted bytes to the adapter, which is given the worker as its packet
 * sink, so checked packets arrive in onPacket(). The only state shared with other threads is
 * Shared: the phase, which is read only, the ready, failed, sent and delivered counters, and each
 * stream's progress array, which pure receivers write and closed-loop senders read.
 */
#include "loadtool/LoadWorker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "testclient/TlsStream.h"
#include "testclient/UdpStreamingClient.h"

namespace LoadTool {

namespace {

using TestClient::drainOpenSslErrors;

// Counted in inFlight_; a slot is given back by becomeReady() or by fail() on a client that was
// not yet ready, and only then does startConnects() open the next socket.
constexpr std::size_t kMaxConnectsInFlight = 32;        // per worker, so no listen backlog overflows
// 8 << 20 is 8,388,608 bytes not yet written; above that produce() counts the due packet in
// sendDropped instead of queueing it, but still uses up its sequence, so receivers see a gap.
constexpr std::size_t kOpenLoopBufferLimit = 8u << 20;  // beyond this an open-loop sender drops
// 256 KiB: a closed-loop sender stops queueing once this much is pending, even when its window
// would allow more.
constexpr std::size_t kClosedLoopBatchLimit = 256u << 10;
// Closed loop: when the slowest receiver's progress stands still this long while packets are
// out, those packets are taken as lost and the sender carries on. Well above the queueing
// delay of a server that is slow but loses nothing.
constexpr std::int64_t kCreditStallNs = 500'000'000;
// UDP path: an unanswered set-up keep-alive is sent again after this long, and the
// receivers' keep-alive clocks are looked at this often.
constexpr std::int64_t kKeepAliveRetryNs = 500'000'000;
// 20 ms, the least time between two rounds of upkeepUdp().
constexpr std::int64_t kUdpUpkeepNs = 20'000'000;
// Marks a UDP socket in epoll's data (a Conn is at least 8-byte aligned).
constexpr std::uint64_t kUdpTag = 1;

}  // namespace

Worker::Worker(Shared& shared) : shared_(shared) {}

// The SSL objects are freed afterwards, by SslFree, when conns_ is destroyed; closing the epoll
// descriptor drops its registrations, so the sockets are not removed one by one.
Worker::~Worker() {
  for (auto& conn : conns_) {
    if (conn->fd >= 0) ::close(conn->fd);
    closeUdpLeg(*conn);
  }
  if (epoll_ >= 0) ::close(epoll_);
}

// Keeps plain pointers for the sender and UDP lists; they stay valid because each Conn lives on
// the heap and moving its unique_ptr does not move it.
void Worker::add(std::unique_ptr<Conn> conn) {
  if (conn->senderSlot >= 0) senders_.push_back(conn.get());
  if (conn->udp.wanted) udpReceivers_.push_back(conn.get());
  conns_.push_back(std::move(conn));
}

void Worker::run() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    // Without an epoll set no client can progress, so each one is failed and reported to Shared.
    for (auto& conn : conns_) fail(*conn, std::string("epoll_create1: ") + std::strerror(errno));
    return;
  }
  epoll_event events[256];
  std::uint64_t sentReported = 0, deliveredReported = 0;
  while (shared_.phase.load(std::memory_order_acquire) != kStop) {
    startConnects();
    const int phase = shared_.phase.load(std::memory_order_acquire);
    // Closed loop gets 0 (a busy poll), open loop waits until the next due packet; in the other
    // phases a 10 ms wait keeps phase changes and new connects from going unseen.
    const int timeout = phase == kRun && !senders_.empty() ? nextSendTimeoutMs() : 10;
    const int n = epoll_wait(epoll_, events, 256, timeout);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      // TCP registrations store data.ptr, whose low bit is clear because a Conn is aligned, so
      // only UDP registrations carry kUdpTag.
      Conn& conn = *reinterpret_cast<Conn*>(static_cast<std::uintptr_t>(tag & ~kUdpTag));
      if (tag & kUdpTag) readDatagrams(conn);
      else handle(conn, events[i].events);
    }
    if (!udpReceivers_.empty()) upkeepUdp();
    // The phase is read again because the main thread may have ended kRun while this thread was
    // waiting.
    if (shared_.phase.load(std::memory_order_acquire) == kRun) produce();
    // Publish progress in batches so the main thread can tell when the drain is done.
    if (sent_ != sentReported) {
      // Only the growth since the last report is added, so each packet reaches the shared total
      // once.
      shared_.sent.fetch_add(sent_ - sentReported);
      sentReported = sent_;
    }
    if (delivered_ != deliveredReported) {
      shared_.delivered.fetch_add(delivered_ - deliveredReported);
      deliveredReported = delivered_;
    }
  }
}

void Worker::onPacket(Conn& conn, const std::uint8_t* packet, std::size_t size) {
  PacketHeader h{};
  // The size must equal the configured payload exactly; any other length counts as corrupt before
  // the header is even read.
  if (size != shared_.options.payload || size < kPacketHeaderSize) {
    ++conn.corrupt;
    return;
  }
  std::memcpy(&h, packet, sizeof(h));
  const auto& stream = shared_.streams[conn.stream];
  // Both padding bytes checked below must equal the low byte of the sequence: sequence 300 gives
  // 300 & 0xFF = 44.
  const std::uint8_t fill = static_cast<std::uint8_t>(h.sequence);
  if (h.magic != kPacketMagic || h.stream != conn.stream || h.senderSlot >= static_cast<std::uint32_t>(stream.senders) ||
      (size > kPacketHeaderSize && (packet[kPacketHeaderSize] != fill || packet[size - 1] != fill))) {
    ++conn.corrupt;
    return;
  }
  // fromDatagram_ is set by readDatagrams() only around its own call, so every other call counts
  // as a packet that came over the link.
  if (conn.udp.wanted) {
    if (fromDatagram_) ++conn.udp.datagrams;
    else ++conn.udp.viaLink;
  }
  if (static_cast<int>(h.senderSlot) == conn.senderSlot) {
    ++conn.ownEchoes;  // MQTT 3.1.1 cannot ask the broker to hold these back
    return;
  }
  // Sender and receiver share this process and its monotonic clock; a negative difference is
  // recorded as 0 and the rest in microseconds, so 1,500,000 ns is recorded as 1500.
  const std::int64_t latency = nowNs() - static_cast<std::int64_t>(h.sentNs);
  histogram_.record(latency > 0 ? static_cast<std::uint64_t>(latency / 1000) : 0);
  std::uint32_t& last = conn.lastSequence[h.senderSlot];
  // A sequence at or below the last one seen, including a duplicate, counts as reordered but is
  // still delivered; only a higher one moves the progress that closed-loop senders use as credit.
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

const LatencyHistogram& Worker::histogram() const { return histogram_; }

const std::vector<std::unique_ptr<Conn>>& Worker::conns() const { return conns_; }

// The connect is non-blocking and registered for EPOLLOUT only; handle() learns the outcome in the
// connecting state. A client that fails here has already taken an in-flight slot, which fail()
// gives back.
void Worker::startConnects() {
  while (nextToStart_ < conns_.size() && inFlight_ < kMaxConnectsInFlight) {
    Conn& conn = *conns_[nextToStart_++];
    ++inFlight_;
    conn.fd = ::socket(shared_.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (conn.fd < 0) {
      fail(conn, std::string("socket: ") + std::strerror(errno));
      continue;
    }
    const int one = 1;
    // Turns off Nagle's delay so small packets and set-up messages leave at once.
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

void Worker::setInterest(Conn& conn, bool write) {
  // Makes no system call when the armed mask already matches; EPOLLIN stays armed in every mask.
  if (conn.fd < 0 || conn.wantWrite == write) return;
  epoll_event ev{};
  ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
  ev.data.ptr = &conn;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &ev);
  conn.wantWrite = write;
}

void Worker::fail(Conn& conn, std::string why) {
  // A second failure keeps the first reason and is not reported again.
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
  // Any state short of ready still holds an in-flight slot; a ready client gave its slot back in
  // becomeReady().
  if (wasSettingUp && inFlight_ > 0) --inFlight_;
  shared_.reportFailure(conn);
}

void Worker::becomeReady() {
  // Frees an in-flight slot so the next client can connect; the main thread counts Shared::ready.
  if (inFlight_ > 0) --inFlight_;
  shared_.ready.fetch_add(1);
}

void Worker::handle(Conn& conn, std::uint32_t events) {
  switch (conn.state) {
    case Conn::State::connecting: {
      int error = 0;
      socklen_t length = sizeof(error);
      // SO_ERROR tells how the non-blocking connect ended; an event with neither error nor
      // EPOLLOUT is ignored.
      getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return fail(conn, std::string("connect: ") + std::strerror(error));
      if ((events & EPOLLOUT) == 0) return;
      conn.state = shared_.adapter.clearTextGreeting() ? Conn::State::greeting : Conn::State::handshaking;
      if (conn.state == Conn::State::greeting) {
        // Waits for the server's line with read interest only.
        setInterest(conn, false);
        return;
      }
      return startTls(conn);
    }
    case Conn::State::greeting: return readGreeting(conn);
    case Conn::State::handshaking: return handshake(conn);
    case Conn::State::setup:
    case Conn::State::ready:
      // Input goes first so the adapter's answers are queued before the flush; the UDP leg is
      // moved on after every link event because its notices arrive over the link.
      if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readAll(conn);
      if (conn.state != Conn::State::failed && (events & EPOLLOUT)) flush(conn);
      if (conn.udp.wanted) advanceUdp(conn, nowNs());
      return;
    case Conn::State::failed: return;
  }
}

void Worker::readGreeting(Conn& conn) {
  char buffer[4096];
  // Read only up to the line's end: the TLS handshake starts right after it.
  for (;;) {
    // One byte per call, so no byte after the CRLF is taken from the socket that the TLS layer
    // must read.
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
    // Running out of input keeps the greeting state, and the next event goes on with the partial
    // line held in conn.in.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    return fail(conn, n == 0 ? "closed before TLS" : std::string("recv: ") + std::strerror(errno));
  }
}

void Worker::startTls(Conn& conn) {
  conn.ssl.reset(SSL_new(shared_.ctx));
  if (!conn.ssl || SSL_set_fd(conn.ssl.get(), conn.fd) != 1) return fail(conn, "SSL_new: " + drainOpenSslErrors());
  SSL_set_connect_state(conn.ssl.get());
  conn.state = Conn::State::handshaking;
  handshake(conn);
}

// Re-entered from handle() on each event until the handshake is done; on success flush() sends
// whatever the adapter's begin() queued.
void Worker::handshake(Conn& conn) {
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
  fail(conn, "TLS handshake: " + drainOpenSslErrors());
}

void Worker::readAll(Conn& conn) {
  for (;;) {
    // Reads until OpenSSL has nothing more, since it may hold decrypted bytes that epoll never
    // reports.
    const int n = SSL_read(conn.ssl.get(), buffer_, sizeof(buffer_));
    if (n <= 0) {
      const int error = SSL_get_error(conn.ssl.get(), n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
      return fail(conn, error == SSL_ERROR_ZERO_RETURN ? "closed by the server"
                                                      : "read: " + drainOpenSslErrors() + " " + std::strerror(errno));
    }
    conn.in.insert(conn.in.end(), buffer_, buffer_ + n);
    const bool wasReady = conn.state == Conn::State::ready;
    // consume() advances inOffset past whole messages; a trailing partial message stays in the
    // buffer for the next read.
    if (!shared_.adapter.consume(conn, *this)) return fail(conn, conn.error);
    // Comparing the state before and after consume() makes becomeReady() run once, on the call
    // that finished set-up.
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

// Writes in chunks of at most 1 MiB; when OpenSSL needs the socket, EPOLLOUT is armed and the
// unsent rest waits for handle() to call again.
void Worker::flush(Conn& conn) {
  while (conn.pendingOut() > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(conn.pendingOut(), 1u << 20));
    const int n = SSL_write(conn.ssl.get(), conn.out.data() + conn.outOffset, chunk);
    if (n > 0) {
      conn.outOffset += static_cast<std::size_t>(n);
      continue;
    }
    const int error = SSL_get_error(conn.ssl.get(), n);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) return setInterest(conn, true);
    return fail(conn, "write: " + drainOpenSslErrors() + " " + std::strerror(errno));
  }
  conn.out.clear();
  conn.outOffset = 0;
  setInterest(conn, false);
}

// ---- The UDP streaming path (receivers with conn.udp.wanted) ----------------------------

void Worker::readDatagrams(Conn& conn) {
  UdpLeg& udp = conn.udp;
  while (udp.fd >= 0) {
    // Drains the socket until EAGAIN, then lets advanceUdp() react to any keep-alive reply that
    // came in.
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

void Worker::upkeepUdp() {
  const std::int64_t now = nowNs();
  // Throttled to once per 20 ms; these rounds drive the retries and the live keep-alives even when
  // no event arrives.
  if (now - lastUdpUpkeepNs_ < kUdpUpkeepNs) return;
  lastUdpUpkeepNs_ = now;
  for (Conn* conn : udpReceivers_) advanceUdp(*conn, now);
}

// Our op 17 (we receive the router's datagrams) and a round trip that reports it.
void Worker::confirmUdpReception(Conn& conn, std::int64_t now) {
  // Queued before the round trip so the router sees op 17 first; both go out in the flush inside
  // reportUdpReception().
  const auto rxOk = TestClient::encodeMessage(TestClient::opUdpStreamingRxOk, 0, nullptr, 0);
  conn.out.insert(conn.out.end(), rxOk.begin(), rxOk.end());
  reportUdpReception(conn, now);
}

void Worker::reportUdpReception(Conn& conn, std::int64_t now) {
  const auto roundtrip = TestClient::encodeJsonMessage(
      TestClient::opRoundtrip, conn.index, TestClient::roundtripBody(static_cast<std::uint64_t>(now), true));
  conn.out.insert(conn.out.end(), roundtrip.begin(), roundtrip.end());
  flush(conn);
}

void Worker::sendKeepAlive(Conn& conn, std::int64_t now) {
  std::string error;
  // A keep-alive that cannot be sent fails the whole client, TLS link included.
  if (!sendUdpKeepAlive(conn, now, error)) fail(conn, error);
}

// Moves the datagram side on as far as what has arrived allows; also keeps a live side
// alive at the offered interval.
void Worker::advanceUdp(Conn& conn, std::int64_t now) {
  UdpLeg& udp = conn.udp;
  if (conn.state == Conn::State::failed) return;
  if (udp.unavailable) return fail(conn, "the router stopped UDP streaming to this client (op 18)");
  // The socket is opened and registered, with the tagged pointer, only after the adapter has
  // stored the router's offer.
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
      // An unanswered keep-alive is sent again every 500 ms.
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
        // A UDP receiver counts as ready only here; the adapter does not make it ready over the
        // link.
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
      // The round trip is skipped when the keep-alive just failed the client.
      if (conn.state != Conn::State::failed) reportUdpReception(conn, now);
      return;
  }
}

int Worker::nextSendTimeoutMs() const {
  // Closed loop: credit comes from receivers on any thread, with no wake-up of its own, so
  // a thread with senders polls; it has a core of its own.
  if (shared_.options.rate <= 0) return 0;
  // Open loop: waits until the earliest due ready sender, at most 10 ms; 3.7 ms ahead gives 3, and
  // 0.4 ms gives 0, so the last millisecond is polled.
  std::int64_t next = INT64_MAX;
  for (const Conn* s : senders_) {
    if (s->state == Conn::State::ready) next = std::min(next, s->nextDueNs);
  }
  if (next == INT64_MAX) return 10;
  const std::int64_t waitNs = next - nowNs();
  return waitNs <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(10, waitNs / 1'000'000));
}

void Worker::appendPacket(Conn& conn, std::int64_t now) {
  const std::size_t size = shared_.options.payload;
  // Fills the whole packet with the sequence's low byte before laying the header over it, so the
  // padding matches what onPacket() checks.
  packet_.assign(size, static_cast<std::uint8_t>(conn.nextSequence));
  const PacketHeader h{kPacketMagic, conn.stream, static_cast<std::uint32_t>(conn.senderSlot), conn.nextSequence,
                       static_cast<std::uint64_t>(now)};
  std::memcpy(packet_.data(), &h, sizeof(h));
  shared_.adapter.appendPublish(conn, packet_.data(), size);
}

void Worker::produce() {
  const Options& o = shared_.options;
  for (Conn* conn : senders_) {
    if (conn->state != Conn::State::ready) continue;
    const bool limited = o.maxPackets > 0;
    // A sender past its limit is skipped before the end of the loop, so it adds to sendersDone
    // only once.
    if (limited && conn->nextSequence > o.maxPackets) continue;
    std::int64_t now = nowNs();
    if (o.rate > 0) {
      const auto interval = static_cast<std::int64_t>(1e9 / o.rate);
      // The first due time is spread over one interval by index: at 1000 packets/s the interval is
      // 1,000,000 ns, and index 1234 starts 234,000 ns late.
      if (conn->nextDueNs == 0) conn->nextDueNs = now + static_cast<std::int64_t>(conn->index % 1000) * interval / 1000;
      // A late wake-up sends every packet that has fallen due, one interval apart in sequence, not
      // just one.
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
      // Any rise in the slowest receiver's progress restarts the stall clock.
      if (minProgress > conn->lastMinProgress || conn->lastProgressNs == 0) {
        conn->lastMinProgress = minProgress;
        conn->lastProgressNs = now;
      } else if (lastSent > minProgress && now - conn->lastProgressNs > kCreditStallNs) {
        conn->creditBase = lastSent;  // what is still missing is lost; carry on
        conn->lastProgressNs = now;
      }
      const std::uint32_t base = std::max(minProgress, conn->creditBase);
      // With a window of 16, base 100 and nextSequence 110, nine packets are out, so sequences 110
      // to 116 are sent and the loop stops at 116 - 100 = 16.
      while (conn->nextSequence - 1 - base < static_cast<std::uint32_t>(o.window) &&
             conn->pendingOut() < kClosedLoopBatchLimit && !(limited && conn->nextSequence > o.maxPackets)) {
        appendPacket(*conn, now);
        ++conn->nextSequence;
        ++sent_;
      }
    }
    if (limited && conn->nextSequence > o.maxPackets) shared_.sendersDone.fetch_add(1);
    // One flush per sender per round lets a batch of packets go out in few SSL_write calls.
    flush(*conn);
  }
}

}  // namespace LoadTool
