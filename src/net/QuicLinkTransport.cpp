/*
 * Wraps one OpenSSL QUIC connection object for a link: it drives the handshake and the event
 * engine, exports keying material, and reads the default stream. Outgoing bytes go into a backlog
 * vector with a consumed-prefix offset, which writeBacklog drains as far as the stream allows.
 * streamBound_ holds back reads on a dialling end until its first write. conclude begins a
 * graceful close, while the destructor, under the mutex, does a rapid close and frees the object.
 * OpenSSL calls are bracketed by ERR_clear_error so stale entries in the thread's error queue
 * neither sway SSL_get_error nor reach later callers.
 */
#include "net/QuicLinkTransport.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

#include "shared/Crypto/OpenSslErrors.h"

namespace {

// True for the codes that mean the engine needs more network progress; callers treat them as "try
// again", not as failure.
bool isRetry(int error) {
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

QuicLinkTransport::QuicLinkTransport(Crypto::SslPtr connection, bool dialling)
    : ssl_(std::move(connection)), streamBound_(!dialling) {
  // A null connection is accepted; every method checks ssl_ and reports failed, false or null
  // instead.
  if (ssl_) {
    // Non-blocking: calls return WANT_READ or WANT_WRITE rather than wait for the network, which
    // the event loop then supplies.
    SSL_set_blocking_mode(ssl_.get(), 0);
    // With partial writes SSL_write_ex reports how much it took, so writeBacklog can advance
    // backlogStart_ by exactly that amount.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  }
}

QuicLinkTransport::~QuicLinkTransport() {
  // Taken so the teardown cannot overlap a call the i/o thread makes with mutex() held.
  std::lock_guard lock(mutex_);
  shutdownAndFree();
}

void QuicLinkTransport::handleEvents() {
  if (!ssl_) return;
  // Cleared on both sides so errors raised while the engine runs stay out of the next caller's
  // view.
  ERR_clear_error();
  SSL_handle_events(ssl_.get());
  ERR_clear_error();
}

bool QuicLinkTransport::nextEventTimeout(timeval& timeout) const {
  // SSL_get_event_timeout sets this to 1 when no timer is pending; true is returned only for a
  // finite deadline written to `timeout`.
  int infinite = 1;
  if (!ssl_ || SSL_get_event_timeout(ssl_.get(), &timeout, &infinite) != 1) return false;
  return infinite == 0;
}

QuicLinkTransport::Step QuicLinkTransport::continueHandshake(int& error) {
  error = SSL_ERROR_NONE;
  if (!ssl_) return Step::failed;
  // An already finished handshake reports done without another SSL_do_handshake call.
  if (SSL_is_init_finished(ssl_.get())) return Step::done;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) return Step::done;
  error = SSL_get_error(ssl_.get(), result);
  // A paused client-hello callback resumes on a later call, so it counts as a retry like WANT_READ
  // and WANT_WRITE.
  if (isRetry(error) || error == SSL_ERROR_WANT_CLIENT_HELLO_CB) return Step::again;
  // The caller keeps only the code in `error`; the queue is emptied so it does not outlive this
  // step.
  ERR_clear_error();
  return Step::failed;
}

bool QuicLinkTransport::isHandshakeFinished() const { return ssl_ && SSL_is_init_finished(ssl_.get()); }

bool QuicLinkTransport::exportKeyingMaterial(KeyingMaterial& material, std::string& error) const {
  // Exported from the connection object: both ends of the QUIC connection share it.
  if (ssl_ && SSL_export_keying_material(ssl_.get(), material.data(), material.size(),
                                         ProtocolUtils::kKeyingMaterialLabel,
                                         std::strlen(ProtocolUtils::kKeyingMaterialLabel), nullptr, 0, 0) == 1) {
    return true;
  }
  // Reached for a null connection as well as a refused export; `error` gets whatever
  // takeOpenSslErrors drains.
  error = Crypto::takeOpenSslErrors();
  return false;
}

Crypto::X509Ptr QuicLinkTransport::peerCertificate() const {
  // get1 hands over a new reference to the certificate, which X509Ptr then owns and releases.
  return Crypto::X509Ptr(ssl_ ? SSL_get1_peer_certificate(ssl_.get()) : nullptr);
}

void QuicLinkTransport::append(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  // Compacts once the consumed prefix is at least half the vector: with 10000 bytes and
  // backlogStart_ 6000, the first 6000 are erased and the 4000 unsent bytes move to the front.
  if (backlogStart_ > 0 && backlogStart_ >= backlog_.size() / 2) {
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(backlogStart_));
    backlogStart_ = 0;
  }
  // New bytes go behind the unsent ones, keeping the stream's byte order.
  backlog_.insert(backlog_.end(), bytes, bytes + count);
}

QuicLinkTransport::WriteStatus QuicLinkTransport::writeBacklog(size_t backlogLimit, int& error) {
  error = SSL_ERROR_NONE;
  if (!ssl_) return WriteStatus::failed;
  // Bounded by kWriteRounds; stops early once everything is written.
  for (int round = 0; round < kWriteRounds && backlogBytes() > 0; ++round) {
    ERR_clear_error();
    size_t written = 0;
    const int result = SSL_write_ex(ssl_.get(), backlog_.data() + backlogStart_, backlogBytes(), &written);
    // The first write opened the stream this end reads from too.
    streamBound_ = true;
    if (result == 1) {
      // Consumed bytes are only skipped here; erasing waits for the next append or the fully
      // drained case below.
      backlogStart_ += written;
      continue;
    }
    // 0 stands for the failed SSL_write_ex result, which returns 0 rather than a byte count on
    // failure.
    error = SSL_get_error(ssl_.get(), 0);
    if (!isRetry(error)) {
      ERR_clear_error();
      return WriteStatus::failed;
    }
    // Blocked until the far end acknowledges or opens its window: the driver's next
    // pass writes the rest.
    error = SSL_ERROR_NONE;
    break;
  }
  // Once drained, the vector is reset, and storage above 256 << 10 = 262144 bytes is released so
  // one burst does not keep its peak allocation.
  if (backlogBytes() == 0) {
    backlog_.clear();
    backlogStart_ = 0;
    if (backlog_.capacity() > (256u << 10)) std::vector<uint8_t>().swap(backlog_);
  }
  // Judged on what remains after writing: a limit of 65536 with 70000 bytes left gives overflow
  // even though this pass wrote without error.
  return backlogBytes() > backlogLimit ? WriteStatus::overflow : WriteStatus::ok;
}

QuicLinkTransport::ReadStatus QuicLinkTransport::read(uint8_t* buffer, size_t& count, int& error) {
  count = 0;
  error = SSL_ERROR_NONE;
  if (!ssl_) return ReadStatus::failed;
  // Until the dialling end's first write, SSL_read_ex is not called at all, so no stream gets
  // bound by a read.
  if (!streamBound_) return ReadStatus::wouldBlock;
  ERR_clear_error();
  // Reset so the SSL_ERROR_SYSCALL case below can tell an actual system error from none.
  errno = 0;
  // `buffer` must hold at least kReadChunk bytes; count receives how many arrived.
  if (SSL_read_ex(ssl_.get(), buffer, kReadChunk, &count) == 1) return ReadStatus::data;
  error = SSL_get_error(ssl_.get(), 0);
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return ReadStatus::wouldBlock;
    // The far end concluded its side of the stream: no more bytes will come.
    case SSL_ERROR_ZERO_RETURN:
      return ReadStatus::finished;
    case SSL_ERROR_SYSCALL:
      // A syscall result with no errno, or with a would-block errno, is treated as nothing to read
      // yet rather than a failure.
      if (errno == 0 || errno == EAGAIN || errno == EINPROGRESS) return ReadStatus::wouldBlock;
      break;
    default:
      break;
  }
  ERR_clear_error();
  return ReadStatus::failed;
}

void QuicLinkTransport::conclude() {
  // concluded_ turns every later call into a no-op.
  if (!ssl_ || concluded_) return;
  concluded_ = true;
  ERR_clear_error();
  // The stream's end travels behind the bytes already written; the connection close
  // follows once they are sent.
  (void)SSL_stream_conclude(ssl_.get(), 0);
  SSL_SHUTDOWN_EX_ARGS args{};
  args.quic_reason = "closed";
  (void)SSL_shutdown_ex(ssl_.get(), SSL_SHUTDOWN_FLAG_NO_BLOCK, &args, sizeof(args));
  // One pass of the engine so the stream end and the close begin to go out now, not only on the
  // next pump.
  SSL_handle_events(ssl_.get());
  ERR_clear_error();
}

void QuicLinkTransport::shutdownAndFree() {
  if (!ssl_) return;
  ERR_clear_error();
  // Before the handshake completes there is no established connection to notify; the object is
  // simply freed.
  if (SSL_is_init_finished(ssl_.get())) {
    // Tell the far end now rather than leave it to its idle time-out.
    SSL_SHUTDOWN_EX_ARGS args{};
    args.quic_reason = "closed";
    (void)SSL_shutdown_ex(ssl_.get(), SSL_SHUTDOWN_FLAG_RAPID | SSL_SHUTDOWN_FLAG_NO_BLOCK, &args, sizeof(args));
    SSL_handle_events(ssl_.get());
  }
  // Freed through SslPtr; from here every method sees a null connection.
  ssl_.reset();
  ERR_clear_error();
}
