#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

// A small HTTP/1.1 server for tests on 127.0.0.1 (a free port the system picks), plain
// or TLS with a certificate chain the test hands in. Each connection carries one
// request: the server reads it whole (header block and Content-Length body), records
// it, and writes the handler's answer (raw bytes: status line, headers, body) before
// closing. Responses may be written in small pieces to exercise a client's reassembly,
// and may be held back (a stalling or silent server) until released or the server ends.
//
// Threads: an acceptor thread and one thread per connection; every member may be called
// from the test's thread. The destructor releases held responses and joins them all.
struct TestHttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // the header block as received
};

class TestHttpServer {
 public:
  // The raw response to write; an empty text closes the connection without an answer.
  using Handler = std::function<std::string(const TestHttpRequest&)>;

  struct Options {
    bool tls = false;
    std::string certificateChainPem;  // the server's certificate, then its chain
    std::string keyPem;
  };

  explicit TestHttpServer(Handler handler);
  TestHttpServer(Handler handler, const Options& options);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string baseUrl() const;  // "http(s)://127.0.0.1:<port>"

  // Writes responses in pieces of `bytes` with a pause of a few milliseconds between.
  void setWriteChunk(size_t bytes);
  // While held, a connection that has read its request waits before answering.
  void hold();
  void release();

  std::vector<TestHttpRequest> requests() const;
  size_t requestCount() const;
  // Connections whose request was read and that now wait for a release.
  size_t heldCount() const;

  // "HTTP/1.1 <status> <reason>" with Content-Length and the body.
  static std::string response(int status, const std::string& body, const std::string& reason = "OK",
                              const std::string& extraHeaders = "");

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  Options options_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  // Guarded by mutex_.
  bool stopping_ = false;
  bool held_ = false;
  size_t heldCount_ = 0;
  size_t writeChunk_ = 0;
  std::vector<TestHttpRequest> requests_;
  std::vector<std::thread> connections_;
};
