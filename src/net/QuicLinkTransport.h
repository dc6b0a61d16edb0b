#pragma once

#include <openssl/ssl.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/IConnection.h"
#include "shared/Crypto/CertificateTypes.h"
#include "shared/Crypto/TlsContext.h"

// The QUIC side of one link: the QUIC connection object (its default bidirectional
// stream carries the link's bytes, exactly as a TCP link's TLS session does), the
// bytes the stream has not taken yet, and the mutex that serialises every call on the
// connection object.
//
// Why a backlog: a QUIC stream takes only what its send buffer and the far end's flow
// control allow. Bytes it does not take now are kept and written first next time
// (by the next write or pump), never dropped: dropping the tail of a message would
// break the framing of every later one. A backlog past its bound means the far end
// does not read; the caller then closes the link.
//
// Threads: every member except the constructor and destructor is called on the
// link's i/o thread with mutex() held. The destructor frees the connection object;
// OpenSSL's QUIC objects lock their engine themselves, so that may run on any thread.
class QuicLinkTransport {
 public:
  enum class Step { done, again, failed };
  enum class ReadStatus { data, wouldBlock, finished, failed };
  enum class WriteStatus { ok, failed, overflow };

  // Partial writes per call; the rounds end early once the stream is blocked: more
  // cannot help before the far end acknowledges or opens its window.
  static constexpr int kWriteRounds = 64;
  static constexpr size_t kReadChunk = 8192;

  // Takes the connection object, makes it non-blocking and lets it take partial
  // writes. A dialling end (`dialling`) writes first: a read before its first write
  // would bind the connection to a stream the far end opens, which never comes.
  explicit QuicLinkTransport(Crypto::SslPtr connection, bool dialling = false);
  ~QuicLinkTransport();
  QuicLinkTransport(const QuicLinkTransport&) = delete;
  QuicLinkTransport& operator=(const QuicLinkTransport&) = delete;

  std::mutex& mutex() { return mutex_; }
  SSL* ssl() const { return ssl_.get(); }

  // Lets the engine take what arrived and do its timer work.
  void handleEvents();
  // The time until the engine's next timer work; false when it has none.
  bool nextEventTimeout(timeval& timeout) const;

  // One handshake step; `error` is the library's error code on failure.
  Step continueHandshake(int& error);
  bool isHandshakeFinished() const;
  // The 32 bytes under the link label; false (errors drained into `error`) on failure.
  bool exportKeyingMaterial(KeyingMaterial& material, std::string& error) const;
  // The far end's certificate, null when it presented none.
  Crypto::X509Ptr peerCertificate() const;

  // Appends bytes behind the backlog (written by the next writeBacklog).
  void append(const uint8_t* bytes, size_t count);
  // Writes as much of the backlog as the stream takes. ok: what was not taken is
  // kept; failed: the stream refuses bytes (`error` set); overflow: the backlog is
  // past `backlogLimit`.
  WriteStatus writeBacklog(size_t backlogLimit, int& error);
  size_t backlogBytes() const { return backlog_.size() - backlogStart_; }

  // Reads up to kReadChunk bytes into `buffer`.
  ReadStatus read(uint8_t* buffer, size_t& count, int& error);

  // Ends this end's side of the stream and starts closing the connection, without
  // waiting (closeSocket of the link). Safe to call more than once.
  void conclude();

 private:
  // Closes the connection at once (CONNECTION_CLOSE) and frees it.
  void shutdownAndFree();

  Crypto::SslPtr ssl_;
  bool concluded_ = false;
  bool streamBound_;  // a read may bind the default stream
  std::vector<uint8_t> backlog_;
  size_t backlogStart_ = 0;
  std::mutex mutex_;
};
