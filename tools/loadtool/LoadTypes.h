// Shared pieces of the load tool: the options of one run, the connection record every
// protocol adapter works on, and the packet layout that lets a receiver check what it got.
//
// Threads: a Conn belongs to exactly one worker thread (the one whose epoll set holds its
// socket) from creation to the end of the run; only the atomics of StreamState are read
// across threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "testclient/UdpStreamingClient.h"

namespace LoadTool {

enum class Protocol { zt, mqtt5, mqtt311, nats };

struct Options {
  Protocol protocol = Protocol::zt;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  int streams = 1;
  int sendersPerStream = 1;
  int receiversPerStream = 1;  // participants that only listen
  std::size_t payload = 64;    // application bytes per packet, at least kPacketHeaderSize
  double rate = 0;             // packets/s per sender; 0 runs closed-loop
  int window = 16;             // closed loop: packets a sender may have ahead of its slowest receiver
  double durationS = 2;
  std::uint64_t maxPackets = 0;  // per sender; 0 is no limit beyond the duration
  double drainS = 3;             // longest wait for stragglers after the senders stop
  int threads = 2;
  int idleClients = 0;  // > 0: connect this many idle clients and measure the server's memory
  int serverPid = 0;    // > 0: sample the server's CPU time and memory from /proc
  double setupTimeoutS = 60;
  std::string label;  // copied into the result, for the table maker
  // The router only: pure receivers take the router's UDP streaming offer and get their
  // stream data as encrypted datagrams; senders keep publishing over their TLS link.
  bool udp = false;
};

// Packet layout, little-endian, padded with zeros to the payload size:
// magic, stream, sender slot within the stream, sequence (from 1), send time (ns, steady).
inline constexpr std::uint32_t kPacketMagic = 0x444F4C5A;
inline constexpr std::size_t kPacketHeaderSize = 24;

struct PacketHeader {
  std::uint32_t magic;
  std::uint32_t stream;
  std::uint32_t senderSlot;
  std::uint32_t sequence;
  std::uint64_t sentNs;
};
static_assert(sizeof(PacketHeader) == kPacketHeaderSize);

// Progress of one stream, read by its senders (closed-loop credit) and written by its
// pure receivers: progress[receiver * senders + slot] is the highest sequence that receiver
// has seen from that sender.
struct StreamState {
  int senders = 0;
  int receivers = 0;
  std::unique_ptr<std::atomic<std::uint32_t>[]> progress;
  std::unique_ptr<std::atomic<std::uint64_t>[]> sent;  // per sender slot
};

struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// The datagram side of a receiver on the router's UDP streaming path. Set-up walks the
// stages in order: the offer (op 16) and the stream registration, a keep-alive answered by
// datagram and op 17 on the link, our op 17 and a round trip with "skuUdpRxOk", then one
// more answered keep-alive, after which the router fans the stream out to us by datagram.
struct UdpLeg {
  enum class Stage { waitOffer, firstKeepAlive, confirming, switching, live };

  bool wanted = false;  // constant after creation
  int fd = -1;
  Stage stage = Stage::waitOffer;
  std::optional<TestClient::StreamingOffer> offer;  // set by the adapter, consumed by the worker
  std::shared_ptr<const TestClient::StreamingCipher> cipher;  // null when the router does not encrypt
  std::uint64_t sessionId = 0;
  std::uint32_t counter = 0;  // of the last datagram we sent
  std::int64_t keepAliveIntervalNs = 15'000'000'000;
  std::int64_t lastKeepAliveNs = 0;

  // Link notices, set by the adapter.
  bool registered = false;
  bool routerReceivesUs = false;  // op 17
  bool roundtripAnswered = false;  // op 11
  bool unavailable = false;        // op 18
  bool keepAliveAnswered = false;  // a keep-alive reply arrived since the last keep-alive

  std::uint64_t datagrams = 0;    // stream packets that came by datagram
  std::uint64_t viaLink = 0;      // stream packets that came over the TLS link instead
  std::uint64_t unreadable = 0;   // datagrams that did not decrypt or parse
};

struct Conn {
  enum class State { connecting, greeting, handshaking, setup, ready, failed };

  // Constant after creation.
  std::uint32_t index = 0;   // global, also the client id
  std::uint32_t stream = 0;  // stream number
  int senderSlot = -1;       // >= 0 for senders
  int receiverSlot = -1;     // >= 0 for pure receivers
  bool idle = false;

  int fd = -1;
  std::unique_ptr<SSL, SslFree> ssl;
  State state = State::connecting;
  std::string error;
  bool wantWrite = false;  // EPOLLOUT is armed

  std::vector<std::uint8_t> in;
  std::size_t inOffset = 0;
  std::vector<std::uint8_t> out;
  std::size_t outOffset = 0;

  // Adapter state.
  std::string channel;  // topic or subject, made once
  std::uint16_t token = 0;  // the router's token for this client's stream

  // Sender state.
  std::uint32_t nextSequence = 1;
  std::int64_t nextDueNs = 0;
  std::uint32_t creditBase = 0;  // sequences at or below this count as settled
  std::uint32_t lastMinProgress = 0;
  std::int64_t lastProgressNs = 0;
  std::uint64_t sendDropped = 0;

  // Receiver state.
  std::vector<std::uint32_t> lastSequence;  // per sender slot
  std::uint64_t delivered = 0;
  std::uint64_t reordered = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t ownEchoes = 0;

  UdpLeg udp;

  std::size_t pendingOut() const { return out.size() - outOffset; }
  const std::uint8_t* input() const { return in.data() + inOffset; }
  std::size_t inputSize() const { return in.size() - inOffset; }
  void consumeInput(std::size_t n) { inOffset += n; }
};

inline void putBigEndian16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline std::uint16_t readBigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace LoadTool
