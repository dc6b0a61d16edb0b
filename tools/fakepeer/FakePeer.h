// A scripted fake peer router for the mesh tests: a TLS server on 127.0.0.1 that a router
// dials as one of its peers. Written from the link format (the test client's codec), not
// from the router's code. One accept thread serves the links one after the other, each by
// the script chosen at construction:
//   closeAfterTls  completes the handshake and closes at once (the router must back off);
//   answerHello    reads the router's hello (op 12), answers it (op 13, "result" "OK")
//                  and holds the link until the router closes it or the peer stops.
//                  On that link it also records the loop probes (op 23) it receives,
//                  sends the probes a test hands it, and answers round-trip requests
//                  (op 10) after a set delay when it is told to.
// Every wait is bounded: sockets have 2-second time-outs and the accept loop polls its stop
// flag, so a peer nobody dials ends by itself when destroyed.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace FakePeerDetail {
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
}  // namespace FakePeerDetail

enum class FakePeerScript { closeAfterTls, answerHello };

struct FakePeerOptions {
  std::string certificatePem;  // leaf first, then its chain
  std::string keyPem;
  std::string id = "FAKE-PEER";  // the router id it answers with
  FakePeerScript script = FakePeerScript::closeAfterTls;
  uint16_t port = 0;  // 0: any free loopback port
  std::vector<std::string> capabilities;  // announced in the hello answer ("peerRt")
  int roundtripDelayMs = -1;              // answer op 10 this late; below 0: never
};

class FakePeer {
 public:
  explicit FakePeer(FakePeerOptions options);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // False when it could not listen (lastError says why).
  bool listening() const { return listenFd_ >= 0; }
  uint16_t port() const { return port_; }
  const std::string& lastError() const { return error_; }
  // Steady-clock milliseconds of every completed handshake, in order.
  std::vector<int64_t> sessionTimes() const;
  // The hellos (op 12 payloads) received.
  std::vector<nlohmann::json> hellos() const;
  // The loop probes (op 23 payloads) received.
  std::vector<nlohmann::json> loopProbes() const;
  // How many round-trip requests (op 10) arrived.
  size_t roundtripRequests() const;
  // Sends a loop probe with this path on the link being served (any thread); it goes
  // out within a poll slice, or never when no link is served.
  void sendLoopProbe(const nlohmann::json& path);
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);
  // What a served link received: hellos are answered, round trips scheduled. False
  // when the link failed.
  bool handle(SSL* ssl, uint16_t op, uint32_t transaction, const nlohmann::json& payload);
  // Writes the queued probes and the round-trip answers that are due.
  bool sendDue(SSL* ssl);

  FakePeerOptions options_;
  std::unique_ptr<SSL_CTX, FakePeerDetail::SslCtxFree> context_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int64_t> sessionTimes_;      // guarded by mutex_
  std::vector<nlohmann::json> hellos_;     // guarded by mutex_
  std::vector<nlohmann::json> loopProbes_;  // guarded by mutex_
  size_t roundtripRequests_ = 0;            // guarded by mutex_
  std::vector<std::vector<uint8_t>> outbox_;  // guarded by mutex_
  // Round-trip answers and when they are due; the serving thread only.
  std::deque<std::pair<int64_t, std::vector<uint8_t>>> lateAnswers_;
};
