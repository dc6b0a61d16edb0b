// One worker thread of a load run: its own epoll set over the TLS links (and the UDP
// sockets of the receivers on the router's streaming path) of the clients it was given,
// driving each from connect through set-up to sending and checking packets.
//
// Threads: runLoad makes the Shared state and the workers on the main thread, hands each
// worker its clients with add() before the threads start, and reads histogram() and conns()
// only after joining them. Everything else of a Worker runs on its own thread, inside run().
// Shared must outlive every worker.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "loadtool/Adapters.h"
#include "loadtool/LatencyHistogram.h"
#include "loadtool/LoadTypes.h"
#include "loadtool/UdpLeg.h"
#include "testclient/WireCodec.h"

namespace LoadTool {

// The run's phase in Shared::phase; the main thread moves it on, the workers follow.
enum Phase : int { kSetup = 0, kRun = 1, kDrain = 2, kStop = 3 };

inline std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// State every worker sees.
struct Shared {
  Shared(const Options& o, ProtocolAdapter& a, SSL_CTX* c, std::vector<StreamState>& s)
      : options(o), adapter(a), ctx(c), streams(s) {}

  // Constant once the workers start.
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

// Owns its clients' sockets and closes them when destroyed.
class Worker final : public PacketSink {
 public:
  explicit Worker(Shared& shared);
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void add(std::unique_ptr<Conn> conn);

  // Returns once Shared::phase is kStop.
  void run();

  void onPacket(Conn& conn, const std::uint8_t* packet, std::size_t size) override;

  const LatencyHistogram& histogram() const;
  const std::vector<std::unique_ptr<Conn>>& conns() const;

 private:
  void startConnects();
  void setInterest(Conn& conn, bool write);
  void fail(Conn& conn, std::string why);
  void becomeReady();
  void handle(Conn& conn, std::uint32_t events);
  void readGreeting(Conn& conn);
  void startTls(Conn& conn);
  void handshake(Conn& conn);
  void readAll(Conn& conn);
  void flush(Conn& conn);

  // The UDP streaming path (receivers with conn.udp.wanted).
  void readDatagrams(Conn& conn);
  void upkeepUdp();
  void confirmUdpReception(Conn& conn, std::int64_t now);
  void reportUdpReception(Conn& conn, std::int64_t now);
  void sendKeepAlive(Conn& conn, std::int64_t now);
  void advanceUdp(Conn& conn, std::int64_t now);

  // The senders.
  int nextSendTimeoutMs() const;
  void appendPacket(Conn& conn, std::int64_t now);
  void produce();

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

}  // namespace LoadTool
