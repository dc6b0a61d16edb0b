/*
 * Implements the test HTTP server. The constructor builds an optional TLS context and a loopback
 * listener, then starts acceptLoop, which gives each accepted descriptor its own thread running
 * serve. serve reads one request through a Channel, records it, waits on released_ while held_ is
 * set, and writes the handler's answer in pieces of writeChunk_ bytes. mutex_ guards every field
 * shared between these threads and the test's calls. The destructor joins the acceptor before the
 * connection threads, so connections_ gains no thread after it is emptied.
 */
#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "shared/Crypto/CryptoInit.h"
#include "shared/Crypto/TlsContext.h"

namespace {

std::string lowerCased(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Blocking reads and writes over the connection, plain or TLS.
struct Channel {
  int fd;
  SSL* ssl;
  // Returns the bytes read; 0 or less means the connection closed, an error, or the 5-second
  // receive timeout set in serve.
  int read(char* buffer, size_t size) {
    return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(size))
                          : static_cast<int>(::recv(fd, buffer, size, 0));
  }
  bool write(const char* data, size_t size) {
    // Loops because send and SSL_write may take fewer bytes than asked. MSG_NOSIGNAL stops a
    // closed peer from raising SIGPIPE on the plain path.
    while (size > 0) {
      const int n = ssl != nullptr ? SSL_write(ssl, data, static_cast<int>(size))
                                   : static_cast<int>(::send(fd, data, size, MSG_NOSIGNAL));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
};

bool readRequest(Channel& channel, TestHttpRequest& request) {
  std::string buffer;
  char chunk[4096];
  size_t headerEnd = std::string::npos;
  // Reads until the blank line that ends the header block. The 1 MiB check ends a request whose
  // headers never finish.
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    const int n = channel.read(chunk, sizeof(chunk));
    if (n <= 0 || buffer.size() > (1 << 20)) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  // raw keeps the header block up to and including the closing CRLF CRLF.
  request.raw = buffer.substr(0, headerEnd + 4);
  size_t lineEnd = buffer.find("\r\n");
  const std::string requestLine = buffer.substr(0, lineEnd);
  // For "GET /x HTTP/1.1" the first blank is at 3 and the second at 6, which gives method "GET"
  // and path substr(4, 2) == "/x".
  const size_t firstBlank = requestLine.find(' ');
  const size_t secondBlank = requestLine.find(' ', firstBlank + 1);
  request.method = requestLine.substr(0, firstBlank);
  request.path = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  size_t position = lineEnd + 2;
  // A line without a colon is skipped, a repeated name keeps its last value, and each value loses
  // only its leading blanks.
  while (position < headerEnd) {
    const size_t end = buffer.find("\r\n", position);
    const std::string line = buffer.substr(position, end - position);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers[lowerCased(line.substr(0, colon))] = value;
    }
    position = end + 2;
  }
  size_t length = 0;
  auto found = request.headers.find("content-length");
  if (found != request.headers.end()) length = std::stoul(found->second);
  // Bytes already read past the header block start the body. Without Content-Length, length stays
  // 0 and the body is only what came with the headers.
  request.body = buffer.substr(headerEnd + 4);
  while (request.body.size() < length) {
    const int n = channel.read(chunk, sizeof(chunk));
    if (n <= 0) return false;
    request.body.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TestHttpServer::TestHttpServer(Handler handler) : TestHttpServer(std::move(handler), Options()) {}

TestHttpServer::TestHttpServer(Handler handler, const Options& options)
    : handler_(std::move(handler)), options_(options) {
  // As in the daemon: a far end that closed must not end the process on the next write
  // (the client under test writes through OpenSSL, which cannot pass MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
  // If the certificate or key cannot be loaded, the constructor returns before making a listener,
  // so port_ stays 0 and ok() is false. context_ takes ownership only after loading succeeds.
  if (options_.tls) {
    Crypto::SslCtxPtr context = Crypto::createSslCtx(TLS_server_method());
    std::string error;
    if (!context ||
        !Crypto::loadTlsCtxCertificateFromBuffers(context.get(), options_.certificateChainPem, options_.keyPem, error)) {
      return;
    }
    context_ = context.release();
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Port 0 lets the system pick; getsockname then reads back the port it chose. On any failure
  // here port_ stays 0 and no acceptor thread is started.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started only after port_ is set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting stopping_ and clearing held_ together wakes every serve waiting on released_, and
    // each then skips its answer.
    stopping_ = true;
    held_ = false;
  }
  released_.notify_all();
  // The acceptor is joined first, so no thread is added to connections_ after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out under the lock and joined outside it, because each serve takes mutex_ and would
    // otherwise block against the join.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  if (listener_ >= 0) ::close(listener_);
  if (context_ != nullptr) SSL_CTX_free(context_);
}

std::string TestHttpServer::baseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestHttpServer::setWriteChunk(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeChunk_ = bytes;
}

void TestHttpServer::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void TestHttpServer::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

std::vector<TestHttpRequest> TestHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t TestHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

size_t TestHttpServer::heldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldCount_;
}

std::string TestHttpServer::response(int status, const std::string& body, const std::string& reason,
                                     const std::string& extraHeaders) {
  // response(404, "no", "Not Found") gives "HTTP/1.1 404 Not Found\r\nContent-Length:
  // 2\r\nConnection: close\r\n\r\nno". extraHeaders must end each of its lines with \r\n itself.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body;
}

void TestHttpServer::acceptLoop() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    pollfd entry{listener_, POLLIN, 0};
    // The 20 ms poll means stopping_ is checked at least that often.
    if (::poll(&entry, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread is added under the same lock the destructor swaps under.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  // Bounded blocking i/o: a client that goes quiet cannot keep the thread.
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  // TCP_NODELAY sends each small piece at once; if pieces were merged, setWriteChunk would have
  // nothing to test.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* ssl = nullptr;
  if (context_ != nullptr) {
    ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    // A failed handshake closes the connection without recording a request.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Channel channel{fd, ssl};
  TestHttpRequest request;
  // A request is recorded only once it has been read whole; a failed read goes straight to
  // closing.
  if (readRequest(channel, request)) {
    size_t chunk = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      requests_.push_back(request);
      ++heldCount_;
      // heldCount_ counts the connections parked here. writeChunk_ is read after the wait, so a
      // setWriteChunk call made during a hold still applies.
      released_.wait(lock, [this] { return !held_ || stopping_; });
      --heldCount_;
      chunk = writeChunk_;
      if (stopping_) chunk = SIZE_MAX;  // no answer on the way out
    }
    if (chunk != SIZE_MAX) {
      const std::string answer = handler_(request);
      // 0 means one write for the whole answer. An empty answer writes nothing, and the connection
      // just closes. With chunk 3 and a 7-byte answer, the writes are 3, 3 and 1 bytes, with a 5
      // ms pause after each of the first two.
      if (chunk == 0) chunk = answer.size();
      for (size_t offset = 0; offset < answer.size(); offset += chunk) {
        if (!channel.write(answer.data() + offset, std::min(chunk, answer.size() - offset))) break;
        if (offset + chunk < answer.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  // SSL_shutdown sends the TLS close alert before the descriptor itself is closed below.
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}
