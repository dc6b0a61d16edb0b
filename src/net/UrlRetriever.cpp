// Every wait of a request is a readiness wait on a non-blocking socket, bounded by
// what is left of the one budget and cut into slices of at most 100 ms so that a stop
// from another thread is seen promptly even where shutting the socket down wakes
// nothing (a connect still pending). The worker alone closes the socket: stop() only
// shuts it down, under the same lock the close takes, so it can never reach a
// descriptor number that was closed and handed to someone else.

#include "net/UrlRetriever.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "net/HttpParser.h"
#include "shared/Crypto/CertificateFacts.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CertificateVerifier.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

namespace {

// Prefix of every log line written here; the instance's address in braces tells concurrent
// retrievers apart.
constexpr const char* kTag = "UrlRetriever";
// Longest single wait: polls, backoff pauses and handshake waits are cut into slices this long, so
// a stop is noticed within about 100 ms.
constexpr int64_t kSliceMs = 100;
// Backoff between failed connection attempts grows by this step: 0, 1500, 3000 ms and so on, and
// reaches the 30000 ms cap after twenty failures.
constexpr int64_t kBackoffStepMs = 1500;
constexpr int64_t kMaxBackoffMs = 30000;

// One application-data slot for the whole process, reserved before the first TLS
// request, through which the verification callback finds its retriever.
int retrieverExDataIndex() {
  // A function-local static is initialised once even when several threads reach it together, so
  // every retriever shares the one index; prepareTls calls this before any handshake, and connect
  // stores `this` under it.
  static const int index =
      SSL_get_ex_new_index(0, const_cast<char*>("UrlRetriever"), nullptr, nullptr, nullptr);
  return index;
}

// Indexed by result code, so position i must hold the name of code i: resultName(2) answers
// "connect_timeout".
constexpr const char* kResultNames[] = {
    "none",        "setup_failure", "connect_timeout", "connect_failure", "tls_handshake_timeout",
    "tls_handshake_failure", "write_timeout", "write_failure", "read_timeout", "read_failure",
    "parse_failure", "internal_failure",
};

// The retriever whose worker this thread is, if any. stop() from the completion callback
// must know it runs on the worker without reading worker_: start() assigns worker_
// only after the thread is already running, so the worker cannot read it safely.
thread_local const UrlRetriever* tWorkerOf = nullptr;

// A single lock for every retriever: stop() and closeConnection() each hold it for one system call
// (shutdown or close), so contention stays short.
std::mutex& socketMutex() {
  // One lock for every retriever's shut-down-versus-close hand-off: both sides hold it
  // for one system call only.
  static std::mutex mutex;
  return mutex;
}

// Decides how the peer certificate is matched against host_: an IPv4 or IPv6 literal is compared
// as an address, anything else as a DNS name.
bool isIpLiteral(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Pops only the oldest queued OpenSSL error; handshake() logs the ones left in the queue right
// after calling this.
std::string firstOpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "none";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace

UrlRetriever::UrlRetriever() = default;

UrlRetriever::~UrlRetriever() {
  // stop() shuts the socket down and joins the worker, so the TLS context and CA list are not
  // freed while the worker still uses them.
  stop();
  freeTls();
}

void UrlRetriever::setTls(const ConfigurationObjects::Tls* tls) {
  // Reset first so a null argument restores the default settings instead of keeping the previous
  // ones.
  tls_ = ConfigurationObjects::Tls();
  if (tls != nullptr) tls_ = *tls;
}

void UrlRetriever::setClientCertificate(const std::string& certificate, const std::string& key) {
  clientCertificate_.clear();
  clientKey_.clear();
  // An empty certificate clears both fields, so a key is never kept without its certificate and
  // prepareTls loads no client identity.
  if (certificate.empty()) return;
  clientCertificate_ = certificate;
  clientKey_ = key;
}

std::string UrlRetriever::getResponseBodyText() const {
  // Built from the byte count, so a body containing zero bytes is returned whole instead of being
  // cut at the first one.
  return std::string(reinterpret_cast<const char*>(responseBody_.data()), responseBody_.size());
}

const char* UrlRetriever::resultName(int result) {
  // Codes outside the table, negative or too large, answer "unknown" instead of reading past the
  // array.
  if (result < 0 || result >= static_cast<int>(std::size(kResultNames))) return "unknown";
  return kResultNames[result];
}

// Running means both that no stop has cleared the flag and that the time budget is not used up;
// every loop in the request checks this.
bool UrlRetriever::isRunning() const { return running_.load() && remainingMs() > 0; }

int64_t UrlRetriever::remainingMs() const {
  // Budget left: with timeoutMs_ 5000, a start at 1000 ms and now at 4200 ms this answers 1800; it
  // goes negative once the budget is exceeded.
  return static_cast<int64_t>(timeoutMs_) - (Utils::steadyNowMs() - startTimeMs_.load());
}

// ---- preparation ----------------------------------------------------------------

bool UrlRetriever::prepareUrl() {
  // Already prepared, or host and port were set directly: url_ then already holds the path, so
  // parsing it again would fail.
  if (!host_.empty() && port_ > 0) return true;
  if (url_.empty()) return true;
  // parseUrl works on a writable, zero-terminated copy, so the parts it returns point into `copy`
  // and are read before it goes out of scope.
  std::vector<char> copy(url_.begin(), url_.end());
  copy.push_back('\0');
  UrlParts parts;
  if (parseUrl(parts, copy.data()) != 0) {
    ZT_LOG_E(kTag, "{%p} '%s' is not a URL of the form scheme://host[:port][/path] (IPv6 literals are not supported)",
             static_cast<void*>(this), Utils::clipForLog(url_).c_str());
    return false;
  }
  if (parts.host != nullptr) host_ = parts.host;
  port_ = parts.port;
  const bool https = parts.scheme != nullptr && strcasecmp(parts.scheme, "https") == 0;
  // An explicit port keeps that port; only "https" switches TLS on, so an explicit port with
  // "http" leaves useTls_ as it was.
  if (port_ > 0) {
    if (https) useTls_ = true;
  } else if (https) {
    port_ = 443;
    useTls_ = true;
  } else if (parts.scheme != nullptr && strcasecmp(parts.scheme, "http") == 0) {
    port_ = 80;
    useTls_ = false;
  }
  // From here url_ holds only the request path that buildRequest puts on the request line, with a
  // leading slash even when the URL had no path.
  url_ = std::string("/") + (parts.path != nullptr ? parts.path : "");
  return true;
}

bool UrlRetriever::prepareTls() {
  if (!useTls_) return true;
  const SSL_METHOD* method = TLS_client_method();
  if (method == nullptr) {
    ZT_LOG_F(kTag, "{%p} TLS_client_method() failed", static_cast<void*>(this));
    return false;
  }
  // A fresh context for each preparation; freeTls releases it after a synchronous fetch and on
  // destruction.
  context_ = Crypto::createSslCtx(method);
  if (!context_) {
    ZT_LOG_F(kTag, "{%p} createSslCtx() failed", static_cast<void*>(this));
    return false;
  }
  if (!clientCertificate_.empty()) {
    std::string error;
    if (!Crypto::loadTlsCtxCertificateFromBuffers(context_.get(), clientCertificate_, clientKey_, error)) {
      ZT_LOG_F(kTag, "{%p} %s", static_cast<void*>(this), error.c_str());
      freeTls();
      return false;
    }
  }
  // Without peer verification no CA list is built and no verification callback is installed.
  if (!tls_.verifyPeers) return true;

  caCertificates_.clear();
  usingSystemRoots_ = false;
  // Each configured text may hold several PEM certificates; an entry that yields none is logged
  // and skipped, not treated as fatal.
  for (const std::string& text : tls_.caCertificates) {
    Crypto::CertificateCollection loaded = Crypto::loadCertificatesFromPemBundle(text);
    if (loaded.empty()) {
      ZT_LOG_E(kTag, "failed to load ca certificate(s) '%s' verification", text.c_str());
      continue;
    }
    for (Crypto::X509Ptr& certificate : loaded) caCertificates_.push_back(std::move(certificate));
  }
  // Falling back to the cached system roots sets usingSystemRoots_, which makes
  // certificateVerifier also require that the leaf certificate names host_.
  if (caCertificates_.empty()) {
    Crypto::copyCachedCaCertificates(caCertificates_);
    usingSystemRoots_ = true;
  }
  // Reserves the process-wide slot before any SSL object exists, so connect can store `this` where
  // the callback will look for it.
  retrieverExDataIndex();
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                     &UrlRetriever::cb_clientCertificateVerifier);
  return true;
}

void UrlRetriever::freeTls() {
  ssl_.reset();
  context_.reset();
  caCertificates_.clear();
}

std::string UrlRetriever::buildRequest() const {
  std::string request;
  // 256 bytes covers the fixed lines; the body is added on top so the string is normally grown
  // only once.
  request.reserve(256 + body_.size());
  request += method_ + " " + url_ + " HTTP/1.1\r\n";
  request += "Host: " + host_ + "\r\n";
  request += "User-Agent: Corvale Systems Ombrel\r\n";
  request += "Accept: */*\r\n";
  request += "Cache-Control: max-age=0\r\n";
  for (const std::string& line : headers_) request += line + "\r\n";
  // An empty POST or PUT still states "Content-Length: 0"; other methods send the header only with
  // a body.
  if (!body_.empty() || strcasecmp(method_.c_str(), "POST") == 0 || strcasecmp(method_.c_str(), "PUT") == 0) {
    request += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
  }
  request += "\r\n";
  // The body follows the blank line that ends the header block.
  request += body_;
  return request;
}

// ---- running ----------------------------------------------------------------------

bool UrlRetriever::start() {
  ZT_LOG_D(kTag, "{%p} getting", static_cast<void*>(this));
  // A worker that finished but was never joined still counts: stop() must join it before another
  // request can start.
  if (worker_.joinable()) {
    ZT_LOG_E(kTag, "{%p} a request is still running - stop it before starting another", static_cast<void*>(this));
    return false;
  }
  if (!prepareUrl()) return false;
  if (!prepareTls()) return false;
  // Both events are reset before the thread exists, so the worker's notifications belong to this
  // request only.
  started_.reset();
  done_.reset();
  running_.store(true);
  startTimeMs_.store(Utils::steadyNowMs());
  setResult(rNone);
  httpStatus_ = 0;
  socket_.store(-1);
  // worker_ is assigned only after the thread runs; the worker therefore learns its identity from
  // tWorkerOf, not from worker_.
  worker_ = std::thread(&UrlRetriever::threadProc, this);
  return true;
}

void UrlRetriever::threadProc() {
  Platform::setThreadName("urlRetriever");
  // Set before started_ is signalled, so a stop() called from the completion callback on this
  // thread recognises itself and does not join itself.
  tWorkerOf = this;
  started_.notify();
  int64_t backoff = 0;
  while (isRunning()) {
    if (backoff > 0) {
      ZT_LOG_D(kTag, "{%p} pause for %ld before connection", static_cast<void*>(this), static_cast<long>(backoff));
      // The pause sleeps in 100 ms slices: a backoff of 1500 ms is fifteen slices, and a stop or
      // an exhausted budget ends it early.
      for (int64_t pause = backoff; pause > 0 && isRunning(); pause -= kSliceMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
      }
      if (!isRunning()) break;
    }
    ZT_LOG_D(kTag, "{%p} trying connection to '%s'", static_cast<void*>(this), host_.c_str());
    // Only connecting is retried; a connect or handshake failure closes the socket and lengthens
    // the pause before the next attempt.
    if (!connect()) {
      closeConnection();
      backoff = std::min(backoff + kBackoffStepMs, kMaxBackoffMs);
      continue;
    }
    ZT_LOG_D(kTag, "{%p} connected to '%s' for '%s'", static_cast<void*>(this), host_.c_str(),
             Utils::clipForLog(url_).c_str());
    // Once connected, the request is tried exactly once; a failure in sending or receiving is not
    // retried.
    if (sendRequest()) receiveResponse();
    break;
  }
  closeConnection();
  // Running is cleared and done_ signalled before the callback, so a stop() called from inside the
  // callback skips waiting, and one from another thread is released.
  running_.store(false);
  done_.notify();
  ZT_LOG_D(kTag, "{%p} completed", static_cast<void*>(this));
  if (onComplete_) onComplete_(*this);
}

// Runs the whole request on the caller's thread, with no worker and no retry; the result code and
// response body are reset first.
bool UrlRetriever::fetch() {
  done_.reset();
  setResult(rNone);
  httpStatus_ = 0;
  responseBody_.clear();
  bool ok = false;
  if (!prepareUrl()) {
    setResult(rInternalFailure);
  } else if (!prepareTls()) {
    setResult(rSetupFailure);
    done_.notify();
    return false;
  } else {
    running_.store(true);
    startTimeMs_.store(Utils::steadyNowMs());
    socket_.store(-1);
    ZT_LOG_D(kTag, "{%p} sync fetch to '%s'", static_cast<void*>(this), host_.c_str());
    // The checks short-circuit: the request is sent only after a connection, and the response read
    // only after the whole request went out.
    if (connect() && sendRequest()) ok = receiveResponse();
    // Steps that fail without setting a result, such as TLS object setup, still leave a code other
    // than rNone.
    if (!ok && getResult() == rNone) setResult(rInternalFailure);
  }
  closeConnection();
  // TLS state is freed after each synchronous fetch; the next fetch's prepareTls builds it again.
  freeTls();
  running_.store(false);
  // Method, body and headers go back to a plain GET, so each fetch must set them again.
  method_ = "GET";
  body_.clear();
  headers_.clear();
  done_.notify();
  if (onComplete_) onComplete_(*this);
  return ok;
}

void UrlRetriever::stop() {
  // Cleared first, so every loop that checks running_ or isRunning() ends at its next check.
  running_.store(false);
  {
    std::lock_guard<std::mutex> lock(socketMutex());
    const int fd = socket_.load();
    // Shutting the socket down wakes a poll, recv or send in progress on the worker; only the
    // worker closes it, and both steps take the same lock.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // From the completion callback (the worker itself) there is nothing to wait for: the
  // worker ends right after it, and the owner's later stop joins it.
  if (tWorkerOf != this && worker_.joinable()) {
    // Waits for the worker's end signal, then joins the thread so worker_ is no longer joinable
    // and start() may run again.
    done_.wait();
    worker_.join();
  }
}

void UrlRetriever::closeConnection() {
  // The SSL object is released before the descriptor is closed, so it never refers to a closed
  // socket.
  ssl_.reset();
  std::lock_guard<std::mutex> lock(socketMutex());
  // Taking the descriptor and storing -1 in one step means only one caller closes it, and a later
  // stop() finds nothing to shut down.
  const int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Answers 1 when poll reports the socket (including an error or hang-up state, which the next call
// then reports), 0 when the budget runs out or a stop arrives, and -1 on a poll error other than
// EINTR.
int UrlRetriever::waitReady(short events) const {
  // Read once: the worker is the only one that replaces socket_, and it is the one waiting here.
  const int fd = socket_.load();
  while (running_.load()) {
    const int64_t remaining = remainingMs();
    if (remaining <= 0) return 0;
    pollfd entry{fd, events, 0};
    // Each poll waits at most one slice, or less when less budget is left, so running_ is checked
    // again at least every 100 ms.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min(remaining, kSliceMs)));
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) return -1;
  }
  return 0;
}

// ---- connecting ---------------------------------------------------------------------

bool UrlRetriever::connectSocket() {
  addrinfo hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6 addresses; the loop below tries them in the order the
  // resolver returns them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  errno = 0;
  if (::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    ZT_LOG_E(kTag, "{%p} getaddrinfo('%s') failed, errno=%d", static_cast<void*>(this), host_.c_str(), errno);
    return false;
  }
  // Owns the resolver's list so it is freed on every return from here on.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  bool connected = false;
  // Addresses are tried until one connects, the list ends or a stop arrives; families other than
  // IPv4 and IPv6 are skipped.
  for (addrinfo* address = found; address != nullptr && !connected && running_.load(); address = address->ai_next) {
    if (address->ai_family != AF_INET && address->ai_family != AF_INET6) continue;
    const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ZT_LOG_E(kTag, "{%p} socket() failed", static_cast<void*>(this));
      continue;
    }
    // Published at once so a stop() during the connect can shut this socket down; each failure
    // path goes through closeConnection, which sets it back to -1.
    socket_.store(fd);
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      ZT_LOG_E(kTag, "{%p} setsockopt(SO_REUSEADDR) failed", static_cast<void*>(this));
      closeConnection();
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    // The socket must be non-blocking: every wait of the request is a poll bounded by the budget,
    // never a blocking call.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      ZT_LOG_E(kTag, "{%p} failed to set non-blocking mode", static_cast<void*>(this));
      closeConnection();
      continue;
    }
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
      connected = true;
      break;
    }
    // A pending connect finishes in the background; writability signals the end, and SO_ERROR
    // tells success from refusal.
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EALREADY || errno == EINTR) {
      // Taken before the wait, so the timeout message shows the budget that was left when the wait
      // began.
      const int64_t remaining = std::max<int64_t>(remainingMs(), 0);
      const int ready = waitReady(POLLOUT);
      if (ready == 1) {
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
          connected = true;
          break;
        }
      } else if (ready == 0) {
        ZT_LOG_W(kTag, "connect timeout after %u ms", static_cast<unsigned>(remaining));
      }
    }
    closeConnection();
  }
  if (!connected) {
    // isRunning() is false both after a stop and after the budget ran out, so both are reported as
    // a connect timeout; any other failure is a connect failure.
    setResult(isRunning() ? rConnectFailure : rConnectTimeout);
    ZT_LOG_E(kTag, "{%p} connect() failed/timed out after %u ms", static_cast<void*>(this),
             static_cast<unsigned>(timeoutMs_));
    closeConnection();
  }
  return connected;
}

bool UrlRetriever::connect() {
  if (!connectSocket()) return false;
  if (!useTls_) return true;

  // Failures from here on return without a result code; the worker retries them after its backoff
  // like a failed connect.
  ssl_.reset(SSL_new(context_.get()));
  if (!ssl_) {
    ZT_LOG_E(kTag, "{%p} SSL_new() failed", static_cast<void*>(this));
    return false;
  }
  // The verification callback receives only the OpenSSL objects; it finds this retriever again
  // through this slot.
  if (SSL_set_ex_data(ssl_.get(), retrieverExDataIndex(), this) != 1) {
    ZT_LOG_E(kTag, "{%p} SSL_set_ex_data() failed err=%d", static_cast<void*>(this),
             static_cast<int>(ERR_get_error()));
    return false;
  }
  if (SSL_set_fd(ssl_.get(), socket_.load()) != 1) {
    ZT_LOG_E(kTag, "{%p} SSL_set_fd() failed", static_cast<void*>(this));
    return false;
  }
  // Sends the host name in the handshake (SNI) only when there is one.
  if (!host_.empty() && SSL_set_tlsext_host_name(ssl_.get(), host_.c_str()) != 1) {
    ZT_LOG_E(kTag, "{%p} SSL_set_tlsext_host_name('%s') failed", static_cast<void*>(this), host_.c_str());
    return false;
  }
  return handshake();
}

bool UrlRetriever::handshake() {
  while (isRunning()) {
    // Cleared before each attempt so SSL_get_error judges this call alone and no error left from
    // earlier is mistaken for a new one.
    ERR_clear_error();
    const int outcome = SSL_connect(ssl_.get());
    if (outcome == 1) return true;
    const int error = SSL_get_error(ssl_.get(), outcome);
    // The non-blocking handshake needs the socket readable or writable before it can continue; it
    // waits for what OpenSSL asked for and tries again.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (remainingMs() <= 0 || waitReady(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT) != 1) {
        ZT_LOG_W(kTag, "{%p} SSL_connect timeout after %u ms", static_cast<void*>(this),
                 static_cast<unsigned>(timeoutMs_));
        setResult(rTlsHandshakeTimeout);
        return false;
      }
      continue;
    }
    ZT_LOG_E(kTag, "{%p} SSL_connect() failed cret=%d ssl_err=%d host='%s' openssl_err=%s", static_cast<void*>(this),
             outcome, error, host_.c_str(), firstOpenSslError().c_str());
    // Logs every error still queued after the first, emptying the queue.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
      char text[256];
      ERR_error_string_n(code, text, sizeof(text));
      ZT_LOG_E(kTag, "{%p} OpenSSL: %s", static_cast<void*>(this), text);
    }
    setResult(rTlsHandshakeFailure);
    return false;
  }
  // Reached when a stop or the end of the budget ended the loop between attempts.
  ZT_LOG_W(kTag, "{%p} SSL_connect exceeded max operation time", static_cast<void*>(this));
  setResult(rTlsHandshakeTimeout);
  return false;
}

bool UrlRetriever::waitForHandshake() {
  // handshake() already completed before the request is sent, so this normally returns at once;
  // otherwise it polls in slices until done, stopped or out of time.
  while (ssl_ && !SSL_is_init_finished(ssl_.get()) && isRunning()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  }
  return !ssl_ || SSL_is_init_finished(ssl_.get());
}

// ---- request and response -------------------------------------------------------------

bool UrlRetriever::sendRequest() {
  // Built before any write so the whole request, body included, goes out from one contiguous
  // string.
  const std::string request = buildRequest();
  if (useTls_ && !waitForHandshake()) return false;
  size_t sent = 0;
  while (sent < request.size() && isRunning()) {
    const char* data = request.data() + sent;
    const size_t left = request.size() - sent;
    if (useTls_) {
      ERR_clear_error();
      // SSL_write takes an int length, so one call writes at most 1 GiB; the loop sends the
      // remainder.
      const int written = SSL_write(ssl_.get(), data, static_cast<int>(std::min<size_t>(left, 1 << 30)));
      if (written > 0) {
        sent += static_cast<size_t>(written);
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), written);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (waitReady(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT) != 1) {
          ZT_LOG_W(kTag, "HTTP write timeout waiting for SSL socket readiness");
          setResult(rWriteTimeout);
          return false;
        }
        continue;
      }
      ZT_LOG_E(kTag, "HTTP write failure (ssl_error=%d)", error);
      setResult(rWriteFailure);
      return false;
    }
    // MSG_NOSIGNAL makes a write to a connection the peer closed fail with EPIPE instead of
    // raising SIGPIPE in the process.
    const ssize_t written = ::send(socket_.load(), data, left, MSG_NOSIGNAL);
    if (written > 0) {
      sent += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (waitReady(POLLOUT) != 1) {
        ZT_LOG_W(kTag, "HTTP write timeout waiting for socket readiness");
        setResult(rWriteTimeout);
        return false;
      }
      continue;
    }
    ZT_LOG_E(kTag, "HTTP write failure (socket_error=%d)", written < 0 ? errno : 0);
    setResult(rWriteFailure);
    return false;
  }
  // A partly sent request after the loop means a stop or the end of the budget cut it short.
  if (sent < request.size()) {
    ZT_LOG_W(kTag, useTls_ ? "HTTP write timeout waiting for SSL socket readiness"
                           : "HTTP write timeout waiting for socket readiness");
    setResult(rWriteTimeout);
    return false;
  }
  // A request that went out completely still counts as failed if the budget ran out meanwhile.
  return isRunning();
}

bool UrlRetriever::receiveResponse() {
  responseBody_.clear();
  if (useTls_ && !waitForHandshake()) return false;
  std::string buffer;
  size_t headerLength = 0;
  size_t bodyLength = 0;
  size_t remaining = 0;
  bool headerDone = false;
  char chunk[kReadChunkBytes];

  while (true) {
    // Before the headers are parsed a full chunk is read; afterwards no more than the body bytes
    // still missing, and nothing once none are missing.
    const size_t want = headerDone ? std::min(remaining, kReadChunkBytes) : kReadChunkBytes;
    if (headerDone && want == 0) break;
    ssize_t received = 0;
    if (useTls_) {
      ERR_clear_error();
      const int count = SSL_read(ssl_.get(), chunk, static_cast<int>(want));
      if (count <= 0) {
        const int error = SSL_get_error(ssl_.get(), count);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          if (waitReady(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT) == 1) continue;
          ZT_LOG_W(kTag, "HTTP read timeout waiting for SSL response data");
          setResult(rReadTimeout);
        } else {
          ZT_LOG_E(kTag, "HTTP read failure (ssl_error=%d)", error);
          setResult(rReadFailure);
        }
        break;
      }
      received = count;
    } else {
      received = ::recv(socket_.load(), chunk, want, 0);
      if (received <= 0) {
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (waitReady(POLLIN) == 1) continue;
          ZT_LOG_W(kTag, "HTTP read timeout waiting for response data");
          setResult(rReadTimeout);
        } else {
          ZT_LOG_E(kTag, "HTTP read failure (socket_error=%d)", received < 0 ? errno : 0);
          setResult(rReadFailure);
        }
        break;
      }
    }
    // Everything read, headers and body, accumulates in one buffer that the parser always reads
    // from its start.
    buffer.append(chunk, static_cast<size_t>(received));
    if (headerDone) {
      remaining -= std::min(remaining, static_cast<size_t>(received));
      continue;
    }

    int minorVersion = 0;
    int status = 0;
    const char* reason = nullptr;
    size_t reasonLength = 0;
    HttpParser::Header headers[kMaxHeaders];
    size_t headerCount = kMaxHeaders;
    const int parsed = HttpParser::parseResponse(buffer.data(), buffer.size(), &minorVersion, &status, &reason,
                                                 &reasonLength, headers, &headerCount, 0);
    if (parsed == HttpParser::kMalformed) {
      ZT_LOG_E(kTag, "HTTP parsing failure: general failure");
      setResult(rParseFailure);
      break;
    }
    if (parsed == HttpParser::kIncomplete) {
      // Without the end of the headers within kMaxHeaderBytes the response is rejected instead of
      // growing the buffer without limit.
      if (buffer.size() > kMaxHeaderBytes) {
        ZT_LOG_E(kTag, "HTTP parsing failure: no end of the header block within %zu bytes", kMaxHeaderBytes);
        setResult(rParseFailure);
        break;
      }
      continue;
    }
    // The status is kept even if the body later fails to arrive.
    httpStatus_ = status;
    headerLength = static_cast<size_t>(parsed);
    headerDone = true;
    for (size_t i = 0; i < headerCount; ++i) {
      const HttpParser::Header& header = headers[i];
      // Only the first Content-Length header counts; a missing or unparsable one leaves bodyLength
      // 0, so reading ends right after the headers.
      if (header.name == nullptr || header.nameLength < 14 || strncasecmp(header.name, "Content-Length", 14) != 0) {
        continue;
      }
      // A value that is not a plain unsigned number counts as no length at all.
      uint32_t value = 0;
      if (header.valueLength < 64 &&
          Utils::parseUnsigned(std::string(header.value, header.valueLength).c_str(), &value)) {
        bodyLength = value;
      }
      break;
    }
    if (bodyLength > kMaxBodyBytes) {
      ZT_LOG_E(kTag, "HTTP parsing failure: a body of %zu bytes exceeds the limit of %zu bytes", bodyLength,
               kMaxBodyBytes);
      setResult(rParseFailure);
      bodyLength = 0;
      break;
    }
    // Body bytes may already have arrived with the headers: with headers of 200 bytes, 700 bytes
    // read and a length of 1000, 500 bytes are still missing.
    const size_t have = buffer.size() - headerLength;
    remaining = bodyLength > have ? bodyLength - have : 0;
  }

  // Runs whenever the headers were parsed, so a body cut short by a read error keeps what arrived;
  // read outcomes are recorded only in the result code.
  if (headerDone) finishResponse(buffer, headerLength, bodyLength);
  // The answer reflects only whether the request was neither stopped nor out of time; the body is
  // discarded otherwise.
  if (isRunning()) return true;
  responseBody_.clear();
  return false;
}

void UrlRetriever::finishResponse(const std::string& buffer, size_t headerLength, size_t bodyLength) {
  const size_t available = buffer.size() - headerLength;
  // Bytes beyond the stated length are ignored: with 300 bytes after the headers and a length of
  // 200, the body holds the first 200.
  const size_t take = std::min(available, bodyLength);
  responseBody_.clear();
  if (take > 0) responseBody_.append(buffer.data() + headerLength, take);
}

// ---- certificate verification -------------------------------------------------------

int UrlRetriever::cb_clientCertificateVerifier(int preverify, X509_STORE_CTX* context) {
  // OpenSSL stores the SSL object in the verification context; from it the retriever is found
  // through the slot set in connect.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) {
    ZT_LOG_E(kTag, "cb_clientCertificateVerifier could not get ssl object");
    return 0;
  }
  auto* retriever = static_cast<UrlRetriever*>(SSL_get_ex_data(ssl, retrieverExDataIndex()));
  if (retriever == nullptr) {
    ZT_LOG_E(kTag, "cb_clientCertificateVerifier could not get UrlRetriever object");
    return 0;
  }
  return retriever->certificateVerifier(preverify, context);
}

// Called once for each certificate in the peer's chain; OpenSSL's own verdict is ignored and each
// certificate is judged here instead.
int UrlRetriever::certificateVerifier(int /*preverify*/, X509_STORE_CTX* context) {
  X509* certificate = X509_STORE_CTX_get_current_cert(context);
  if (certificate == nullptr) {
    ZT_LOG_W(kTag, "far-end did not present a certificate - denying access");
    return 0;
  }
  if (processLogger != nullptr && processLogger->isLevelEnabled(ILogger::kDebug)) {
    ZT_LOG_D(kTag, "certificateVerifier - far-end certificate:\n%s",
             Crypto::describeCertificate(certificate).c_str());
  }
  // Validity dates are checked first, for every certificate of the chain, whatever its issuer.
  switch (Crypto::checkCertificateDates(certificate)) {
    case Crypto::cdNotYetValid:
      ZT_LOG_E(kTag, "far-end's certificate is not yet valid - denying access");
      return 0;
    case Crypto::cdExpired:
      ZT_LOG_E(kTag, "far-end's certificate has expired - denying access");
      return 0;
    default:
      break;
  }

  // A certificate counts as self-issued when it verifies as its own issuer or its subject equals
  // its issuer; such a certificate passes only when self-signed certificates are allowed.
  const bool selfIssued = X509_check_issued(certificate, certificate) == X509_V_OK ||
                          X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0;
  if (selfIssued) {
    if (!tls_.allowSelfSignedCertificates) {
      ZT_LOG_E(kTag, "far-end presented a self-signed certificate - denying access");
      return 0;
    }
  } else {
    // The chain the peer sent serves as untrusted intermediates; when the context has none, the
    // one OpenSSL holds for the connection is used.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(context);
    if (chain == nullptr || sk_X509_num(chain) == 0) chain = ssl_ ? SSL_get_peer_cert_chain(ssl_.get()) : nullptr;
    Crypto::X509StoreCtxPtr verification(X509_STORE_CTX_new());
    if (!verification) {
      ZT_LOG_E(kTag, "X509_STORE_CTX_new failed - denying access");
      return 0;
    }
    // A fresh store holding only the configured or cached CA certificates, so trust comes from
    // that list alone; a CA that cannot be added is logged and the others still count.
    Crypto::X509StorePtr store(X509_STORE_new());
    if (!store) {
      ZT_LOG_E(kTag, "X509_STORE_new failed - denying access");
      return 0;
    }
    for (const Crypto::X509Ptr& ca : caCertificates_) {
      if (X509_STORE_add_cert(store.get(), ca.get()) != 1) {
        ZT_LOG_E(kTag, "X509_STORE_add_cert failed for ca certificate - denying access");
      }
    }
    if (X509_STORE_CTX_init(verification.get(), store.get(), certificate, chain) != 1) {
      ZT_LOG_E(kTag, "X509_STORE_CTX_init failed - denying access");
      return 0;
    }
    const int verified = X509_verify_cert(verification.get());
    if (verified != 1) {
      const int code = X509_STORE_CTX_get_error(verification.get());
      const bool selfSignedInChain = code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                                     code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
      // A self-signed certificate in the chain is tolerated only when allowed; any other
      // verification error denies the connection.
      if (!(selfSignedInChain && tls_.allowSelfSignedCertificates)) {
        ZT_LOG_E(kTag, "X509_verify_cert returned %d, errorCode=%d, msg=%s - denying access", verified, code,
                 X509_verify_cert_error_string(code));
        ERR_clear_error();
        return 0;
      }
    }
    ERR_clear_error();
  }

  // Trusting every root the system knows makes any publicly trusted certificate pass;
  // only the one naming the host we dialled may.
  if (usingSystemRoots_ && X509_STORE_CTX_get_error_depth(context) == 0 && !host_.empty()) {
    // Depth 0 is the peer's own certificate; the intermediate certificates further up the chain
    // are not checked for the host name.
    const bool named = isIpLiteral(host_)
                           ? X509_check_ip_asc(certificate, host_.c_str(), 0) == 1
                           : X509_check_host(certificate, host_.c_str(), host_.size(), 0, nullptr) == 1;
    if (!named) {
      ZT_LOG_E(kTag, "far-end's certificate does not name the host '%s' - denying access", host_.c_str());
      return 0;
    }
  }
  return 1;
}
