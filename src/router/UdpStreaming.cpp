/*
 * Carries media between client links and one UDP socket. settle checks and normalizes the UDP part
 * of the configuration in place and builds the cipher state from a fresh random password.
 * openSocket binds the socket and attaches a persistent libevent read event on a streaming i/o
 * pool. The i/o callback only decrypts, parses and checks each datagram, then posts a task to the
 * streaming queue ("ztMainQ"), where the link is found by id, counters and the sender address are
 * checked and the media is forwarded or the keep-alive answered. A receive error removes the read
 * event and queues two tasks: one tells links that UDP is unavailable, the next reopens the
 * socket. The atomics socket_, enabled_ and accepting_ are shared across threads, and eventMutex_
 * guards readEvent_. On the sending side the fan-out calls prepare once per message and then send
 * once per client; isLive decides whether a client gets UDP.
 */
#include "router/UdpStreaming.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/IConnectionHost.h"
#include "net/ProtocolMessages.h"
#include "net/WireMessage.h"
#include "shared/BufferPool.h"
#include "shared/ByteOrder.h"
#include "shared/Crypto/IvTable.h"
#include "shared/Crypto/KeyDerivation.h"
#include "shared/Crypto/Random.h"
#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace {

constexpr const char* kTag = "Zentrail";
// The task name used for every queue submission here and in the enqueue-failure log.
constexpr const char* kEventTask = "onUdpMediaSocketEvent";

// The smallest encrypted datagram worth decrypting: a 16-byte IV field and one byte.
constexpr ssize_t kMinEncryptedDatagram = 17;
// Counter gaps: half the counter space or more is behind us (late or replayed); more
// than this many lost datagrams is worth a warning.
constexpr uint32_t kMaxForwardGap = 0x80000000u;
constexpr uint32_t kResyncGap = 24;
// Liveness of a client's "skuUdpRxOk": this many keep-alive intervals, in ms each.
constexpr int64_t kLivenessIntervalsMs = 3000;
// The router's task kinds counted here: link events, and stream data (which datagrams
// carry like the links' op-9 messages).
constexpr int kLinkEventsTaskKind = 1;
constexpr int kStreamDataTaskKind = 2;

// True only when setsockopt succeeds; some callers ignore the result.
bool setIntOption(int s, int level, int option, int value) {
  return setsockopt(s, level, option, &value, sizeof(value)) == 0;
}

// A media payload must be one whole op-9 message carrying its token: the fan-out and
// every link cut messages by the header's size field.
bool isStreamMessage(const uint8_t* payload, size_t length) {
  // The op-9 header plus the stream token is the least a media payload can hold.
  constexpr size_t kMinimum = ProtocolUtils::kHeaderSize + ProtocolUtils::kStreamTokenSize;
  if (length < kMinimum || length > ProtocolUtils::kMaxMessageSize) return false;
  if (payload[ProtocolUtils::kVersionOffset] != ProtocolUtils::kProtocolVersion) return false;
  if (Utils::readBigEndian16(payload + ProtocolUtils::kOpOffset) !=
      ProtocolUtils::opNumber(ProtocolUtils::Op::forwardStreamMessage)) {
    return false;
  }
  // The header is still in network order here, so the size field is read big-endian. It must equal
  // exactly what follows the header: a 100-byte body needs the field to read 100, so trailing or
  // missing bytes fail the check.
  return Utils::readBigEndian16(payload + ProtocolUtils::kPayloadSizeOffset) == length - ProtocolUtils::kHeaderSize;
}

// Returns 0 for any other crypto type, and settle treats that as unsupported and disables
// streaming.
int32_t cipherForCryptoType(int32_t cryptoType) {
  switch (cryptoType) {
    case etSharedKeyAes256FullIv:
    case etSharedKeyAes256IdxIv:
      return Crypto::ciAes256Cbc;
    case etSharedKeyChaCha20FullIv:
    case etSharedKeyChaCha20IdxIv:
      return Crypto::ciChaCha20;
    default:
      return 0;
  }
}

// Only the "IdxIv" variants get an IV table in setUpCrypto.
bool usesIvTable(int32_t cryptoType) {
  return cryptoType == etSharedKeyAes256IdxIv || cryptoType == etSharedKeyChaCha20IdxIv;
}

}  // namespace

// plainBuffer_ is larger by the transform overhead so a decrypted datagram of full receive size
// still fits.
UdpStreaming::UdpStreaming(RoutingMap& routing, ConnectionMap& connections, IUdpStreamingHost& host)
    : routing_(routing),
      connections_(connections),
      host_(host),
      receiveBuffer_(kReceiveBufferLength),
      plainBuffer_(kReceiveBufferLength + Crypto::kTransformOverhead) {}

// The read event is freed before the socket closes, so no callback can still be reading a
// descriptor that is already closed.
UdpStreaming::~UdpStreaming() {
  removeReadEvent();
  closeSocket();
}

// ---- Start and stop ------------------------------------------------------------------------

bool UdpStreaming::settle(ConfigurationObjects::ZentrailServer& configuration) {
  // Writes its decisions back into the configuration (defaults, enabled=false). Returns false only
  // when crypto setup fails; streaming that is disabled for other reasons still returns true.
  ConfigurationObjects::ZentrailUdpStreaming& udp = configuration.udpStreaming;
  // A second settle never keeps the previous key, IV table or password.
  freeCrypto();
  bool enabled = udp.enabled && udp.listenPort > 0;
  if (!enabled) udp.enabled = false;

  if (enabled) {
    // An interval outside 5..60 seconds becomes 15.
    if (udp.keepaliveIntervalSecs < 5 || udp.keepaliveIntervalSecs > 60) {
      udp.keepaliveIntervalSecs = 15;
      ZT_LOG_W(kTag, "udpStreaming.keepaliveIntervalSecs invalid, defaulted to %d", udp.keepaliveIntervalSecs);
    }
    if (udp.ipv6.external.port == 0) udp.ipv6.external.port = udp.listenPort;
    // With the IPv4 family and IPv4 enabled, IPv6 streaming is switched off. With the IPv6 family,
    // both may stay enabled and share the dual-stack socket.
    if (configuration.ipFamily == ConfigurationObjects::ipfIpv4 && udp.ipv4.enabled) {
      if (udp.ipv6.enabled) {
        ZT_LOG_W(kTag, "udpStreaming on ipv6 has been enabled but only listening on ipv4 - disabling ipv6 udp streaming");
        udp.ipv6.enabled = false;
      }
      if (udp.ipv4.external.port == 0) udp.ipv4.external.port = udp.listenPort;
    } else if (configuration.ipFamily == ConfigurationObjects::ipfIpv6 && udp.ipv4.enabled) {
      if (udp.ipv4.external.port == 0) udp.ipv4.external.port = udp.listenPort;
    }
    if (!udp.ipv4.enabled && !udp.ipv6.enabled) {
      ZT_LOG_W(kTag, "udp streaming enabled but neither ipv4 or ipv6 streaming is enabled - disabling udp streaming");
      enabled = false;
    }
  }
  if (enabled) {
    // Looked up before setUpCrypto, which creates the encryptor and decryptor from cipherId_.
    cipherId_ = cipherForCryptoType(udp.cryptoType);
    if (cipherId_ == 0) {
      ZT_LOG_W(kTag, "udp streaming crypto not supported - disabling udp streaming");
      enabled = false;
    }
  }

  // Copied before setUpCrypto because that function reads settings_.cryptoType to decide on the IV
  // table.
  settings_ = udp;
  ipFamily_ = configuration.ipFamily;
  interfaceName_ = configuration.interfaceName;
  keepaliveSecs_ = udp.keepaliveIntervalSecs;
  enabled_.store(enabled);
  // Stays false until openSocket has a read event in place.
  accepting_.store(false);

  // A failed setup turns streaming off both here and in the caller's configuration.
  if (enabled && !setUpCrypto()) {
    ZT_LOG_E(kTag, "failed to setup crypto for Ombrel client UDP streaming");
    freeCrypto();
    enabled_.store(false);
    udp.enabled = false;
    return false;
  }
  if (!enabled) {
    udp.enabled = false;
    ZT_LOG_W(kTag, "Ombrel client UDP streaming disabled - media streams will not be optimized");
  }
  return true;
}

bool UdpStreaming::setUpCrypto() {
  // The low seven random bits plus the top bit give 128..255 bytes. For example, 0x1234 gives
  // 0x34|0x80 = 180 bytes, which becomes 360 hex characters.
  const size_t passwordLength = (Crypto::random16() & 0x7F) | 0x80;
  std::vector<uint8_t> passwordBytes(passwordLength);
  if (Crypto::randomBytes(passwordBytes.data(), static_cast<int32_t>(passwordLength)) != 1) return false;
  password_ = Utils::toHex(passwordBytes.data(), passwordBytes.size());
  // When no key is derived, the function still succeeds with no encryptor or decryptor, and every
  // datagram then uses the plain header.
  std::optional<ByteArray> key = Crypto::deriveKeyFromHex(password_.c_str());
  if (!key) {
    ZT_LOG_W(kTag, "no encryption for UDP streaming");
    return true;
  }
  decryptor_ = Crypto::newDecryptor(cipherId_, key->data(), 256);
  encryptor_ = Crypto::newEncryptor(cipherId_, key->data(), 256);
  // A cipher the active provider cannot do (ChaCha20 in FIPS mode) fails here, once,
  // rather than on every datagram.
  if (!decryptor_ || !encryptor_ || decryptor_->direction() == Crypto::tdNone ||
      encryptor_->direction() == Crypto::tdNone) {
    return false;
  }
  if (usesIvTable(settings_.cryptoType)) {
    // 8192 plus up to 32767. For example, random16 0x9001 gives 0x1001 = 4097, and 4097 + 8192 =
    // 12289 bytes. ivTableLength_ is sent to clients as "bytesInIvField".
    const size_t length = (Crypto::random16() & 0x7FFF) + 8192;
    ivTable_ = Crypto::generateIvTable(key->data(), key->size(), length);
    if (!ivTable_) return false;
    ivTableLength_ = length;
    encryptor_->setIvTable(ivTable_.get(), length / 2);
    decryptor_->setIvTable(ivTable_.get(), length / 2);
  }
  return true;
}

// Returns to the state with no cipher. ivTableLength_ 0 and the empty password are what later
// offers carry.
void UdpStreaming::freeCrypto() {
  encryptor_.reset();
  decryptor_.reset();
  ivTable_.reset();
  ivTableLength_ = 0;
  password_.clear();
}

// When IPv6 is enabled, one dual-stack IPv6 socket serves both families. Otherwise an IPv4 socket
// is opened only for the IPv4 family, and every other case returns -1.
int UdpStreaming::openBoundSocket() {
  const int port = settings_.listenPort;
  int fd = -1;
  if (settings_.ipv6.enabled) {
    fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ZT_LOG_E(kTag, "socket() failed for Ombrel client UDP streaming socket, errno=%d", errno);
      return -1;
    }
    if (!Utils::setReuseAddress(fd, true)) {
      ZT_LOG_W(kTag, "setsockopt() SO_REUSEADDR for Ombrel client UDP streaming socket, errno=%d", errno);
      ::close(fd);
      return -1;
    }
    // Linux takes the dual-stack switch only before the bind.
    if (!setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
      ZT_LOG_W(kTag, "setsockopt(*OFF*) IPV6_V6ONLY for Ombrel client UDP streaming socket, errno=%d", errno);
    }
    // Set on the socket itself, so IPv6 traffic leaves with the configured TTL and priority.
    Utils::setSocketTtl(fd, settings_.ttl);
    Utils::setSocketTransmitPriority(fd, settings_.priority);
    // Datagrams to IPv4 clients leave through the IPv4 options of a dual-stack socket.
    if (settings_.ttl >= 1) setIntOption(fd, IPPROTO_IP, IP_TTL, settings_.ttl);
    setIntOption(fd, IPPROTO_IP, IP_TOS, Utils::transmitPriorityTos(settings_.priority));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_any;
    // if_nametoindex gives 0 for an unknown name, which leaves the address unscoped.
    if (!interfaceName_.empty()) address.sin6_scope_id = if_nametoindex(interfaceName_.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ZT_LOG_E(kTag, "bind() failed for Ombrel client UDP streaming socket, errno=%d", errno);
      ::close(fd);
      return -1;
    }
    ZT_LOG_I(kTag, "Ombrel client UDP streaming listening locally on %d, external on %s:%d / %s.%d", port,
             settings_.ipv4.external.address.c_str(), settings_.ipv4.external.port,
             settings_.ipv6.external.address.c_str(), settings_.ipv6.external.port);
    return fd;
  }
  // An IPv6 family with IPv6 streaming disabled gets no socket, so openSocket then disables
  // streaming.
  if (ipFamily_ != ConfigurationObjects::ipfIpv4) return -1;
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ZT_LOG_E(kTag, "socket() failed for Ombrel client UDP streaming socket, errno=%d", errno);
    return -1;
  }
  if (!Utils::setReuseAddress(fd, true)) {
    ZT_LOG_W(kTag, "setsockopt() SO_REUSEADDR for Ombrel client UDP streaming socket, errno=%d", errno);
  }
  Utils::setSocketTtl(fd, settings_.ttl);
  Utils::setSocketTransmitPriority(fd, settings_.priority);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ZT_LOG_E(kTag, "bind() failed for Ombrel client UDP streaming socket, errno=%d", errno);
    ::close(fd);
    return -1;
  }
  ZT_LOG_I(kTag, "Ombrel UDP streaming listening locally on %d, external on %s:%d", port,
           settings_.ipv4.external.address.c_str(), settings_.ipv4.external.port);
  return fd;
}

// Once enabled_ is false (after any failed open), a later call, including a reopen, does nothing.
void UdpStreaming::openSocket() {
  if (!enabled_.load()) return;
  // A failure asked for while no socket was open does not carry over to this one.
  failNextRead_.store(false);
  const int fd = openBoundSocket();
  // No pool is asked for when binding failed.
  event_base* base = fd >= 0 ? host_.pickStreamingIoPool() : nullptr;
  std::unique_ptr<event, EventDeleter> readEvent;
  if (base != nullptr) {
    readEvent.reset(event_new(base, fd, EV_READ | EV_PERSIST, &UdpStreaming::cb_udpMediaSocket, this));
  }
  if (!readEvent) {
    if (fd >= 0) ::close(fd);
    enabled_.store(false);
    accepting_.store(false);
    return;
  }
  // Published before event_add because the callback reads socket_ and may run as soon as the event
  // is added.
  socket_.store(fd);
  // Held so failNextRead and onReceiveError see either no event or one that has been added.
  std::lock_guard lock(eventMutex_);
  if (event_add(readEvent.get(), nullptr) != 0) {
    ZT_LOG_E(kTag, "event_add() failed for Ombrel client UDP streaming socket");
    readEvent.reset();
    ::close(socket_.exchange(-1));
    enabled_.store(false);
    accepting_.store(false);
    return;
  }
  readEvent_ = std::move(readEvent);
  // Only now may isLive pick UDP for a client.
  accepting_.store(true);
}

void UdpStreaming::removeReadEvent() {
  // Cleared first so fan-out decisions stop choosing UDP before the event disappears.
  accepting_.store(false);
  std::unique_ptr<event, EventDeleter> readEvent;
  {
    std::lock_guard lock(eventMutex_);
    readEvent = std::move(readEvent_);
  }
  // Freed without the mutex: freeing waits for a callback that is running right now,
  // and that callback may be waiting for the mutex.
  readEvent.reset();
}

void UdpStreaming::closeSocket() {
  // The exchange means a descriptor is closed once, even when handleReopen and the destructor both
  // call this.
  const int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Asks the kernel for the port actually bound. Returns 0 with no socket or an unknown family.
int UdpStreaming::boundPort() const {
  const int fd = socket_.load();
  if (fd < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return 0;
}

void UdpStreaming::failNextRead() {
  // Set before the event is activated so the callback run it causes takes the EBADF path into
  // onReceiveError.
  failNextRead_.store(true);
  std::lock_guard lock(eventMutex_);
  if (readEvent_) event_active(readEvent_.get(), EV_READ, 0);
}

// On failure compare_exchange_weak reloads the current value into expected, so the loop flips
// whatever is current. The function returns the new state.
bool UdpStreaming::toggleIgnoreTraffic() {
  bool expected = ignoreTraffic_.load();
  while (!ignoreTraffic_.compare_exchange_weak(expected, !expected)) {
  }
  return !expected;
}

// ---- Receiving (i/o thread) -------------------------------------------------------------------

void UdpStreaming::cb_udpMediaSocket(evutil_socket_t /*socket*/, short events, void* streaming) {
  // The pointer is the object passed to event_new in openSocket.
  static_cast<UdpStreaming*>(streaming)->onReadable(events);
}

// Runs on the i/o thread, so it touches neither the connection map nor the routing map; all of
// that happens in the posted task.
void UdpStreaming::onReadable(short events) {
  if ((events & EV_READ) == 0) {
    ZT_LOG_D(kTag, "cb_udpMediaSocket, which=%d not processed", static_cast<int>(events));
    return;
  }
  sockaddr_storage from{};
  socklen_t fromLength = sizeof(from);
  ssize_t bytesRead;
  int error = 0;
  // A forced failure consumes the request, so only one read fails per call.
  if (failNextRead_.exchange(false)) {
    bytesRead = -1;
    error = EBADF;
  } else {
    // MSG_TRUNC makes recvfrom report the datagram's real size, so an oversized one is caught
    // below instead of being silently cut. errno is saved at once, before logging can change it.
    bytesRead = recvfrom(socket_.load(), receiveBuffer_.data(), receiveBuffer_.size(), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
    error = errno;
  }
  if (bytesRead == 0) {
    ZT_LOG_D(kTag, "cb_udpMediaSocket: ignoring zero-length datagram");
    return;
  }
  if (bytesRead < 0) {
    // Transient errors are ignored. Any other error leads to the socket being reopened.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
    onReceiveError(bytesRead, error);
    return;
  }
  if (static_cast<size_t>(bytesRead) > receiveBuffer_.size()) {
    ZT_LOG_D(kTag, "cb_udpMediaSocket: bytesRead=%zd but larger than %zu bytes", bytesRead, receiveBuffer_.size());
    return;
  }

  // Whether a decryptor exists decides the format of every datagram; no datagram can choose.
  const bool encrypted = decryptor_ != nullptr;
  const uint8_t* plain = receiveBuffer_.data();
  size_t plainLength = static_cast<size_t>(bytesRead);
  size_t headerLength = kPlainHeaderLength;
  if (encrypted) {
    if (bytesRead < kMinEncryptedDatagram) return;
    // Decrypts the whole datagram, IV field included, into plainBuffer_. A result of 0 means
    // decryption failed.
    plainLength = decryptor_->transform(receiveBuffer_.data(), static_cast<size_t>(bytesRead), 0, plainBuffer_.data());
    if (plainLength == 0) {
      ZT_LOG_D(kTag, "cb_udpMediaSocket: bytesRead=%zd but decryption failure", bytesRead);
      return;
    }
    if (plainLength < kEncryptedHeaderLength) return;
    plain = plainBuffer_.data();
    headerLength = kEncryptedHeaderLength;
  } else if (plainLength < kPlainHeaderLength) {
    ZT_LOG_D(kTag, "cb_udpMediaSocket: bytesRead=%zd but not sufficient", bytesRead);
    return;
  }

  // Byte 0 is the version, byte 2 the kind, bytes 3..10 the big-endian connection id, and in
  // encrypted datagrams bytes 11..14 the big-endian counter. Plain datagrams carry counter 0.
  MediaDatagram datagram;
  const uint8_t version = plain[0];
  datagram.kind = plain[2];
  datagram.connectionId = Utils::readBigEndian64(plain + 3);
  datagram.counter = encrypted ? Utils::readBigEndian32(plain + 11) : 0;
  datagram.encrypted = encrypted;
  datagram.bytesRead = bytesRead;
  const uint8_t* payload = plain + headerLength;
  const size_t payloadLength = plainLength - headerLength;

  // Checked only after parsing, but before any parsed field is used.
  if (version != kDatagramVersion) {
    ZT_LOG_W(kTag, "cb_udpMediaSocket: bytesRead=%zd but unsupported version %d", bytesRead, version);
    return;
  }
  if (ignoreTraffic_.load()) {
    ZT_LOG_D(kTag, "cb_udpMediaSocket: bytesRead=%zd but ignoring traffic", bytesRead);
    return;
  }
  // Only media must hold an op-9 message. A keep-alive payload may be anything, and the encrypted
  // reply echoes it.
  if (datagram.kind == dkMedia && !isStreamMessage(payload, payloadLength)) {
    ZT_LOG_D(kTag, "cb_udpMediaSocket: bytesRead=%zd but no sound stream message inside", bytesRead);
    return;
  }

  BufferPool& pool = host_.datagramBufferPool();
  // Copied because receiveBuffer_ and plainBuffer_ are reused by the next read, while the task
  // runs later on another thread.
  datagram.payload = pool.acquire(payload, payloadLength);
  if (!datagram.payload) {
    ZT_LOG_E(kTag, "cb_udpMediaSocket: bytesRead=%zd but failed to allocate a refbuf of %zu bytes [1]", bytesRead,
             payloadLength);
    return;
  }
  // The whole sockaddr_storage is kept; its family is read in the task.
  datagram.sender = pool.acquire(reinterpret_cast<const uint8_t*>(&from), sizeof(from));
  if (!datagram.sender) {
    ZT_LOG_E(kTag, "cb_udpMediaSocket: bytesRead=%zd but failed to allocate a refbuf of %zu bytes [2]", bytesRead,
             sizeof(from));
    return;
  }
  // Once, here: from now on the message is held like one a link received (host-order
  // header), and the fan-out converts it back exactly once for every destination.
  if (datagram.kind == dkMedia) ProtocolUtils::headerToHostOrder(datagram.payload->data());
  postMediaDatagram(std::move(datagram));
}

// Returns whether the queue took the task; onReadable ignores the result.
bool UdpStreaming::postMediaDatagram(MediaDatagram datagram) {
  // Refused under overload like any stream data: the buffers go back with the task.
  return host_.streamingQueue().submit(
      kEventTask, [this, datagram = std::move(datagram)]() mutable { handleMediaDatagram(std::move(datagram)); },
      TaskExecutor::kRefuseWhenFull, 0, 0);
}

// The order matters: the notification task is queued before the reopen task, so links hear the
// socket is unavailable before it comes back.
void UdpStreaming::onReceiveError(ssize_t bytesRead, int error) {
  ZT_LOG_E(kTag, "cb_udpMediaSocket: recv failed bytesRead=%zd err=%d", bytesRead, error);
  TaskExecutor& queue = host_.streamingQueue();
  if (!queue.submit(kEventTask, [this] { handleNotAccepting(); }, 0, 0, -1)) {
    ZT_LOG_F(kTag, "TaskExecutor enqueue failure for %s()", kEventTask);
  }
  accepting_.store(false);
  {
    // Only the read event goes here; the socket is closed and reopened on "ztMainQ",
    // which may be sending on it right now.
    std::lock_guard lock(eventMutex_);
    // Only deleted here; the event object itself is freed by removeReadEvent inside handleReopen.
    if (readEvent_) event_del(readEvent_.get());
  }
  if (!queue.submit(kEventTask, [this] { handleReopen(); }, 0, 0, -1)) {
    ZT_LOG_F(kTag, "TaskExecutor enqueue failure for %s()", kEventTask);
  }
}

// ---- Tasks ("ztMainQ") ------------------------------------------------------------------------

void UdpStreaming::countSent(size_t length) {
  // A zero length means nothing was sent, so nothing is counted.
  if (length == 0) return;
  RouterTrafficCounters& counters = host_.trafficCounters();
  counters.messagesOut.fetch_add(1, std::memory_order_relaxed);
  counters.bytesOut.fetch_add(length, std::memory_order_relaxed);
}

// Wraps from 0xFFFFFFFF to 1 and never sends 0, because a receiver that already holds a counter
// drops 0, as handleMediaDatagram does.
uint32_t UdpStreaming::nextTxCounter(IConnection& link) {
  const uint32_t last = link.getUdpTxCtr();
  const uint32_t next = last == 0xFFFFFFFFu ? 1 : last + 1;
  link.setUdpTxCtr(next);
  return next;
}

void UdpStreaming::handleMediaDatagram(MediaDatagram datagram) {
  // Counted before any check, so dropped datagrams count as stream-data tasks too.
  host_.countStreamingTaskKind(kStreamDataTaskKind);
  const size_t payloadLength = datagram.payload->length();
  // Looked up only now; the link may have closed since the datagram was posted.
  IConnection* link = connections_.find(datagram.connectionId);
  if (link == nullptr) {
    ZT_LOG_W(kTag, "cb_udpMediaSocket: bytesRead=%zd but session/connection ID %llu not found",
             static_cast<ssize_t>(datagram.bytesRead), static_cast<unsigned long long>(datagram.connectionId));
    return;
  }
  // Only a link that agreed to UDP streaming speaks on this socket: another one was never
  // offered a session, so its id in a datagram is somebody else's doing.
  if (!link->supportsUdpStreaming()) {
    ZT_LOG_D(kTag, "cb_udpMediaSocket: bytesRead=%zd but ci=%llu did not agree to UDP streaming",
             static_cast<ssize_t>(datagram.bytesRead), static_cast<unsigned long long>(datagram.connectionId));
    return;
  }
  // A last counter of 0 means nothing has been accepted yet, so the first counter is taken as is.
  if (datagram.encrypted) {
    const uint32_t last = link->getLastUdpRxCtr();
    const uint32_t counter = datagram.counter;
    if (last != 0) {
      bool drop = counter == 0 || counter == last;
      uint32_t gap = 0;
      if (!drop) {
        // Counts the steps forward, skipping 0 on a wrap. For last 0xFFFFFFFE and counter 2 the
        // steps are FFFFFFFF, 1, 2, giving gap 3. For last 100 and counter 99, 99-100-1 wraps to
        // 0xFFFFFFFE, at least kMaxForwardGap, so the datagram is dropped as late.
        gap = counter > last ? counter - last : counter - last - 1;
        drop = gap >= kMaxForwardGap;
      }
      if (drop) {
        ZT_LOG_D(kTag, "cb_udpMediaSocket: bytesRead=%zd duplicate/replayed or late packet ctr=%u lastCtr=%u",
                 static_cast<ssize_t>(datagram.bytesRead), counter, last);
        return;
      }
      // A large gap is only logged; the datagram is accepted and its counter becomes the new base.
      if (gap > kResyncGap) {
        ZT_LOG_W(kTag, "cb_udpMediaSocket: SKU UDP ctr resync ci=%llu lastCtr=%u newCtr=%u (gap loss or spoof)",
                 static_cast<unsigned long long>(datagram.connectionId), last, counter);
      }
    }
    // Stored only after the datagram passes, so a dropped one never moves the window.
    link->setLastUdpRxCtr(counter);
  }

  // Traffic is counted only for datagrams that pass the link and counter checks.
  RouterTrafficCounters& counters = host_.trafficCounters();
  counters.messagesIn.fetch_add(1, std::memory_order_relaxed);
  counters.bytesIn.fetch_add(payloadLength, std::memory_order_relaxed);
  sockaddr_storage sender{};
  std::memcpy(&sender, datagram.sender->data(), std::min(sizeof(sender), datagram.sender->length()));
  // Of what liveness depends on, a datagram changes only the address: the routing map
  // is scanned for the link when that changes, not for every datagram (the fan-out
  // re-decides each client's mode with every message anyway).
  const socklen_t senderLength = Utils::socketAddressLength(sender.ss_family);
  const sockaddr_storage known = link->getUdpRemoteAddress();
  // An unknown family (length 0) always counts as a change. Otherwise only the bytes of that
  // family's address are compared.
  const bool addressChanged = !link->hasUdpRemoteAddress() || senderLength == 0 ||
                              std::memcmp(&known, &sender, senderLength) != 0;
  link->setUdpRemoteAddress(sender);
  if (addressChanged) updateStreamFanOut(*link);

  // Sent while the link's receive time is still 0, which is before the first accepted datagram.
  if (link->getLastUdpRxTime() == 0) {
    countSent(ProtocolUtils::OutboundMessage(host_.primaryBufferPool(), ProtocolUtils::Op::udpStreamingRxOk, *link)
                  .send(0));
  }
  link->setLastUdpRxTime(host_.streamingNowMs());

  switch (datagram.kind) {
    case dkMedia:
      // The payload's header is already in host order, as the fan-out expects.
      host_.forwardStreamedMessage(*link, std::move(datagram.payload));
      break;
    case dkKeepAlive:
      sendKeepAliveReply(*link, datagram);
      break;
    default:
      ZT_LOG_W(kTag, "invalid op %d from ci=%llu", static_cast<int>(datagram.kind),
               static_cast<unsigned long long>(datagram.connectionId));
      break;
  }
}

// Replies to the address the keep-alive came from, not to the stored remote address. An encrypted
// reply echoes the keep-alive payload; a plain one is only the plain header.
void UdpStreaming::sendKeepAliveReply(IConnection& link, const MediaDatagram& datagram) {
  sockaddr_storage to{};
  std::memcpy(&to, datagram.sender->data(), std::min(sizeof(to), datagram.sender->length()));
  const socklen_t toLength = Utils::socketAddressLength(to.ss_family);
  if (toLength == 0) {
    ZT_LOG_W(kTag, "invalid destination address family for keepalive from ci=%llu",
             static_cast<unsigned long long>(datagram.connectionId));
    return;
  }
  // The remaining header bytes start at zero; the id is always written, and the counter only when
  // encrypting.
  uint8_t header[kEncryptedHeaderLength] = {kDatagramVersion, 0, dkKeepAliveReply};
  Utils::writeBigEndian64(header + 3, datagram.connectionId);
  const uint8_t* bytes = header;
  size_t length = kPlainHeaderLength;
  if (encryptor_) {
    Utils::writeBigEndian32(header + 11, nextTxCounter(link));
    const size_t payloadLength = datagram.payload->length();
    const Crypto::Transformer::Source sources[2] = {
        {header, static_cast<int32_t>(kEncryptedHeaderLength)},
        {datagram.payload->data(), static_cast<int32_t>(payloadLength)}};
    // Sized for the header, the echoed payload and the cipher's overhead.
    replyScratch_.resize(kEncryptedHeaderLength + payloadLength + Crypto::kTransformOverhead);
    length = encryptor_->encryptSources(sources, 2, replyScratch_.data());
    bytes = replyScratch_.data();
  }
  // A length of 0 means encryption failed, and it is reported like a failed send.
  const ssize_t sent =
      length == 0 ? -1
                  : sendto(socket_.load(), bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to), toLength);
  if (sent < 0 || static_cast<size_t>(sent) != length) {
    ZT_LOG_W(kTag, "[2] sendto() failed for keepalive response to ci=%llu",
             static_cast<unsigned long long>(datagram.connectionId));
  }
}

// Only links whose far end confirmed UDP reception are told. Re-deciding afterwards moves every
// client off UDP, since accepting_ is now false.
void UdpStreaming::handleNotAccepting() {
  accepting_.store(false);
  ZT_LOG_I(kTag, "notifiying everyone that we're not accepting UDP streaming at this time");
  for (const auto& [id, link] : connections_.links()) {
    if (!link->isFarEndUdpRxOk()) continue;
    countSent(ProtocolUtils::OutboundMessage(host_.primaryBufferPool(), ProtocolUtils::Op::udpStreamingUnavailable,
                                             *link)
                  .send(0));
    // The agreed capability stays, so the reopened socket is offered to this link too.
    link->resetUdpStreamingSession();
  }
  updateStreamFanOutForAllClients();
}

// The event is freed before the socket closes, as in the destructor. Fan-out is re-decided even
// when opening failed, so clients fall back.
void UdpStreaming::handleReopen() {
  ZT_LOG_I(kTag, "reopening udp streaming socket");
  removeReadEvent();
  closeSocket();
  if (!host_.isStreamingHostRunning()) return;
  openSocket();
  updateStreamFanOutForAllClients();
  if (!enabled_.load()) return;
  // Offers go out only when the socket opened, to every link that agreed to UDP streaming.
  for (const auto& [id, link] : connections_.links()) {
    if (link->supportsUdpStreaming()) host_.sendServerMediaStreamingInfo(id);
  }
}

// The offer carries the crypto type, the password, the IV table length and the last counter
// accepted from the link. It also carries the external address and port of the link's own family,
// or none for another family.
void UdpStreaming::sendServerMediaStreamingInfo(uint64_t connectionId) {
  host_.countStreamingTaskKind(kLinkEventsTaskKind);
  IConnection* link = connections_.find(connectionId);
  if (link == nullptr) return;
  const auto id = static_cast<unsigned long long>(connectionId);
  if (!link->supportsUdpStreaming()) {
    ZT_LOG_D(kTag, "sendServerMediaStreamingInfo(%llu) not sent as far-end does not support UDP streaming", id);
    return;
  }
  ProtocolUtils::OutboundMessage offer(host_.primaryBufferPool(), ProtocolUtils::Op::serverMediaStreamingInfo, *link);
  offer.setJson("cryptoType", settings_.cryptoType);
  offer.setJson("sessionId", connectionId);
  offer.setJson("lastCtr", link->getLastUdpRxCtr());
  offer.setString("streamingPwd", password_);
  offer.setJson("bytesInIvField", ivTableLength_);
  const ConfigurationObjects::ZentrailUdpStreamingIpvX* family = nullptr;
  if (link->getAddressFamily() == AF_INET) family = &settings_.ipv4;
  if (link->getAddressFamily() == AF_INET6) family = &settings_.ipv6;
  if (family != nullptr) {
    offer.setString("address", family->external.address);
    offer.setJson("port", family->external.port);
  }
  offer.setJson("keepaliveIntervalSecs", keepaliveSecs_);
  ZT_LOG_D(kTag, "sendServerMediaStreamingInfo(%llu)", id);
  countSent(offer.send(0));
}

// ---- Fan-out mode ("ztMainQ") -----------------------------------------------------------------

bool UdpStreaming::isLive(IConnection& client) {
  // UDP is used only while the socket accepts, the link agreed and confirmed reception, and an
  // address is known.
  if (!accepting_.load() || !client.supportsUdpStreaming() || !client.isFarEndUdpRxOk() ||
      !client.hasUdpRemoteAddress()) {
    return false;
  }
  // Read before now: the confirmation time comes from a link's i/o thread, and a now
  // taken first could lie before it.
  const int64_t confirmed = client.getLastUdpRxOkTime();
  // A link that has not yet sent a confirmation time counts as live.
  if (confirmed == 0) return true;
  const int64_t now = host_.streamingNowMs();
  // The keep-alive interval is clamped to 5..60 seconds and then multiplied. For 15 this gives 15
  // × 3000 = 45000 ms, so the confirmation must lie within the last 45 seconds and not in the
  // future.
  const int64_t intervals = std::min<int64_t>(std::max<int64_t>(keepaliveSecs_, 5), 60);
  return confirmed >= now - intervals * kLivenessIntervalsMs && confirmed <= now;
}

void UdpStreaming::updateStreamFanOut(IConnection& link) {
  // Links that are not clients of the routing map get no fan-out mode.
  if (routing_.listsAsClient(link)) link.setStreamFanOutMode(isLive(link));
}

void UdpStreaming::updateStreamFanOutForAllClients() {
  // Every client of the routing map is a link of the connection map: walking the links
  // visits each once and costs no scan of the routing map.
  for (const auto& [id, link] : connections_.links()) {
    if (routing_.listsAsClient(*link)) link->setStreamFanOutMode(isLive(*link));
  }
}

// ---- Sending stream data ("ztMainQ", the fan-out) ----------------------------------------------

void UdpStreaming::prepare(const ReferencedBuffer& message) {
  // Runs once per message before the send calls. When encrypting, sources_ only point at header_
  // and the message, so the message must outlive the sends. A plain datagram copies the message
  // once, and send patches only the id.
  messageLength_ = message.length();
  if (encryptor_) {
    header_[0] = kDatagramVersion;
    header_[1] = 0;
    header_[2] = dkMedia;
    sources_[0] = {header_, static_cast<int32_t>(kEncryptedHeaderLength)};
    sources_[1] = {message.data(), static_cast<int32_t>(messageLength_)};
    datagram_.resize(kEncryptedHeaderLength + messageLength_ + Crypto::kTransformOverhead);
    return;
  }
  datagram_.resize(kPlainHeaderLength + messageLength_);
  datagram_[0] = kDatagramVersion;
  datagram_[1] = 0;
  datagram_[2] = dkMedia;
  std::memcpy(datagram_.data() + kPlainHeaderLength, message.data(), messageLength_);
}

// Per client, only the id (and in encrypted mode a fresh counter) changes, and the encrypted form
// is rebuilt from sources_ each time.
bool UdpStreaming::send(IConnection& client) {
  const uint64_t id = client.getId();
  size_t length;
  if (encryptor_) {
    Utils::writeBigEndian64(header_ + 3, id);
    Utils::writeBigEndian32(header_ + 11, nextTxCounter(client));
    length = encryptor_->encryptSources(sources_, 2, datagram_.data());
  } else {
    Utils::writeBigEndian64(datagram_.data() + 3, id);
    length = kPlainHeaderLength + messageLength_;
  }
  const sockaddr_storage to = client.getUdpRemoteAddress();
  const socklen_t toLength = client.getUdpRemoteAddressLength();
  // An encryption failure or a client without an address length is reported as a failed send
  // without calling sendto.
  const ssize_t sent = length == 0 || toLength == 0
                           ? -1
                           : sendto(socket_.load(), datagram_.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&to), toLength);
  if (sent < 0 || static_cast<size_t>(sent) != length) {
    ZT_LOG_E(kTag, "[1] sendto() failed for streamed udp packet to ci=%llu", static_cast<unsigned long long>(id));
    return false;
  }
  return true;
}
