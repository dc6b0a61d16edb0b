// Connection: the send path. Senders on any thread append whole messages (header in
// network order) to the link's pending output; the link's i/o thread moves them into
// the buffered event, framing them first on an upgraded WebSocket link. So the TLS
// encryption and the socket write of every message run on the destination link's own
// i/o thread, and the fan-out of one message to many links encrypts in parallel on
// their i/o threads instead of serially on the sender's.

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "net/Connection.h"
#include "net/WireMessage.h"
#include "shared/ByteOrder.h"
#include "shared/Crypto/Random.h"
#include "shared/ILogger.h"

namespace {

constexpr const char* kTag = "Connection";

// After a burst, a flush buffer larger than this is given back rather than kept.
constexpr size_t kKeptFlushCapacity = 256 * 1024;

// The most a TLS buffered event hands SSL_write at once (libevent's default single write):
// one record.
constexpr size_t kMaxSingleTlsWrite = 16384;

}  // namespace

bool Connection::enqueue(ReferencedBuffer* buffer) {
  if (buffer == nullptr || !started_.load()) return false;
  if (buffer->length() < ProtocolUtils::kHeaderSize) {
    ZT_LOG_E(kTag, "{%p} enqueue: a buffer of %zu bytes holds no message - not sent", static_cast<void*>(this),
             buffer->length());
    return false;
  }
  // Converts once and marks the buffer, so a buffer given to several links is not
  // turned back to host order by the second one.
  ProtocolUtils::ensureNetworkOrder(buffer);
  const uint8_t* bytes = buffer->data();
  const size_t payloadSize = Utils::readBigEndian16(bytes + ProtocolUtils::kPayloadSizeOffset);
  if (buffer->length() != ProtocolUtils::kHeaderSize + payloadSize) {
    // The receiver (and the WebSocket framing) cut messages by their header.
    ZT_LOG_E(kTag, "{%p} enqueue: a buffer of %zu bytes carries a header for %zu payload bytes - not sent",
             static_cast<void*>(this), buffer->length(), payloadSize);
    return false;
  }
  const bool streamData = Utils::readBigEndian16(bytes + ProtocolUtils::kOpOffset) ==
                          ProtocolUtils::opNumber(ProtocolUtils::Op::forwardStreamMessage);
  return appendPending(bytes, buffer->length(), nullptr, 0, streamData);
}

bool Connection::sendStreamMessage(ReferencedBuffer* message, uint16_t token) {
  if (message == nullptr || !started_.load()) return false;
  constexpr size_t kHead = ProtocolUtils::kHeaderSize + ProtocolUtils::kStreamTokenSize;
  if (message->length() < kHead) {
    ZT_LOG_E(kTag, "{%p} sendStreamMessage: a message of %zu bytes carries no stream token - not sent",
             static_cast<void*>(this), message->length());
    return false;
  }
  // The link's own token goes into a copy of the first 12 bytes; the packet itself
  // is copied once, straight into the pending output.
  uint8_t head[kHead];
  std::memcpy(head, message->data(), kHead);
  if (!message->isNetworkOrder()) ProtocolUtils::headerToNetworkOrder(head);
  head[ProtocolUtils::kStreamTokenOffset] = static_cast<uint8_t>(token >> 8);
  head[ProtocolUtils::kStreamTokenOffset + 1] = static_cast<uint8_t>(token);
  const size_t payloadSize = Utils::readBigEndian16(head + ProtocolUtils::kPayloadSizeOffset);
  if (message->length() != ProtocolUtils::kHeaderSize + payloadSize) {
    ZT_LOG_E(kTag, "{%p} sendStreamMessage: a buffer of %zu bytes carries a header for %zu payload bytes - not sent",
             static_cast<void*>(this), message->length(), payloadSize);
    return false;
  }
  return appendPending(head, kHead, message->data() + kHead, message->length() - kHead, true);
}

bool Connection::appendPending(const uint8_t* first, size_t firstLength, const uint8_t* second,
                               size_t secondLength, bool isStreamData) {
  const size_t length = firstLength + secondLength;
  std::lock_guard lock(sendMutex_);
  if (!transportOpen_) return false;
  if (isStreamData) {
    // A far end that does not read must not make the router grow without bound:
    // stream data for it is dropped past the bound; answers and notices still go.
    const size_t backlog = pending_.size() + queuedOutput();
    if (backlog + length > maxOutputBytes_.load()) {
      droppedStreamMessages_.fetch_add(1);
      if (!droppingStreamData_) {
        droppingStreamData_ = true;
        ZT_LOG_W(kTag, "{%p} output of %zu bytes reached the bound of %zu bytes - dropping stream data for ci=%llu",
                 static_cast<void*>(this), backlog, maxOutputBytes_.load(), static_cast<unsigned long long>(id_));
      }
      return false;
    }
    droppingStreamData_ = false;
  }
  const bool wasEmpty = pending_.empty();
  pending_.insert(pending_.end(), first, first + firstLength);
  if (secondLength > 0) pending_.insert(pending_.end(), second, second + secondLength);
  // Wake the i/o thread only when the output goes from empty to non-empty: one
  // flush moves everything queued until it runs.
  if (wasEmpty) event_active(flushEvent_.get(), EV_WRITE, 0);
  return true;
}

void Connection::cb_OnFlush(evutil_socket_t, short, void* arg) { static_cast<Connection*>(arg)->flushPending(); }

void Connection::flushPending() {
  checkIoThread();
  {
    std::lock_guard lock(sendMutex_);
    if (!transportOpen_) return;
    pending_.swap(flushing_);
    queuedBytes_.fetch_add(static_cast<int64_t>(flushing_.size()));
  }
  if (quicTransport_) {
    flushQuic(flushing_);
    flushing_.clear();
    if (flushing_.capacity() > kKeptFlushCapacity) std::vector<uint8_t>().swap(flushing_);
    return;
  }
  if (flushing_.empty() || !bev_) return;

  const uint8_t* bytes = flushing_.data();
  size_t length = flushing_.size();
  if (webSocket_.isUpgraded()) {
    // One frame per message, with its own masking key; the messages lie back to back
    // and each is whole (enqueue checked its length against its header).
    size_t total = 0;
    for (size_t at = 0; at < flushing_.size();) {
      const size_t messageLength =
          ProtocolUtils::kHeaderSize + Utils::readBigEndian16(flushing_.data() + at + ProtocolUtils::kPayloadSizeOffset);
      total += WebSocketSession::frameSize(messageLength);
      at += messageLength;
    }
    uint8_t* out = frames_.assign(nullptr, total);
    size_t used = 0;
    for (size_t at = 0; at < flushing_.size();) {
      const size_t messageLength =
          ProtocolUtils::kHeaderSize + Utils::readBigEndian16(flushing_.data() + at + ProtocolUtils::kPayloadSizeOffset);
      used += WebSocketSession::buildFrame(flushing_.data() + at, messageLength, Crypto::random32(), out + used,
                                           total - used);
      at += messageLength;
    }
    // The frames are a little larger than the messages counted when they were taken.
    queuedBytes_.fetch_add(static_cast<int64_t>(used) - static_cast<int64_t>(flushing_.size()));
    bytes = out;
    length = used;
  }

  bool failed = false;
  int written = 0;
  bufferevent_lock(bev_.get());
  const size_t sentNow = writeThrough(bytes, length, failed);
  queuedBytes_.fetch_sub(static_cast<int64_t>(sentNow));
  if (!failed && sentNow < length) {
    // The socket is full (or the session waits for the far end): the buffered event
    // keeps the rest and sends it once the socket is writable.
    inFlush_ = true;
    written = bufferevent_write(bev_.get(), bytes + sentNow, length - sentNow);
    inFlush_ = false;
    if (written != 0) queuedBytes_.fetch_sub(static_cast<int64_t>(length - sentNow));
  }
  bufferevent_unlock(bev_.get());
  flushing_.clear();
  if (flushing_.capacity() > kKeptFlushCapacity) std::vector<uint8_t>().swap(flushing_);

  if (failed) {
    // As the buffered event reports an error it meets itself.
    processEvent(bev_.get(), BEV_EVENT_ERROR | BEV_EVENT_WRITING);
    return;
  }
  if (written != 0) {
    // One link's transport refused the bytes: that link ends, the process goes on.
    ZT_LOG_E(kTag, "{%p} bufferevent_write failed - closing the link", static_cast<void*>(this));
    processEvent(bev_.get(), BEV_EVENT_WRITING);
  }
}

size_t Connection::writeThrough(const uint8_t* bytes, size_t length, bool& failed) {
  // Output handed to the buffered event when it holds none arms its write event, and
  // the write that follows disarms it again: two epoll_ctl calls for every flush of an
  // idle link, which at voice rate is every flush. When nothing waits before these
  // bytes they go to the TLS session here instead, and the buffered event gets only
  // what the socket did not take.
  // Not before the handshake is done (an outbound link may have no socket yet), nor
  // while the session waits to write: its pending record must be retried first, by the
  // buffered event, with the bytes it was given.
  SSL* session = bufferevent_openssl_get_ssl(bev_.get());
  if (session == nullptr || !SSL_is_init_finished(session) || SSL_want_write(session) ||
      evbuffer_get_length(bufferevent_get_output(bev_.get())) != 0) {
    return 0;
  }
  // The loop ends at the first failure, so one clearing covers every call's error check.
  ERR_clear_error();
  size_t sent = 0;
  while (sent < length) {
    // No more per call than the buffered event writes per call: after a wait, the
    // session wants the retry to cover at least what the failed call had taken.
    const int chunk = static_cast<int>(std::min(length - sent, kMaxSingleTlsWrite));
    const int result = SSL_write(session, bytes + sent, chunk);
    if (result > 0) {
      sent += static_cast<size_t>(result);
      continue;
    }
    const int error = SSL_get_error(session, result);
    // On a wait the record is taken and partly sent: the buffered event retries it
    // with these same bytes first, as the session requires.
    failed = error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ;
    break;
  }
  return sent;
}

size_t Connection::queuedOutput() const {
  const int64_t queued = queuedBytes_.load();
  return queued > 0 ? static_cast<size_t>(queued) : 0;
}

size_t Connection::getOutputBytes() const {
  std::lock_guard lock(sendMutex_);
  return pending_.size() + queuedOutput();
}
