#pragma once

// Real parts for link tests: an event loop on its own thread, a loopback listener, a
// TLS server context from the test PKI, and links whose far end is the independent
// test client (tools/testclient).

#include <event2/event.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "FakeConnectionHost.h"
#include "net/Connection.h"
#include "shared/Crypto/CryptoInit.h"
#include "support/TestPki.h"
#include "testclient/Client.h"
#include "support/WaitUntil.h"

// How long a test waits for what must come (a message, a close): as long as
// waitUntil's default, and as cheap, since a wait ends as soon as it is satisfied.
inline constexpr std::chrono::milliseconds kArrivalLimit{20000};

// One libevent base run by its own thread, as an i/o pool runs it.
class IoLoop {
 public:
  IoLoop();
  // Stops the loop (see stop()) and frees the base.
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  event_base* base() const { return base_; }
  // The kernel id of the loop thread.
  pid_t threadId() const { return threadId_; }
  // Runs `fn` on the loop thread and waits for it (at most kArrivalLimit). False when
  // it did not run in time.
  bool run(std::function<void()> fn);
  // Lets the loop finish what is queued (link teardowns included), ends its thread,
  // and runs whatever is still pending on the caller's thread. Idempotent.
  void stop();

 private:
  event_base* base_ = nullptr;
  std::thread thread_;
  pid_t threadId_ = 0;
  bool stopped_ = false;
};

// A listening TCP socket on 127.0.0.1, port chosen by the system.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // The next accepted socket, or -1 after `timeout`.
  int accept(std::chrono::milliseconds timeout = kArrivalLimit);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Process set-up shared by the link tests: platform (libevent threading), crypto, and
// one test PKI.
class LinkTestEnvironment {
 public:
  static LinkTestEnvironment& get();
  const TestPki& pki() const { return *pki_; }
  // A server context with the PKI's leaf and its chain.
  Crypto::SslCtxPtr serverContext() const;
  // A client context that does not verify the far end (certificates are made here).
  Crypto::SslCtxPtr clientContext() const;

 private:
  LinkTestEnvironment();
  std::unique_ptr<TestPki> pki_;
};

// A link accepted on loopback with a test client at its far end.
struct ClientLink {
  RefPtr<Connection> link;
  std::unique_ptr<TestClient::Client> client;
  uint16_t clientPort = 0;

  ClientLink() = default;
  ClientLink(ClientLink&&) = default;
  ClientLink& operator=(ClientLink&&) = default;
  // Closes the client, stops the link (its transport is freed on the loop) and drops
  // the reference.
  ~ClientLink();
};

struct ClientLinkOptions {
  TestClient::Transport transport = TestClient::Transport::tls;
  // The client presents the PKI's leaf certificate.
  bool clientCertificate = false;
  // Set on the link before it starts.
  std::vector<uint8_t> authChallenge;
  size_t maxOutputBytes = Connection::kDefaultMaxOutputBytes;
  // Socket buffer sizes (0: the system's).
  int serverSendBuffer = 0;
  int clientReceiveBuffer = 0;
};

// Accepts one connection of a test client on `listener`, builds a started link on it
// (connection id `id`) and completes the client's connect. Null link on failure
// (reported with ADD_FAILURE).
ClientLink connectClient(IoLoop& loop, LoopbackListener& listener, SSL_CTX* serverContext,
                         FakeConnectionHost& host, uint64_t id, const ClientLinkOptions& options = {});

