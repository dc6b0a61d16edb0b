/*
 * Opens a TLS-over-TCP or QUIC client link with OpenSSL and drives it without blocking, each call
 * bounded by a deadline. TlsStream::connect builds the SSL_CTX with the TLS or QUIC client method,
 * applies the version pin, client certificate and peer verification, then either opens a TCP
 * socket wrapped in a BIO that sends with MSG_NOSIGNAL or sets up QUIC over a connected UDP
 * socket. It then loops on SSL_connect. writeAll() and read() loop on SSL_write_ex and
 * SSL_read_ex, and on WANT_READ or WANT_WRITE they wait in waitFor() until the deadline. For QUIC,
 * waitFor() also runs the protocol engine. Any failure sets broken_ and error_, and every later
 * call then reports the stream closed. close() tries to send the shutdown once, without blocking,
 * and closes the descriptor.
 */
#include "testclient/TlsStream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/quic.h>
#include <openssl/x509.h>

namespace TestClient {

namespace {

struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct AddrinfoFree { void operator()(addrinfo* p) const { freeaddrinfo(p); } };

// BIO_new_mem_buf reads the string's buffer without copying it, so the text must outlive the BIO;
// here it is a field of the caller's options.
std::unique_ptr<BIO, BioFree> memBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Rounded up, so a wait never ends before its deadline.
int remainingMs(Clock::time_point deadline) {
  // Rounding up turns 1.2 ms left into 2 ms. The cap of 1000000 ms keeps the value inside an int
  // for poll(); pollUntil() polls again if the cap ends a wait early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Polls until `events` or the deadline; 1 ready, 0 deadline, -1 error (errno set).
int pollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, remainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    // A zero return before the deadline, for example after rounding or the cap, polls again rather
    // than reporting a time-out.
    if (rc == 0 && Clock::now() < deadline) continue;  // woke early; the deadline is what counts
    if (rc <= 0) return rc;
    return 1;  // ready, or POLLERR/POLLHUP which the next call reports
  }
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own socket BIO uses write(), and a
// write to a link the far end has reset would raise SIGPIPE and end the whole test process.
int noSigpipeWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  // The descriptor is stored as an integer in the BIO's data pointer by newSocketBio().
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  // Retry flags from an earlier EAGAIN are cleared first and set again only on a new EAGAIN, which
  // is how SSL_write reports WANT_WRITE to writeAll().
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    // For any other errno the retry flags stay clear, so OpenSSL reports SSL_ERROR_SYSCALL and the
    // caller's errnoText() still sees errno.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int noSigpipeRead(BIO* bio, char* data, size_t size, size_t* readBytes) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      *readBytes = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      // Zeroing errno lets read() tell an orderly end of stream, reported as plain "closed by far
      // end", from a reset that carries its errno text.
      errno = 0;  // orderly end of stream
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

// Only flush, which has nothing to do because send() is unbuffered, and the request for the
// descriptor are answered; every other control returns 0.
long noSigpipeCtrl(BIO* bio, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    default:
      return 0;
  }
}

const BIO_METHOD* noSigpipeSocketMethod() {
  // Lives for the process; built once, thread-safely, on first use.
  static BIO_METHOD* const method = [] {
    // If the method cannot be built, the static holds null for the rest of the process and every
    // later newSocketBio() returns null, which connect reports as "SSL_new failed".
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "zt test client socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, noSigpipeWrite);
      BIO_meth_set_read_ex(m, noSigpipeRead);
      BIO_meth_set_ctrl(m, noSigpipeCtrl);
    }
    return m;
  }();
  return method;
}

// The BIO never closes the descriptor; TlsStream closes fd_ itself in close().
BIO* newSocketBio(int fd) {
  const BIO_METHOD* method = noSigpipeSocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  return bio;
}

// Opens a non-blocking socket connected to one of the host's addresses.
int connectTcp(const TlsOptions& o, Clock::time_point deadline, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string port = std::to_string(o.port);
  if (const int rc = ::getaddrinfo(o.host.c_str(), port.c_str(), &hints, &raw); rc != 0) {
    error = "cannot resolve '" + o.host + "': " + gai_strerror(rc);
    return -1;
  }
  std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
  // This text stands when the list is empty; otherwise each failed address overwrites it, so the
  // error of the last address tried is reported.
  error = "no address for '" + o.host + "'";
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errnoText("socket");
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect finishes when the socket turns writable; SO_ERROR then tells whether
    // it succeeded.
    if (rc < 0 && errno == EINPROGRESS) {
      rc = pollUntil(fd, POLLOUT, deadline);
      // A time-out ends the whole attempt instead of trying the next address, because the deadline
      // is shared by all of them.
      if (rc == 0) {
        error = "connect to " + o.host + ":" + port + " timed out";
        ::close(fd);
        return -1;
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) < 0) {
        error = errnoText("connect");
        ::close(fd);
        continue;
      }
      // The socket's error is copied into errno so that the errnoText() below reports the real
      // reason.
      if (soError != 0) {
        errno = soError;
        rc = -1;
      } else {
        rc = 0;
      }
    }
    if (rc < 0) {
      error = errnoText(("connect to " + o.host + ":" + port).c_str());
      ::close(fd);
      continue;
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // latency matters more here
    error.clear();
    return fd;
  }
  return -1;
}

// Loads the client certificate, its chain and key from PEM texts.
bool useClientCertificate(SSL_CTX* ctx, const TlsOptions& o, std::string& error) {
  // The first certificate in certificatePem is the leaf, and any that follow in the same text are
  // added as its chain.
  auto bio = memBio(o.certificatePem);
  std::unique_ptr<X509, X509Free> leaf(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    error = "cannot use client certificate: " + drainOpenSslErrors();
    return false;
  }
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The add0 call takes ownership of the certificate on success, so it is freed here only when
    // adding fails.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      error = "cannot add chain certificate: " + drainOpenSslErrors();
      return false;
    }
  }
  ERR_clear_error();  // the end of the PEM text leaves a "no start line" entry
  auto keyBio = memBio(o.privateKeyPem);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                                                 : nullptr);
  // SSL_CTX_check_private_key rejects a key that does not match the leaf certificate.
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    error = "cannot use client private key: " + drainOpenSslErrors();
    return false;
  }
  return true;
}

bool useTrustAnchors(SSL_CTX* ctx, const TlsOptions& o, std::string& error) {
  // An empty caPem trusts the system CA bundle at its fixed path.
  if (o.caPem.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, "/etc/ssl/certs/ca-certificates.crt", nullptr) != 1) {
      error = "cannot load the system CA bundle: " + drainOpenSslErrors();
      return false;
    }
    return true;
  }
  auto bio = memBio(o.caPem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  // The store takes its own reference to each certificate, so the one read is freed right after
  // adding.
  while (X509* ca = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
    const int ok = X509_STORE_add_cert(store, ca);
    X509_free(ca);
    if (ok != 1) {
      error = "cannot add CA certificate: " + drainOpenSslErrors();
      return false;
    }
    ++added;
  }
  ERR_clear_error();
  // A caPem with no readable certificate is an error rather than an empty set of trust anchors.
  if (added == 0) {
    error = "no CA certificate in caPem";
    return false;
  }
  return true;
}

}  // namespace

std::string drainOpenSslErrors() {
  std::string text;
  // Pops every queued error, oldest first, and joins them with " | "; the text is empty when the
  // queue was empty.
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += " | ";
    text += buf;
  }
  return text;
}

// The default protocol offered over QUIC, given in the length-prefixed list form that
// SSL_set_alpn_protos takes.
std::string zentrailAlpn() { return std::string("\x0fqvx-zentrail-v1", 16); }

std::unique_ptr<TlsStream> TlsStream::connect(const TlsOptions& o, std::string& error) {
  // Stale errors of this thread are cleared so that drainOpenSslErrors() reports only this
  // attempt.
  ERR_clear_error();
  const auto deadline = Clock::now() + o.timeout;
  std::unique_ptr<TlsStream> s(new TlsStream());
  s->quic_ = o.quic;
  s->ctx_.reset(SSL_CTX_new(o.quic ? OSSL_QUIC_client_method() : TLS_client_method()));
  if (!s->ctx_) {
    error = "SSL_CTX_new failed: " + drainOpenSslErrors();
    return nullptr;
  }
  SSL_CTX* ctx = s->ctx_.get();
  // A non-zero tlsVersion pins the minimum and the maximum to that one version; QUIC ignores the
  // pin.
  if (o.tlsVersion != 0 && !o.quic &&
      (SSL_CTX_set_min_proto_version(ctx, o.tlsVersion) != 1 || SSL_CTX_set_max_proto_version(ctx, o.tlsVersion) != 1)) {
    error = "cannot pin TLS version: " + drainOpenSslErrors();
    return nullptr;
  }
  // A far end that drops the TCP connection without close_notify is reported as closed,
  // which is what a test of link closure wants to see.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write_ex return with part of the data written, which writeAll() loops
  // over; the moving-buffer mode allows a retry from a different buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Loading starts when either PEM text is given, so a certificate without a key, or a key without
  // one, fails with an error.
  if (!o.certificatePem.empty() || !o.privateKeyPem.empty()) {
    if (!useClientCertificate(ctx, o, error)) return nullptr;
  }
  if (o.verifyPeer) {
    if (!useTrustAnchors(ctx, o, error)) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  if (o.quic) {
    if (!s->connectQuic(o, deadline, error)) return nullptr;
    return s;
  }
  // On this and every later failure, the TlsStream destructor closes fd_ and frees the SSL.
  s->fd_ = connectTcp(o, deadline, error);
  if (s->fd_ < 0) return nullptr;
  s->ssl_.reset(SSL_new(ctx));
  BIO* bio = s->ssl_ ? newSocketBio(s->fd_) : nullptr;
  if (bio == nullptr) {
    error = "SSL_new failed: " + drainOpenSslErrors();
    return nullptr;
  }
  // The same BIO serves both directions, and SSL_set_bio takes the single reference it was created
  // with.
  SSL_set_bio(s->ssl_.get(), bio, bio);  // the SSL now owns the BIO; the BIO does not own fd_
  if (!o.sni.empty() && SSL_set_tlsext_host_name(s->ssl_.get(), o.sni.c_str()) != 1) {
    error = "cannot set server name '" + o.sni + "': " + drainOpenSslErrors();
    return nullptr;
  }
  for (;;) {
    const int rc = SSL_connect(s->ssl_.get());
    if (rc == 1) break;
    const int e = SSL_get_error(s->ssl_.get(), rc);
    // WANT_READ and WANT_WRITE wait and retry; once waitFor() returns 0 or less, the same codes
    // mean the deadline passed.
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && s->waitFor(e, deadline) > 0) continue;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      error = "TLS handshake with " + o.host + ":" + std::to_string(o.port) + " timed out";
    } else {
      std::string detail = drainOpenSslErrors();
      if (detail.empty()) detail = e == SSL_ERROR_SYSCALL ? "connection closed by far end" : "error " + std::to_string(e);
      // With verification on, the certificate check's reason is added, since the error queue alone
      // often does not say why the handshake failed.
      const long verify = SSL_get_verify_result(s->ssl_.get());
      if (o.verifyPeer && verify != X509_V_OK) detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      error = "TLS handshake with " + o.host + ":" + std::to_string(o.port) + " failed: " + detail;
    }
    return nullptr;
  }
  return s;
}

bool TlsStream::connectQuic(const TlsOptions& o, Clock::time_point deadline, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string port = std::to_string(o.port);
  if (const int rc = ::getaddrinfo(o.host.c_str(), port.c_str(), &hints, &raw); rc != 0) {
    error = "cannot resolve '" + o.host + "': " + gai_strerror(rc);
    return false;
  }
  std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
  // Only the first resolved address is tried for QUIC.
  const addrinfo* ai = list.get();
  fd_ = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, ai->ai_addr, ai->ai_addrlen) != 0) {
    error = errnoText("UDP connect");
    return false;
  }
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) {
    error = "SSL_new failed: " + drainOpenSslErrors();
    return false;
  }
  const std::string alpn = o.quicAlpn.empty() ? zentrailAlpn() : o.quicAlpn;
  if (SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size())) != 0) {
    error = "cannot offer ALPN: " + drainOpenSslErrors();
    return false;
  }
  if (!o.sni.empty() && SSL_set_tlsext_host_name(ssl_.get(), o.sni.c_str()) != 1) {
    error = "cannot set server name '" + o.sni + "': " + drainOpenSslErrors();
    return false;
  }
  // A QUIC client needs its peer address given explicitly. It is built from the resolved address,
  // whose port is already in network byte order as BIO_ADDR_rawmake expects.
  BIO_ADDR* peer = BIO_ADDR_new();
  bool peerSet = false;
  if (peer != nullptr) {
    if (ai->ai_family == AF_INET) {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      peerSet = BIO_ADDR_rawmake(peer, AF_INET, &in4->sin_addr, sizeof(in4->sin_addr), in4->sin_port) == 1;
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      peerSet = BIO_ADDR_rawmake(peer, AF_INET6, &in6->sin6_addr, sizeof(in6->sin6_addr), in6->sin6_port) == 1;
    }
    peerSet = peerSet && SSL_set1_initial_peer_addr(ssl_.get(), peer) == 1;
    BIO_ADDR_free(peer);
  }
  // Non-blocking mode makes SSL_connect, SSL_read_ex and SSL_write_ex return WANT codes, so
  // waitFor() can bound each call by its deadline.
  if (!peerSet || SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_set_blocking_mode(ssl_.get(), 0) != 1) {
    error = "cannot set up the QUIC connection: " + drainOpenSslErrors();
    return false;
  }
  // Zero leaves the idle time-out at OpenSSL's default.
  if (o.quicIdleTimeoutMs != 0 &&
      SSL_set_feature_request_uint(ssl_.get(), SSL_VALUE_QUIC_IDLE_TIMEOUT, o.quicIdleTimeoutMs) != 1) {
    error = "cannot ask for the idle time-out: " + drainOpenSslErrors();
    return false;
  }
  for (;;) {
    const int rc = SSL_connect(ssl_.get());
    if (rc == 1) return true;
    const int e = SSL_get_error(ssl_.get(), rc);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && waitFor(e, deadline) > 0) continue;
    const std::string where = "QUIC handshake with " + o.host + ":" + port;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      error = where + " timed out";
    } else {
      std::string detail = drainOpenSslErrors();
      SSL_CONN_CLOSE_INFO info{};
      // For a refused QUIC handshake, the close info tells which end closed and with which error
      // code.
      if (SSL_get_conn_close_info(ssl_.get(), &info, sizeof info) == 1) {
        detail += " (closed by " + std::string((info.flags & SSL_CONN_CLOSE_FLAG_LOCAL) != 0 ? "this end" : "far end") +
                  ", error code " + std::to_string(info.error_code) + ")";
      }
      error = where + " failed: " + detail;
    }
    return false;
  }
}

TlsStream::~TlsStream() { close(); }

int TlsStream::waitFor(int sslError, Clock::time_point deadline) {
  // For QUIC, poll() ends at whichever comes first, the deadline or the engine's own timer. The
  // engine then runs whether or not a datagram came, and 1 is returned while the deadline has not
  // passed, so the caller tries again.
  if (quic_) {
    // Wait for a datagram or the engine's next deadline, then let the engine work.
    short events = POLLIN;
    if (SSL_net_write_desired(ssl_.get()) != 0) events |= POLLOUT;
    timeval tv{};
    int infinite = 1;
    Clock::time_point until = deadline;
    // With infinite set there is no engine timer. With an engine timer of 20 ms and 5 s to the
    // deadline, poll() waits 20 ms.
    if (SSL_get_event_timeout(ssl_.get(), &tv, &infinite) == 1 && infinite == 0) {
      const auto engine = Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      if (engine < until) until = engine;
    }
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, remainingMs(until));
    // EINTR counts as an ordinary wake-up, so the engine still runs.
    if (rc < 0 && errno != EINTR) {
      error_ = errnoText("poll");
      return -1;
    }
    SSL_handle_events(ssl_.get());
    return Clock::now() < deadline ? 1 : 0;
  }
  // For TCP, waits for the direction OpenSSL asked for: writable on WANT_WRITE, readable
  // otherwise.
  const short events = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  const int rc = pollUntil(fd_, events, deadline);
  if (rc < 0) error_ = errnoText("poll");
  return rc;
}

bool TlsStream::fail(const std::string& what) {
  broken_ = true;
  error_ = what;
  return false;
}

bool TlsStream::writeAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  // A broken stream keeps reporting the error that broke it.
  if (broken_ || !ssl_) return fail(error_.empty() ? "stream is closed" : error_);
  ERR_clear_error();
  while (size > 0) {
    std::size_t written = 0;
    // With partial writes, `written` can be less than `size`; the loop advances past the bytes
    // already taken.
    const int rc = SSL_write_ex(ssl_.get(), data, size, &written);
    if (rc == 1) {
      data += written;
      size -= written;
      continue;
    }
    const int e = SSL_get_error(ssl_.get(), rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const int rc = waitFor(e, deadline);
      if (rc > 0) continue;
      return fail(rc < 0 ? error_ : "write timed out with " + std::to_string(size) + " bytes unsent");
    }
    std::string detail = drainOpenSslErrors();
    if (detail.empty()) detail = e == SSL_ERROR_SYSCALL ? errnoText("send") : "SSL error " + std::to_string(e);
    return fail("write failed: " + detail);
  }
  // This drain starts only after SSL_write_ex has taken every byte, and it shares the same
  // deadline.
  if (quic_) {
    // QUIC sends only while its engine runs: drive it until the far end has
    // acknowledged every byte, as a TCP socket would have sent them by itself.
    uint64_t used = 0;
    while (SSL_get_stream_write_buf_used(ssl_.get(), &used) == 1 && used > 0) {
      const int rc = waitFor(SSL_ERROR_WANT_READ, deadline);
      if (rc <= 0) return fail(rc < 0 ? error_ : "write not acknowledged in time, " + std::to_string(used) + " bytes");
    }
  }
  return true;
}

TlsStream::ReadStatus TlsStream::read(Bytes& out, Clock::time_point deadline) {
  if (broken_ || !ssl_) {
    if (error_.empty()) error_ = "stream is closed";
    return ReadStatus::closed;
  }
  ERR_clear_error();
  // 16384 bytes is the largest plaintext a single TLS record carries.
  std::uint8_t buf[16384];
  for (;;) {
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), buf, sizeof buf, &n);
    if (rc == 1) {
      out.insert(out.end(), buf, buf + n);
      // Take what is already decrypted or sitting in the socket, without waiting.
      while (SSL_pending(ssl_.get()) > 0 && SSL_read_ex(ssl_.get(), buf, sizeof buf, &n) == 1) {
        out.insert(out.end(), buf, buf + n);
      }
      return ReadStatus::data;
    }
    const int e = SSL_get_error(ssl_.get(), rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const int rc = waitFor(e, deadline);
      if (rc > 0) continue;
      if (rc == 0) return ReadStatus::timeout;
      broken_ = true;
      return ReadStatus::error;
    }
    // ZERO_RETURN means the far end sent close_notify.
    if (e == SSL_ERROR_ZERO_RETURN) {
      broken_ = true;
      error_ = "closed by far end";
      return ReadStatus::closed;
    }
    // A closed QUIC connection is reported as the link closing, not as a read error.
    if (quic_ && SSL_get_stream_read_state(ssl_.get()) == SSL_STREAM_STATE_CONN_CLOSED) {
      ERR_clear_error();
      broken_ = true;
      error_ = "connection closed by far end";
      return ReadStatus::closed;
    }
    std::string detail = drainOpenSslErrors();
    // An empty error queue with SSL_ERROR_SYSCALL is an end of the socket. An errno of 0 is what
    // noSigpipeRead leaves at an orderly end, and anything else, such as a reset, is added to the
    // text.
    if (e == SSL_ERROR_SYSCALL && detail.empty()) {
      broken_ = true;
      error_ = errno == 0 ? "closed by far end" : errnoText("closed by far end");
      return ReadStatus::closed;
    }
    broken_ = true;
    error_ = "read failed: " + (detail.empty() ? "SSL error " + std::to_string(e) : detail);
    return ReadStatus::error;
  }
}

void TlsStream::close() {
  // QUIC closes at once without blocking, and one engine run sends the close before the socket
  // goes. A broken TLS stream gets no shutdown attempt.
  if (ssl_ && quic_) {
    // Close the connection at once and send the close before the socket goes.
    SSL_SHUTDOWN_EX_ARGS args{};
    (void)SSL_shutdown_ex(ssl_.get(), SSL_SHUTDOWN_FLAG_RAPID | SSL_SHUTDOWN_FLAG_NO_BLOCK, &args, sizeof args);
    SSL_handle_events(ssl_.get());
    ERR_clear_error();
  } else if (ssl_ && !broken_) {
    (void)SSL_shutdown(ssl_.get());  // one non-blocking attempt to send close_notify
    ERR_clear_error();
  }
  ssl_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Setting broken_ makes later reads and writes report the stream closed. Calling close() again
  // does nothing more, because ssl_ is null and fd_ is -1.
  broken_ = true;
  if (error_.empty()) error_ = "stream is closed";
}

bool TlsStream::concludeStream() {
  if (!quic_ || !ssl_ || broken_) return false;
  // Stream 0 flags; the engine runs right away so the end of the stream is sent without waiting
  // for a later call.
  const bool ok = SSL_stream_conclude(ssl_.get(), 0) == 1;
  SSL_handle_events(ssl_.get());
  ERR_clear_error();
  return ok;
}

std::optional<KeyingMaterial> TlsStream::exportKeyingMaterial() const {
  if (!ssl_) return std::nullopt;
  KeyingMaterial km{};
  // sizeof minus 1 drops the label's terminating NUL, and no context value is mixed in.
  if (SSL_export_keying_material(ssl_.get(), km.data(), km.size(), kKeyingMaterialLabel,
                                 sizeof kKeyingMaterialLabel - 1, nullptr, 0, 0) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return km;
}

}  // namespace TestClient
