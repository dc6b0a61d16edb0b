// A blocking-with-deadline TLS client stream over TCP, or over one QUIC stream (OpenSSL's
// QUIC client API, ALPN "qvx-zentrail-v1"), on OpenSSL directly. The socket is
// non-blocking and every wait is a poll() bounded by the caller's deadline, so no call can
// hang a test. A QUIC stream's waits also drive the QUIC engine (its timers, acks and
// keep-alive pings), so a client that only waits stays connected. Used by one thread at a
// time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "testclient/WireCodec.h"

namespace TestClient {

using Clock = std::chrono::steady_clock;

struct TlsOptions {
  std::string host = "127.0.0.1";  // address text or name; IPv4 or IPv6
  std::uint16_t port = 0;
  std::string sni;  // server name indication; empty sends none
  // Client certificate: PEM texts of the certificate (further certificates in the text are
  // sent as its chain) and its private key. Both empty: no client certificate.
  std::string certificatePem;
  std::string privateKeyPem;
  // Peer verification: off by default because test routers use certificates made on the
  // spot. When on, the peer must chain to caPem (or, when that is empty, the system bundle).
  bool verifyPeer = false;
  std::string caPem;
  // 0: the library's range; TLS1_2_VERSION or TLS1_3_VERSION pins that one version.
  int tlsVersion = 0;
  // Bounds the TCP connect plus TLS handshake (and the WebSocket upgrade), and each send.
  std::chrono::milliseconds timeout{5000};
  // QUIC on UDP instead of TLS on TCP. The client opens the connection's one stream with
  // its first write.
  bool quic = false;
  // QUIC: the application protocols offered (RFC 7301 wire form); empty offers
  // "qvx-zentrail-v1".
  std::string quicAlpn;
  // QUIC: the idle time-out this end asks for, in ms; 0 keeps OpenSSL's default.
  std::uint64_t quicIdleTimeoutMs = 0;
};

// "qvx-zentrail-v1" in RFC 7301 wire form.
std::string zentrailAlpn();

inline constexpr char kKeyingMaterialLabel[] = "EXTRACTOR-corvale-zttls";
inline constexpr std::size_t kKeyingMaterialSize = 32;
using KeyingMaterial = std::array<std::uint8_t, kKeyingMaterialSize>;

// The queued OpenSSL errors joined by " | " (the queue is emptied); empty when none.
std::string drainOpenSslErrors();

class TlsStream {
 public:
  enum class ReadStatus { data, timeout, closed, error };

  // Connects and completes the handshake before `options.timeout`; nullptr with `error` set
  // on failure.
  static std::unique_ptr<TlsStream> connect(const TlsOptions& options, std::string& error);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Writes every byte before the deadline. A write that fails or runs out of time leaves the
  // stream unusable (a TLS record may be half sent), so later calls fail at once.
  bool writeAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline);
  // Appends whatever is readable to `out`, waiting for the first byte until the deadline.
  ReadStatus read(Bytes& out, Clock::time_point deadline);
  // Sends close_notify (best effort, without waiting) and closes the socket.
  void close();
  // QUIC: ends this end's side of the stream (the far end reads its end); the connection
  // stays up. False when it cannot.
  bool concludeStream();
  bool isQuic() const { return quic_; }

  // RFC 5705 export with the link label and no context; nullopt when it fails.
  std::optional<KeyingMaterial> exportKeyingMaterial() const;
  const std::string& error() const { return error_; }
  bool broken() const { return broken_; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_.get(); }

 private:
  struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
  struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };

  TlsStream() = default;
  // Waits for the socket per the last SSL error: 1 ready, 0 deadline, -1 poll failure.
  int waitFor(int sslError, Clock::time_point deadline);
  bool fail(const std::string& what);

  // QUIC: the UDP connect, the QUIC connection and its handshake.
  bool connectQuic(const TlsOptions& options, Clock::time_point deadline, std::string& error);

  bool quic_ = false;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;  // owns its BIO, which does not own fd_
  int fd_ = -1;
  bool broken_ = false;
  std::string error_;
};

}  // namespace TestClient
