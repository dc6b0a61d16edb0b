#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/TlsAndAddresses.h"
#include "shared/Crypto/ByteArray.h"
#include "shared/Crypto/CertificateTypes.h"
#include "shared/Crypto/CryptoInit.h"
#include "shared/Crypto/TlsContext.h"
#include "shared/OmbrelSemaphore.h"

// One HTTP/1.1 request over plain TCP or TLS within one overall time budget; keeps the
// response's status and body. The status upload poster posts with fetch() on its own
// thread; discovery interrogates services with start() (a worker thread of the
// retriever's own) and a completion callback.
//
// TLS: a context of its own per request. With "verifyPeers" every certificate of the
// chain the far end presents is judged by certificateVerifier alone, against the
// configured CA certificates, or, when none loaded, against the operating system's
// roots; in that second case the server's certificate must also name the host, since
// any publicly trusted certificate would otherwise pass.
//
// Threads: set-up calls, start, fetch and the result getters are for the one owner
// (one caller at a time). stop() and the destructor may run on another thread: they
// clear the running flag and shut the socket down (the worker alone closes it, so a
// descriptor number is never closed twice or after reuse), wait for "done" and join
// the worker. The completion callback runs on the worker thread (or fetch's caller)
// before it ends, so it must not destroy the retriever.
class UrlRetriever {
 public:
  enum Result : int {
    rNone = 0,
    rSetupFailure = 1,
    rConnectTimeout = 2,
    rConnectFailure = 3,
    rTlsHandshakeTimeout = 4,
    rTlsHandshakeFailure = 5,
    rWriteTimeout = 6,
    rWriteFailure = 7,
    rReadTimeout = 8,
    rReadFailure = 9,
    rParseFailure = 10,
    rInternalFailure = 11,
  };

  using CompletionCallback = std::function<void(UrlRetriever&)>;

  static constexpr int32_t kDefaultTimeoutMs = 5000;
  // A larger announced body is refused (parse_failure) rather than buffered.
  static constexpr size_t kMaxBodyBytes = 16u * 1024u * 1024u;
  // A header block that has not ended within this many bytes is refused.
  static constexpr size_t kMaxHeaderBytes = 64u * 1024u;
  static constexpr size_t kReadChunkBytes = 8192;
  static constexpr size_t kMaxHeaders = 64;

  UrlRetriever();
  UrlRetriever(const UrlRetriever&) = delete;
  UrlRetriever& operator=(const UrlRetriever&) = delete;
  virtual ~UrlRetriever();

  // ---- Set-up (before start or fetch) ----
  void setUrl(const std::string& url) { url_ = url; }
  void setHost(const std::string& host) { host_ = host; }
  // With a host set, a port above 0 takes the place of the URL's own.
  void setPort(int32_t port) { port_ = port; }
  void setUseTls(bool useTls) { useTls_ = useTls; }
  // Null or empty: "GET".
  void setMethod(const char* method) { method_ = (method == nullptr || *method == '\0') ? "GET" : method; }
  void setBody(const std::string& body) { body_ = body; }
  // One complete header line without its line end; empty lines are ignored.
  void addHeader(const std::string& line) {
    if (!line.empty()) headers_.push_back(line);
  }
  void clearHeaders() { headers_.clear(); }
  void setTimeoutMs(int32_t milliseconds) { timeoutMs_ = milliseconds; }
  // Reset to the defaults, then copied from `tls` when given.
  void setTls(const ConfigurationObjects::Tls* tls);
  void setClientCertificate(const std::string& certificate, const std::string& key);
  void setUserData(void* data) { userData_ = data; }
  void setOnComplete(CompletionCallback callback) { onComplete_ = std::move(callback); }

  // ---- Running ----
  // Asynchronous: the request runs on a new worker thread (connection attempts retried
  // with back-off within the budget). False when TLS could not be prepared.
  bool start();
  // Synchronous on the calling thread, one connection attempt. True when a response
  // was awaited to its end within the budget (the result says whether one arrived).
  bool fetch();
  // Running and the budget not yet spent.
  bool isRunning() const;
  // Ends the request: an asynchronous one is joined (any thread but the worker's); a
  // fetch running on another thread returns promptly, its socket shut down. A stop that
  // comes before fetch has set out is not remembered: fetch starts afresh.
  void stop();

  // ---- Results ----
  int32_t getHttpStatus() const { return httpStatus_; }
  Result getResult() const { return result_.load(); }
  const ByteArray& getResponseBody() const { return responseBody_; }
  std::string getResponseBodyText() const;
  void* getUserData() const { return userData_; }
  static const char* resultName(int result);

  // ---- What the preparation settled (tests and logs) ----
  const std::string& getHost() const { return host_; }
  int32_t getPort() const { return port_; }
  bool getUseTls() const { return useTls_; }
  // The URL as set; after preparation the request path.
  const std::string& getUrl() const { return url_; }
  // The request text (the request path, method, headers and body as set now).
  std::string buildRequest() const;
  // Takes the URL apart (first step of start and fetch); exposed for tests.
  bool prepareUrl();

  // The library's verification callback; finds the retriever through the connection.
  static int cb_clientCertificateVerifier(int preverify, X509_STORE_CTX* context);
  // Judges the certificate under verification alone: 1 accept, 0 refuse.
  int certificateVerifier(int preverify, X509_STORE_CTX* context);

 private:
  bool prepareTls();
  void threadProc();
  bool connect();
  bool connectSocket();
  bool handshake();
  bool waitForHandshake();
  bool sendRequest();
  bool receiveResponse();
  // Waits until the socket is ready for `events` (poll flags), the budget is spent or
  // the retriever is stopped. 1 ready, 0 timed out or stopped, -1 failed.
  int waitReady(short events) const;
  int64_t remainingMs() const;
  void closeConnection();
  void freeTls();
  void setResult(Result result) { result_.store(result); }
  void finishResponse(const std::string& buffer, size_t headerLength, size_t bodyLength);

  std::atomic<int> socket_{-1};
  std::string host_;
  int32_t port_ = 0;
  std::string url_;
  bool useTls_ = false;
  ByteArray responseBody_;
  int32_t httpStatus_ = 0;
  int32_t timeoutMs_ = kDefaultTimeoutMs;
  std::atomic<int64_t> startTimeMs_{0};
  Crypto::SslPtr ssl_;
  Crypto::SslCtxPtr context_;
  std::string clientCertificate_;
  std::string clientKey_;
  ConfigurationObjects::Tls tls_;
  Crypto::CertificateCollection caCertificates_;
  // The collection holds the operating system's roots (no CA was configured): the
  // server's certificate must then also name the host.
  bool usingSystemRoots_ = false;
  std::thread worker_;
  OmbrelSemaphore started_;
  OmbrelSemaphore done_;
  CompletionCallback onComplete_;
  void* userData_ = nullptr;
  std::string method_ = "GET";
  std::string body_;
  std::vector<std::string> headers_;
  std::atomic<bool> running_{false};
  std::atomic<Result> result_{rNone};
};
