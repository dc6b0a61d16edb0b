/*
 * Runs the fake peer. The constructor loads the certificate chain and key into a TLS server
 * context, then binds a loopback listener; with port 0, getsockname reads back the port the system
 * chose. It then starts one thread running acceptLoop. That thread polls the listener in 100 ms
 * slices and serves each accepted link to its end before accepting the next. serve records the
 * handshake time, then either shuts down at once or alternates between flushing queued output
 * (sendDue) and reading through the test client's Deframer into handle. Recorded payloads and
 * counters are kept under mutex_, so test threads can read copies while the serving thread writes,
 * whereas lateAnswers_ belongs to the serving thread alone.
 */
#include "fakepeer/FakePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>

#include "testclient/WireCodec.h"

namespace {

// Not among the test client's ops: only routers send it.
constexpr uint16_t kLoopProbeOp = 23;

// The steady clock does not jump, so handshake times and round-trip due times can be compared and
// subtracted.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// The first PEM certificate becomes the leaf, and every later one is added as an extra chain
// certificate. SSL_CTX_use_certificate keeps its own reference, so the leaf is freed here either
// way. An extra certificate passes to the context on success and is freed only on failure.
bool loadIdentity(SSL_CTX* context, const std::string& chainPem, const std::string& keyPem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())),
                                                   &BIO_free);
  X509* leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(context, leaf) != 1) {
    X509_free(leaf);
    return false;
  }
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(context, extra) != 1) X509_free(extra);
  }
  // Reading past the last certificate leaves an error on the OpenSSL queue. It is cleared so it is
  // not mistaken for a failure of the key load.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                    &BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  const bool ok = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

FakePeer::FakePeer(FakePeerOptions options) : options_(std::move(options)) {
  context_.reset(SSL_CTX_new(TLS_server_method()));
  // On failure no socket is made, so listening() reports false and lastError holds the reason.
  if (!context_ || !loadIdentity(context_.get(), options_.certificatePem, options_.keyPem)) {
    error_ = "cannot load the identity";
    return;
  }
  // SO_REUSEADDR lets a fixed port be bound again soon after an earlier peer closed it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.port);
  socklen_t length = sizeof(address);
  // getsockname reads back the bound address, which is how port 0 turns into the real port.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error_ = "cannot listen";
    if (fd >= 0) ::close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(address.sin_port);
  // The thread starts last, because acceptLoop uses listenFd_, which must already be set.
  thread_ = std::thread([this] { acceptLoop(); });
}

FakePeer::~FakePeer() { stop(); }

// The thread is joined before the listener is closed, so the loop never polls a closed descriptor.
// A second call finds the thread joined and the descriptor at -1, and does nothing.
void FakePeer::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

// Returns a copy taken under the lock, so callers on other threads can use it freely.
std::vector<int64_t> FakePeer::sessionTimes() const {
  std::lock_guard lock(mutex_);
  return sessionTimes_;
}

std::vector<nlohmann::json> FakePeer::hellos() const {
  std::lock_guard lock(mutex_);
  return hellos_;
}

void FakePeer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd waiting{listenFd_, POLLIN, 0};
    // The 100 ms wait bounds how long the loop takes to notice stopping_ when nobody dials. A
    // time-out or poll error simply loops again.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // serve blocks until the link ends, so a second dial waits in the listen backlog until then.
    serve(fd);
    ::close(fd);
  }
}

void FakePeer::serve(int fd) {
  // The 2-second time-outs bound the handshake and every blocking read and write on this link.
  const timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
  // A failed handshake records nothing. The error queue is cleared so it does not leak into the
  // next link's OpenSSL calls on this thread.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    sessionTimes_.push_back(steadyMs());
  }
  if (options_.script == FakePeerScript::closeAfterTls) {
    SSL_shutdown(ssl.get());
    return;
  }
  TestClient::Deframer deframer;
  std::deque<TestClient::Message> messages;
  uint8_t buffer[4096];
  while (!stopping_.load()) {
    if (!sendDue(ssl.get())) return;
    // Bytes already decrypted and buffered inside OpenSSL do not show as readable on the socket,
    // so poll is skipped while any are pending.
    if (SSL_pending(ssl.get()) == 0) {
      // Short slices, so queued probes and due answers go out without waiting for input.
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 50) == 0) continue;
    }
    const int count = SSL_read(ssl.get(), buffer, sizeof(buffer));
    if (count <= 0) {
      const int error = SSL_get_error(ssl.get(), count);
      ERR_clear_error();
      // A quiet link: the time-out only gives the stop flag a look.
      if (error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        continue;
      }
      // A clean close or any other error ends the link.
      return;
    }
    // A framing error ends the link; the deframer accepts nothing after an error.
    if (!deframer.feed(buffer, static_cast<size_t>(count), messages)) return;
    for (; !messages.empty(); messages.pop_front()) {
      const TestClient::Message& message = messages.front();
      // Payloads that are not JSON reach handle as a null value.
      if (!handle(ssl.get(), message.op, message.transaction, message.json().value_or(nlohmann::json()))) return;
    }
  }
  // Reached only when stopping_ was set while the link was still up.
  SSL_shutdown(ssl.get());
}

bool FakePeer::handle(SSL* ssl, uint16_t op, uint32_t transaction, const nlohmann::json& payload) {
  // Loop probes are recorded but never answered.
  if (op == kLoopProbeOp) {
    std::lock_guard lock(mutex_);
    loopProbes_.push_back(payload);
    return true;
  }
  if (op == TestClient::opRoundtrip) {
    {
      std::lock_guard lock(mutex_);
      ++roundtripRequests_;
    }
    // A negative delay counts the request but never schedules an answer.
    if (options_.roundtripDelayMs < 0) return true;
    // The client's timestamp is echoed back; a missing field or a non-object payload gives 0.
    const uint64_t clientTs = payload.is_object() ? payload.value("clientTs", uint64_t{0}) : 0;
    const nlohmann::json answer = {{"clientTs", clientTs}};
    // The due time is now plus a fixed delay, so entries are queued in due-time order. That is why
    // sendDue can stop at the first entry not yet due.
    lateAnswers_.emplace_back(steadyMs() + options_.roundtripDelayMs,
                              TestClient::encodeJsonMessage(TestClient::opRoundtripResponse, transaction, answer));
    return true;
  }
  // Any other op is ignored and the link stays up.
  if (op != TestClient::opPeerHello) return true;
  {
    std::lock_guard lock(mutex_);
    hellos_.push_back(payload);
  }
  const nlohmann::json answer = {{"id", options_.id},
                                 {"name", "fake"},
                                 {"capabilities", options_.capabilities},
                                 {"isMeshLeaf", false},
                                 {"domainName", ""},
                                 {"result", "OK"}};
  const TestClient::Bytes bytes = TestClient::encodeJsonMessage(TestClient::opPeerHelloResponse, transaction, answer);
  // A failed write returns false, which ends the link in serve.
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

// The outbox is swapped out under the lock, so the writes happen without holding mutex_ and probe
// senders are not blocked.
bool FakePeer::sendDue(SSL* ssl) {
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard lock(mutex_);
    out.swap(outbox_);
  }
  const int64_t now = steadyMs();
  // Takes entries from the front while their due time has passed. For example, a 200 ms delay
  // answers a request on the first pass at least 200 ms after it arrived.
  for (; !lateAnswers_.empty() && lateAnswers_.front().first <= now; lateAnswers_.pop_front()) {
    out.push_back(std::move(lateAnswers_.front().second));
  }
  for (const std::vector<uint8_t>& bytes : out) {
    // The first failed write ends the link, and the remaining queued bytes are dropped with the
    // local vector.
    if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) return false;
  }
  return true;
}

std::vector<nlohmann::json> FakePeer::loopProbes() const {
  std::lock_guard lock(mutex_);
  return loopProbes_;
}

size_t FakePeer::roundtripRequests() const {
  std::lock_guard lock(mutex_);
  return roundtripRequests_;
}

void FakePeer::sendLoopProbe(const nlohmann::json& path) {
  // Encoded outside the lock with transaction 0. Only the queue push is guarded.
  std::vector<uint8_t> bytes = TestClient::encodeJsonMessage(kLoopProbeOp, 0, nlohmann::json{{"path", path}});
  std::lock_guard lock(mutex_);
  outbox_.push_back(std::move(bytes));
}
