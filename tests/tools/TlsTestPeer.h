#pragma once

// The far end for tests of the test client: a TLS server on 127.0.0.1 (port 0) that accepts
// one connection on its own thread, completes the handshake and runs the test's script on
// it. Its socket is blocking with 5-second time-outs, so a script that waits for bytes that
// never come ends by itself. Failures inside the script are reported with ADD_FAILURE.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace TlsTestPeerDetail {
struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };
}  // namespace TlsTestPeerDetail

// The server end of one accepted session, handed to the script on the peer's thread.
class PeerSession {
 public:
  explicit PeerSession(SSL* ssl) : ssl_(ssl) {}
  // Exactly n bytes, or nullopt when the link ends or stays silent past the socket time-out.
  std::optional<std::vector<uint8_t>> readExact(size_t n);
  // Bytes up to and including `terminator`; nullopt as above or past `limit` bytes.
  std::optional<std::string> readUntil(const std::string& terminator, size_t limit = 16384);
  bool write(const std::vector<uint8_t>& bytes);
  bool write(const std::string& text);
  // One message of the link format read with a check of its own (header then payload).
  struct RawMessage {
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
    uint16_t op() const { return static_cast<uint16_t>(header[2] << 8 | header[3]); }
    uint32_t transaction() const {
      return uint32_t{header[4]} << 24 | uint32_t{header[5]} << 16 | uint32_t{header[6]} << 8 | header[7];
    }
    std::string payloadText() const { return std::string(payload.begin(), payload.end()); }
  };
  std::optional<RawMessage> readMessage();
  std::vector<uint8_t> keyingMaterial() const;
  std::string serverName() const;
  // The common name of the client certificate; empty when none was sent.
  std::string clientCommonName() const;
  // Blocks until the far end closes (or the socket time-out passes); true when it closed.
  bool waitForEof();
  SSL* ssl() const { return ssl_; }

 private:
  SSL* ssl_;
};

struct TlsTestPeerOptions {
  std::string certificateChainPem;  // leaf first
  std::string keyPem;
  bool requestClientCertificate = false;
  int tlsVersion = 0;  // 0: library range; else pinned
};

class TlsTestPeer {
 public:
  using Script = std::function<void(PeerSession&)>;

  // Listens at once; the thread accepts one connection and runs `script` after the
  // handshake, then shuts the session down and closes the socket.
  TlsTestPeer(const TlsTestPeerOptions& options, Script script);
  // Joins the thread (bounded by the accept and socket time-outs).
  ~TlsTestPeer();
  TlsTestPeer(const TlsTestPeer&) = delete;
  TlsTestPeer& operator=(const TlsTestPeer&) = delete;

  uint16_t port() const { return port_; }
  // Waits for the script to finish; false when the handshake failed or nobody connected.
  bool join();
  bool handshakeCompleted() const { return handshakeCompleted_; }

 private:
  void run(Script script);

  std::unique_ptr<SSL_CTX, TlsTestPeerDetail::SslCtxFree> ctx_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> handshakeCompleted_{false};
  std::thread thread_;
};

// base64(SHA-1(key + GUID)) computed here with OpenSSL, for the peer side of the upgrade.
std::string peerWebSocketAccept(const std::string& key);
