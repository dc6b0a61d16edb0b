/*
 * Supplies the real parts that link tests run on: a libevent base driven by its own thread, a
 * loopback listening socket, one-time process set-up with TLS contexts from the test PKI, and
 * `connectClient`, which joins them into a started link. `connectClient` starts the test client's
 * connect on a second thread, accepts that connection, builds and starts a `Connection` on the
 * loop's base, then waits for the client's connect and for the link to see its own handshake.
 * Tests reach the loop thread only through `IoLoop::run`, and `IoLoop::stop` drains queued work
 * before the base is freed.
 */
#include "ConnectionTestHarness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "shared/Crypto/TlsContext.h"
#include "shared/Platform.h"

using namespace std::chrono_literals;

// ---- IoLoop -------------------------------------------------------------------------

IoLoop::IoLoop() {
  // Called first so the platform and crypto set-up has run before the base is created.
  LinkTestEnvironment::get();
  base_ = event_base_new();
  std::promise<pid_t> started;
  auto startedFuture = started.get_future();
  // `started` is captured by reference, and the constructor waits on its future below, so
  // `threadId()` is set before construction returns. EVLOOP_NO_EXIT_ON_EMPTY keeps the loop
  // running with no events registered, until `event_base_loopexit`.
  thread_ = std::thread([this, &started] {
    Platform::setThreadName("iod-test");
    started.set_value(static_cast<pid_t>(Platform::currentThreadId()));
    event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
  });
  threadId_ = startedFuture.get();
}

IoLoop::~IoLoop() {
  stop();
  event_base_free(base_);
}

bool IoLoop::run(std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::promise<void> done;
  };
  // The job lives on the heap because the callback runs later on the loop thread. The callback
  // deletes it after signalling, and it is deleted here only when scheduling failed.
  auto* job = new Job{std::move(fn), {}};
  auto done = job->done.get_future();
  // A zero timeout schedules the callback for the loop's next pass.
  const timeval now{0, 0};
  const int rc = event_base_once(
      base_, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* arg) {
        auto* j = static_cast<Job*>(arg);
        j->fn();
        j->done.set_value();
        delete j;
      },
      job, &now);
  if (rc != 0) {
    delete job;
    return false;
  }
  // False after kArrivalLimit even though the job is still queued and may run later.
  return done.wait_for(kArrivalLimit) == std::future_status::ready;
}

void IoLoop::stop() {
  // Guards the second call that the destructor makes after an explicit `stop()`.
  if (stopped_) return;
  stopped_ = true;
  // Two rounds, so a teardown scheduled by the first one's callbacks runs too.
  run([] {});
  run([] {});
  const timeval grace{0, 50 * 1000};
  // The 50 ms grace lets the loop keep handling events briefly before it exits.
  event_base_loopexit(base_, &grace);
  thread_.join();
  // Whatever is still queued runs here; the loop thread is gone.
  for (int i = 0; i < 4; ++i) event_base_loop(base_, EVLOOP_NONBLOCK);
}

// ---- LoopbackListener ------------------------------------------------------------------

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which `getsockname` reads back below.
  address.sin_port = 0;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  socklen_t length = sizeof(address);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // Only a readable socket makes poll return 1; a timeout or an error gives -1. The accepted
  // socket is non-blocking, ready for the event loop.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// ---- Environment ------------------------------------------------------------------------

LinkTestEnvironment& LinkTestEnvironment::get() {
  // Created on the first call and never destroyed; every later call returns the same instance.
  static LinkTestEnvironment* environment = new LinkTestEnvironment();
  return *environment;
}

LinkTestEnvironment::LinkTestEnvironment() {
  Platform::initialize();
  Crypto::initialize(nullptr, nullptr);
  pki_ = std::make_unique<TestPki>();
}

Crypto::SslCtxPtr LinkTestEnvironment::serverContext() const {
  Crypto::SslCtxPtr context = Crypto::createSslCtx(TLS_server_method());
  std::string error;
  const std::string chain = TestPki::chainPem({&pki_->leaf(), &pki_->intermediate()});
  if (!context || !Crypto::loadTlsCtxCertificateFromBuffers(context.get(), chain, pki_->leaf().keyPem, error)) {
    ADD_FAILURE() << "server context: " << error;
    return nullptr;
  }
  // Ask for a client certificate without requiring one, so privacy and identity
  // tests can present theirs.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  return context;
}

Crypto::SslCtxPtr LinkTestEnvironment::clientContext() const {
  Crypto::SslCtxPtr context = Crypto::createSslCtx(TLS_client_method());
  if (context) SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  return context;
}

// ---- Client links -------------------------------------------------------------------------

ClientLink::~ClientLink() {
  // The client is closed before the link is stopped.
  if (client) client->close();
  if (link) link->stop();
}

ClientLink connectClient(IoLoop& loop, LoopbackListener& listener, SSL_CTX* serverContext,
                         FakeConnectionHost& host, uint64_t id, const ClientLinkOptions& options) {
  ClientLink result;
  result.client = std::make_unique<TestClient::Client>();
  TestClient::ConnectOptions connect;
  connect.host = "127.0.0.1";
  connect.port = listener.port();
  connect.transport = options.transport;
  connect.timeout = kArrivalLimit;
  if (options.clientCertificate) {
    const TestPki& pki = LinkTestEnvironment::get().pki();
    connect.certificatePem = TestPki::chainPem({&pki.leaf(), &pki.intermediate()});
    connect.privateKeyPem = pki.leaf().keyPem;
  }
  TestClient::Client* client = result.client.get();
  // The client's connect blocks until the TLS handshake finishes, which needs the link accepted
  // and started below. Run on the test thread, it would never return.
  auto connected = std::async(std::launch::async, [client, connect] { return client->connect(connect); });

  const int fd = listener.accept();
  if (fd < 0) {
    ADD_FAILURE() << "no connection to accept";
    // Waits so the client's connect attempt has ended before the failure is returned.
    connected.wait();
    return result;
  }
  // Set before the link starts, so the link writes through the smaller send buffer from its first
  // byte.
  if (options.serverSendBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.serverSendBuffer, sizeof(options.serverSendBuffer));
  }
  sockaddr_in peer{};
  socklen_t peerLength = sizeof(peer);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  result.clientPort = ntohs(peer.sin_port);

  result.link = makeRef<Connection>(serverContext, id, fd, &host, loop.base());
  if (!options.authChallenge.empty()) {
    result.link->setAuthChallenge(options.authChallenge.data(), options.authChallenge.size());
  }
  // Must be set before `start()`.
  result.link->setMaxOutputBytes(options.maxOutputBytes);
  if (!result.link->start()) {
    ADD_FAILURE() << "link did not start";
    connected.wait();
    result.link = nullptr;
    return result;
  }
  if (!connected.get()) {
    ADD_FAILURE() << "client connect failed: " << client->lastError();
    return result;
  }
  // TLS 1.3 lets the client finish before the link has read the client's last flight:
  // wait for the link's own connected event to be handled, so that a test acting on the
  // link next (stopping it, say) does not race that event.
  const bool handshakeSeen = waitUntil([&] { return result.link->getSslCtx() != nullptr; });
  if (!handshakeSeen || !loop.run([] {})) {
    ADD_FAILURE() << "the link never saw its handshake complete";
  }
  // Applied once the handshake is done, to the client socket only.
  if (options.clientReceiveBuffer > 0) {
    ::setsockopt(client->nativeHandle(), SOL_SOCKET, SO_RCVBUF, &options.clientReceiveBuffer,
                 sizeof(options.clientReceiveBuffer));
  }
  return result;
}

