/*
 * A one-connection TLS server on loopback for tests. The constructor builds an OpenSSL server
 * context from the PEM chain and key, listens on a kernel-chosen loopback port and starts a
 * thread; that thread waits for one client, completes the handshake, hands a PeerSession to the
 * script and then shuts the session down. PeerSession wraps the accepted SSL object with blocking
 * reads of exact byte counts, of text up to a terminator and of ten-byte-header messages, plus
 * queries about the negotiated connection. join waits for the thread and reports whether the
 * handshake completed, and the destructor joins before closing the listening socket.
 */
#include "TlsTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace {

// Deleters so the unique_ptrs below free OpenSSL objects with their own free functions.
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };

// Limits that end a session whose client never comes or goes quiet; a session that
// goes on never waits them out, and a loaded machine can take seconds for one step.
constexpr int kAcceptWaitMs = 20000;
// Applied as the accepted socket's receive and send time-outs, so a blocked read or write fails
// after 20 seconds instead of holding the thread.
constexpr int kSocketTimeoutSeconds = 20;

// ERR_get_error takes the oldest queued OpenSSL error; its text is cut to 255 characters and
// appended to the message thrown.
[[noreturn]] void fail(const std::string& what) {
  char buffer[256] = {0};
  ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
  throw std::runtime_error("TlsTestPeer: " + what + ": " + buffer);
}

}  // namespace

// Loops because one SSL_read_ex may return fewer bytes than asked for; any failed read drops the
// bytes gathered so far. A count of 0 returns an empty vector without reading.
std::optional<std::vector<uint8_t>> PeerSession::readExact(size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    size_t r = 0;
    if (SSL_read_ex(ssl_, out.data() + got, n - got, &r) != 1) return std::nullopt;
    got += r;
  }
  return out;
}

// Reads one byte at a time so nothing after the terminator is consumed and the next read starts
// right after it; the text returned includes the terminator, and reaching limit bytes without it
// gives nullopt.
std::optional<std::string> PeerSession::readUntil(const std::string& terminator, size_t limit) {
  std::string text;
  while (text.size() < limit) {
    char c = 0;
    size_t r = 0;
    if (SSL_read_ex(ssl_, &c, 1, &r) != 1) return std::nullopt;
    text.push_back(c);
    if (text.size() >= terminator.size() && text.compare(text.size() - terminator.size(), terminator.size(), terminator) == 0) {
      return text;
    }
  }
  return std::nullopt;
}

// An empty buffer succeeds without calling SSL_write_ex; otherwise the whole buffer must be
// written in the one call.
bool PeerSession::write(const std::vector<uint8_t>& bytes) {
  size_t written = 0;
  return bytes.empty() || (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size());
}

bool PeerSession::write(const std::string& text) { return write(std::vector<uint8_t>(text.begin(), text.end())); }

// Bytes 8 and 9 of the ten-byte header give the payload length big-endian, so 0x01 0x2C means 300
// bytes; a length of 0 leaves the payload empty without a second read.
std::optional<PeerSession::RawMessage> PeerSession::readMessage() {
  RawMessage m;
  auto header = readExact(10);
  if (!header) return std::nullopt;
  m.header = *header;
  const size_t size = static_cast<size_t>(m.header[8] << 8 | m.header[9]);
  if (size > 0) {
    auto payload = readExact(size);
    if (!payload) return std::nullopt;
    m.payload = *payload;
  }
  return m;
}

// Exports 32 bytes under the label without a context value; the label's length excludes its
// terminating NUL. An empty vector means the export failed.
std::vector<uint8_t> PeerSession::keyingMaterial() const {
  static const char kLabel[] = "EXTRACTOR-corvale-zttls";
  std::vector<uint8_t> out(32);
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
    return {};
  }
  return out;
}

std::string PeerSession::serverName() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

// The certificate is only borrowed (get0), so it is not freed here; no certificate or no common
// name gives an empty string.
std::string PeerSession::clientCommonName() const {
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  char cn[256] = {0};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) < 0) return {};
  return cn;
}

// Reads and discards data until a read fails. True for the client's close_notify or for a socket
// error other than EAGAIN or EWOULDBLOCK; a receive time-out, which ends the read with EAGAIN,
// gives false.
bool PeerSession::waitForEof() {
  uint8_t buf[256];
  for (;;) {
    size_t r = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &r) == 1) continue;
    const int e = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    return e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

TlsTestPeer::TlsTestPeer(const TlsTestPeerOptions& options, Script script) {
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_) fail("SSL_CTX_new");
  SSL_CTX* ctx = ctx_.get();
  // A non-zero tlsVersion pins both the lowest and highest protocol version to it; 0 leaves
  // OpenSSL's range as it is.
  if (options.tlsVersion != 0) {
    SSL_CTX_set_min_proto_version(ctx, options.tlsVersion);
    SSL_CTX_set_max_proto_version(ctx, options.tlsVersion);
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(options.certificateChainPem.data(),
                                                    static_cast<int>(options.certificateChainPem.size())));
  // The first certificate in the PEM text is the leaf; every further one is added to the chain,
  // and add0 hands its ownership to the context, so it is not freed here.
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) fail("server certificate");
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) fail("chain certificate");
  }
  // The chain loop ends when PEM_read_bio_X509 fails at the end of the text, which leaves an error
  // queued; clearing it keeps that error out of a later fail message.
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(options.keyPem.data(), static_cast<int>(options.keyPem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) fail("server key");
  if (options.requestClientCertificate) {
    // Asked for but not checked: the script looks at what was presented.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }

  // sin_port stays 0, so bind takes a free port chosen by the kernel and getsockname reads it back
  // into addr.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("TlsTestPeer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts only after listen, so a client connecting as soon as the constructor returns
  // waits in the backlog until accept.
  thread_ = std::thread([this, script = std::move(script)] { run(script); });
}

TlsTestPeer::~TlsTestPeer() {
  join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

// A second call finds the thread no longer joinable and just returns the same flag.
bool TlsTestPeer::join() {
  if (thread_.joinable()) thread_.join();
  return handshakeCompleted_;
}

void TlsTestPeer::run(Script script) {
  // A write to a client that already left must not end the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  pollfd p{listenFd_, POLLIN, 0};
  // Waits up to 20 seconds for a client; if none comes the thread ends with no handshake, and join
  // returns false.
  if (::poll(&p, 1, kAcceptWaitMs) != 1) return;
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, TlsTestPeerDetail::SslFree> ssl(SSL_new(ctx_.get()));
  // The script runs only after a completed handshake; SSL_shutdown then sends the close_notify
  // alert to the client.
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
    handshakeCompleted_ = true;
    PeerSession session(ssl.get());
    script(session);
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  // The SSL object is freed before the descriptor is closed; SSL_set_fd's socket BIO does not
  // close the descriptor itself.
  ssl.reset();
  ::close(fd);
}

// The WebSocket accept value: the key with the fixed GUID appended, hashed with SHA-1 and
// base64-encoded, so the 20-byte digest becomes 28 characters, well inside the 64-byte buffer.
std::string peerWebSocketAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64] = {0};
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}
