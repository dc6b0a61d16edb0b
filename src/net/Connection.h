#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/CertificateDescriptor.h"
#include "net/ConnectionType.h"
#include "net/Deframer.h"
#include "net/IConnection.h"
#include "net/IConnectionHost.h"
#include "net/IQuicLinkDriver.h"
#include "net/LinkCapabilities.h"
#include "net/QuicLinkTransport.h"
#include "net/ReadChunk.h"
#include "net/WebSocket.h"
#include "shared/Crypto/CryptoInit.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"
#include "shared/SmartBuffer.h"

struct evbuffer_cb_entry;
struct evbuffer_cb_info;

namespace LinkDetail {
struct BufferEventFree {
  void operator()(bufferevent* p) const noexcept { bufferevent_free(p); }
};
struct EventFree {
  void operator()(event* p) const noexcept { event_free(p); }
};
}  // namespace LinkDetail

// The one implementation of IConnection: a link over TLS on TCP (optionally upgraded
// to WebSocket framing by an inbound client) or over one QUIC stream, accepted by the
// router's QUIC listener or dialled by an outbound peer link.
//
// Files: Connection.cpp (life, transport, events), ConnectionSend.cpp (send path),
// ConnectionDispatch.cpp (reading, deframing, dispatch, handlers), ConnectionState.cpp
// (accessors), ConnectionQuic.cpp (the QUIC transport: start, pump, write job).
//
// QUIC links: the link's bytes travel on the QUIC connection's default stream
// (QuicLinkTransport). The driver of the connection (the router's QUIC listener for an
// accepted one, the link's own QuicDialDriver for a dialled one) runs the QUIC engine
// on the link's i/o thread: it calls pumpQuic() on every event of the engine, and the
// link's write job (the same flush event as for TCP) runs there too.
//
// Threads and ownership
// - The router creates the link (one reference, its own), configures it, starts it
//   and, when it is done with it, stops it and releases its reference. The host and
//   the event base must outlive the link; the event loop must keep running until the
//   transport of every stopped link has been freed (stop() hands that to the loop).
// - Every libevent callback of the link (read, event, flush, teardown) runs on the
//   i/o thread of its event base. Reading, deframing, dispatching and the handlers run
//   there, one read at a time.
// - enqueue() and sendStreamMessage() may run on any thread (router tasks on
//   "ztMainQ" in the daemon). They only append to the link's pending output, under
//   sendMutex_, and wake the i/o thread when that goes from empty to non-empty; the
//   i/o thread moves the pending bytes into the buffered event, so framing, TLS
//   encryption and the socket write all happen on the link's own i/o thread.
// - The transport (buffered event and flush event) is freed on the i/o thread: stop()
//   schedules the teardown with a reference to the link, so the link outlives every
//   callback that may still be queued for it.
//
// Lock order (never take them the other way round):
//   1. the buffered event's lock (held by libevent around the read and event
//      callbacks, and by our calls into the buffered event);
//   2. mutex_, the link mutex (identity texts, certificate, token and key sets);
//   3. sendMutex_ (pending output);
//   4. the event base's own lock (event_active).
// Nothing calls the host, enqueues, or touches the buffered event while holding
// mutex_ or sendMutex_.
class Connection final : public virtual IConnection, private IDeframerSink, private IWebSocketMessageSink {
 public:
  // A link's output (bytes pending plus bytes in the buffered event) may grow to this
  // before stream data (op 9) for it is dropped; other messages are still queued.
  static constexpr size_t kDefaultMaxOutputBytes = 4u << 20;
  // Bytes taken from the buffered event per read (into the i/o thread's ReadChunk).
  static constexpr size_t kReadChunk = ReadChunk::kSize;
  // How long an accepted link, or a dial without a connection time-out of its own, may
  // take to complete its TLS handshake (a dial: its connect too) before it is closed, so
  // sockets that never finish one cannot hold descriptors for ever.
  static constexpr std::chrono::milliseconds kDefaultHandshakeBound{30000};
  // Test seam: the bound for links started from now on (any thread).
  static void setHandshakeBoundForTesting(std::chrono::milliseconds bound);

  // `sslCtx` is borrowed (the router's context for inbound links); `socket` is an
  // accepted TCP socket (the link owns it from now on) or -1 for an outbound link;
  // `host` is borrowed; `base` may be null and set before start().
  Connection(SSL_CTX* sslCtx, uint64_t connectionId, int socket, IConnectionHost* host, event_base* base);
  // An outbound link that owns its TLS context.
  Connection(Crypto::SslCtxPtr ownedSslCtx, uint64_t connectionId, IConnectionHost* host, event_base* base);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- IReferencedBufferQueue --------------------------------------------------------
  bool enqueue(ReferencedBuffer* buffer) override;
  bool isAccepting() const override { return true; }

  // ---- IConnection: life ---------------------------------------------------------------
  bool start() override;
  void stop() override;
  void stopAndRelease() override;
  void closeSocket() override;
  void closeNow() override;

  // ---- IConnection: identity -------------------------------------------------------------
  uint64_t getId() const override { return id_; }
  ConnectionType getType() const override { return type_.load(); }
  void setType(ConnectionType type) override { type_.store(type); }
  bool isClient() const override { return getType() == ctClient; }
  bool isPeer() const override;
  std::string getDisplayName() const override;
  int getAddressFamily() const override { return addressFamily_.load(); }
  std::string getAddress() const override;
  ssl_ctx_st* getSslCtx() const override { return sslCtx_.load(); }
  event_base* getEventBase() const override { return base_.load(); }
  void setEventBase(event_base* base) override { base_.store(base); }
  IConnectionHost* getRouter() const override { return host_; }
  size_t getKeyingMaterialLength() const override { return ProtocolUtils::kKeyingMaterialSize; }
  KeyingMaterial getKeyingMaterial() const override;

  // ---- IConnection: far end ---------------------------------------------------------------
  void setPeerId(const std::string& id) override;
  std::string getPeerId() const override;
  void setName(const std::string& name) override;
  std::string getName() const override;
  uint64_t getDomainId() const override { return domainId_.load(); }
  std::string getDomainName() const override;
  bool isMeshLeaf() const override { return meshLeaf_.load(); }
  void setForceIsMeshLeaf(bool force) override { forceMeshLeaf_.store(force); }
  bool isNonLeafPeerOfDomain(uint64_t domainId) const override;
  bool isLinked() const override { return linked_.load(); }
  void setLinked(bool linked) override { linked_.store(linked); }
  void setAllowsTraffic(bool allows) override { allowsTrafficRequested_.store(allows); }
  bool allowsTraffic() const override { return true; }
  bool isGroupAllowed(const std::string& groupId) const override { return capabilities_.isGroupAllowed(groupId); }

  // ---- IConnection: outbound dial -------------------------------------------------------------
  void setHost(const std::string& host) override;
  std::string getHost() const override;
  void setPort(int32_t port) override { configuredPort_.store(port); }
  int32_t getPort() const override { return configuredPort_.load(); }
  void setPath(const std::string& path) override;
  std::string getPath() const override;
  void setSni(const char* serverName) override;
  std::string getSni() const override;
  int32_t getProtocol() const override { return currentProtocol_.load(); }
  void setProtocol(int32_t protocol) override;
  void setVerifyPeer(bool verify) override { verifyPeer_.store(verify); }
  void setConnectionTimeoutSecs(int32_t seconds) override { connectionTimeoutSecs_.store(seconds); }
  void setOutboundLeafPolicy(int32_t policy) override { outboundLeafPolicy_.store(policy); }
  int32_t getOutboundLeafPolicy() const override { return outboundLeafPolicy_.load(); }
  void setConnectInProgress(bool inProgress) override { connectInProgress_.store(inProgress); }
  bool isConnectInProgress() const override { return connectInProgress_.load(); }
  bool isTransportBeingFreed() const override { return teardownsPending_.load() != 0; }
  void setReconnectDelayMs(int64_t delayMs) override { reconnectDelayMs_.store(delayMs); }
  int64_t getReconnectDelayMs() const override { return reconnectDelayMs_.load(); }
  void setNextConnectTime(int64_t timeMs) override { nextConnectTime_.store(timeMs); }
  int64_t getNextConnectTime() const override { return nextConnectTime_.load(); }
  void setUseWebSocket(bool use) override { useWebSocket_.store(use); }
  bool useWebSocket() const override { return useWebSocket_.load(); }
  void setUseTlsForWebSocket(bool use) override { useTlsForWebSocket_.store(use); }
  bool useTlsForWebSocket() const override { return useTlsForWebSocket_.load(); }
  void setUserFlag(bool flag) override { userFlag_.store(flag); }
  bool getUserFlag() const override { return userFlag_.load(); }

  // ---- IConnection: stream bookkeeping -----------------------------------------------------------
  void addStreamToken(uint16_t token) override;
  void removeStreamToken(uint16_t token) override;
  uint16_t getFirstStreamToken() const override;
  std::set<uint16_t> getStreamTokens() const override;
  void addPeerSubscription(const std::string& key) override;
  void removePeerSubscription(const std::string& key) override;
  bool getFirstPeerSubscription(std::string& key) const override;
  std::set<std::string> getPeerSubscriptions() const override;
  void addSubscribedPeerKey(const std::string& key) override;
  void removeSubscribedPeerKey(const std::string& key) override;
  bool hasSubscribedPeerKey(const std::string& key) const override;
  void clearSubscribedPeerKeys() override;
  std::set<std::string> getSubscribedPeerKeys() const override;
  void addBlockedToken(uint16_t token) override { blockedTokens_.insert(token); }
  void removeBlockedToken(uint16_t token) override { blockedTokens_.erase(token); }
  bool isTokenBlocked(uint16_t token) const override { return blockedTokens_.count(token) != 0; }
  std::set<uint16_t> getBlockedTokens() const override { return blockedTokens_; }
  void clearBlockedTokens() override { blockedTokens_.clear(); }

  // ---- IConnection: capabilities ------------------------------------------------------------------
  bool supportsUdpStreaming() const override { return capabilities_.supportsUdpStreaming(); }
  bool supportsApi() const override { return capabilities_.supportsApi(); }
  bool supportsPeerRt() const override { return capabilities_.supportsPeerRt(); }
  bool supportsInterDomainRouting() const override { return capabilities_.supportsInterDomainRouting(); }
  bool supportsTokenBlocking() const override { return capabilities_.supportsTokenBlocking(); }
  bool wantsNoMessageSigning() const override { return capabilities_.wantsNoMessageSigning(); }
  std::set<std::string> getCapabilities() const override { return capabilities_.getCapabilities(); }

  // ---- IConnection: UDP streaming -------------------------------------------------------------------
  bool isFarEndUdpRxOk() const override { return farEndUdpRxOk_.load(); }
  void resetUdpStreaming() override;
  void resetUdpStreamingSession() override;
  uint32_t getLastUdpRxCtr() const override { return lastUdpRxCtr_.load(); }
  void setLastUdpRxCtr(uint32_t counter) override { lastUdpRxCtr_.store(counter); }
  uint32_t getUdpTxCtr() const override { return udpTxCtr_.load(); }
  void setUdpTxCtr(uint32_t counter) override { udpTxCtr_.store(counter); }
  int64_t getLastUdpRxTime() const override { return lastUdpRxTime_.load(); }
  void setLastUdpRxTime(int64_t timeMs) override { lastUdpRxTime_.store(timeMs); }
  int64_t getLastUdpRxOkTime() const override { return lastUdpRxOkTime_.load(); }
  void setUdpRemoteAddress(const sockaddr_storage& address) override;
  bool hasUdpRemoteAddress() const override { return udpRemoteAddressLength_ != 0; }
  socklen_t getUdpRemoteAddressLength() const override { return udpRemoteAddressLength_; }
  sockaddr_storage getUdpRemoteAddress() const override { return udpRemoteAddress_; }
  void setStreamFanOutMode(bool useUdp) override { capabilities_.setStreamFanOutMode(useUdp, id_); }
  bool wantsEcho() const override { return false; }

  // ---- IConnection: round trip and authentication ---------------------------------------------------
  uint32_t getRtMs() const override { return rtMs_.load(); }
  uint32_t getRtRating() const override { return rtRating_.load(); }
  float getProcMs() const override { return procMs_.load(); }
  bool hasAuthChallenge() const override;
  size_t getAuthChallengeLength() const override;
  std::vector<uint8_t> getAuthChallenge() const override;
  void setAuthChallenge(const uint8_t* challenge, size_t length) override;

  // ---- IConnection: sending and receiving -------------------------------------------------------------
  bool sendStreamMessage(ReferencedBuffer* message, uint16_t token) override;
  uint64_t getDroppedStreamMessages() const override { return droppedStreamMessages_.load(); }
  bool processReceivedData(const uint8_t* bytes, size_t count) override { return processReceivedBytes(bytes, count); }

  // ---- Beyond IConnection ------------------------------------------------------------------------------
  // Deframes a run of received bytes and dispatches every complete message; false
  // when the link must be closed (a bad header, or a message that was refused; the
  // rest of the run is still dispatched). I/o thread.
  bool processReceivedBytes(const uint8_t* bytes, size_t count);
  // Counts one received message and hands it to its handler (taking the reference).
  // False when the link must be closed. I/o thread.
  bool dispatchMessage(RefPtr<ReferencedBuffer> message);

  // The far end's certificate as described at connect (a copy).
  ConfigurationObjects::CertificateDescriptor getCertificateDescriptor() const;
  // Far-end identity matchers over the certificate, through the host's search.
  bool farEndSubjectMatches(const std::string& pattern) const;
  bool farEndIssuerMatches(const std::string& pattern) const;
  bool farEndSerialMatches(const std::string& pattern) const;
  bool farEndFingerprintMatches(const std::string& pattern) const;
  bool farEndEnterpriseOidMatches(const std::string& pattern) const;
  // Replaces the stream id as the router's privacy type says; false when it cannot.
  bool applyStreamIdPrivacy(std::string& streamId) const;

  // ---- QUIC ---------------------------------------------------------------------------------------
  // Hands the link an accepted QUIC connection, the driver that runs its engine and
  // the address family of the driver's socket; sets the QUIC protocol. Before start().
  void setQuicStream(Crypto::SslPtr connection, RefPtr<IQuicLinkDriver> driver, int addressFamily);
  // The handshake-completion step: keying material, far-end certificate, linked.
  // False while the handshake is not finished or when the keying material cannot be
  // exported. The link's i/o thread.
  bool onQuicHandshakeComplete();
  // Drives the handshake, writes what the stream did not take before and reads
  // everything the stream holds into the deframer. False: the link is finished (the
  // far end ended its stream or the connection, a read failed, deframing failed or the
  // output backlog overflowed) and must be closed with closeNow(). The driver's i/o
  // thread.
  bool pumpQuic(bool& progressed) override;
  bool hasQuicBacklog() const override { return quic_.load() && queuedOutput() > 0; }
  bool isQuic() const { return quic_.load(); }
  bool isQuicHandshakeComplete() const { return quicHandshakeComplete_.load(); }

  // The output bound; set before start().
  void setMaxOutputBytes(size_t bytes) { maxOutputBytes_.store(bytes); }
  size_t getMaxOutputBytes() const { return maxOutputBytes_.load(); }
  // Output not yet taken by TLS: pending bytes plus those handed to the i/o thread.
  size_t getOutputBytes() const;
  bool isStarted() const { return started_.load(); }
  bool isAuthenticated() const { return authenticated_.load(); }
  bool isWebSocketUpgraded() const { return webSocket_.isUpgraded(); }
  // Bytes of a message begun in earlier reads and not complete yet. i/o thread only.
  size_t partialMessageBytes() const { return deframer_.pendingBytes(); }
  const LinkCapabilities& capabilities() const { return capabilities_; }
  // The TLS session and the buffered event; null before start() and after the
  // transport is freed. For the link's i/o thread only.
  SSL* ssl() const;
  bufferevent* bufferEvent() const { return bev_.get(); }

  // ---- Message handlers (i/o thread; each takes the message's reference) ----------------------------
  bool handleIncoming_registerStream(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_unregisterStream(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_blockStream(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_unblockStream(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_forwardStreamMessage(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_roundtrip(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_roundtrip_Response(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_peerHello(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_peerHello_Response(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_peerStreamSubscribe(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_peerStreamUnsubscribe(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_udpStreamingRxOk(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_udpStreamingUnavailable(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_hello(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_udpStreamingSenderReport(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_udpStreamingReceiverReport(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_udpStreamingProbe_Request(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_loopDetectionCheck(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_peerAuth_Response(RefPtr<ReferencedBuffer> message);
  bool handleIncoming_apiMessage(RefPtr<ReferencedBuffer> message);

 private:
  using BufferEventPtr = std::unique_ptr<bufferevent, LinkDetail::BufferEventFree>;
  using EventPtr = std::unique_ptr<event, LinkDetail::EventFree>;
  using ParsedMessageEntry = bool (IConnectionHost::*)(uint64_t, std::unique_ptr<ProtocolUtils::InboundMessage>);
  using Handler = bool (Connection::*)(RefPtr<ReferencedBuffer>);

  // The handler of an op (the op table); unassigned ops get handleUnsupported.
  static Handler handlerFor(uint16_t op);

  // Deleted by the last release only.
  ~Connection() override;

  // ---- Life and transport (Connection.cpp) ----
  void resetForStart();
  bool startTls();
  bool connectOutbound();
  // An outbound ".local" host, resolved to IPv4 off the caller's thread and polled on
  // the i/o thread (the name itself when it does not resolve in time).
  struct LocalResolve;
  bool scheduleLocalResolvePoll(LocalResolve* state);
  // Resolves `host` (IPv4, first address) on a thread of its own, polled from the
  // link's i/o thread; then connects (TLS) or dials (QUIC). Takes a reference on the
  // link until done.
  bool resolveOnIoThread(const std::string& host, bool quic);
  static void cb_OnLocalResolvePoll(evutil_socket_t, short, void* arg);
  // Schedules teardownTransport() on the i/o thread (with a reference to the link).
  void scheduleTeardown();
  // Frees the buffered event and the flush event (i/o thread, or a link whose loop no
  // longer runs).
  void teardownTransport();
  // The connect notification: certificate, address, socket options, keying
  // material. False when the keying material cannot be exported.
  bool onConnected(bufferevent* bev);
  void processEvent(bufferevent* bev, short events);
  // Reports the close of a client link once. `onIoThread`: the caller runs on the
  // link's i/o thread and reading stops first.
  void processCloseEvent(bool onIoThread = true);
  // Reports the loss of a peer link once (as processCloseEvent).
  void reportPeerLost(bool inbound, bool onIoThread = true);
  // Stops reading the buffered event (i/o thread).
  void stopReading();
  // Debug builds: asserts that the caller runs on the link's i/o thread.
  void checkIoThread();
  void logPeerEvent(bool inbound, short events);

  static void cb_OnRead(bufferevent* bev, void* arg);
  static void cb_OnEvent(bufferevent* bev, short events, void* arg);
  static void cb_OnFlush(evutil_socket_t, short, void* arg);
  static void cb_OnTeardown(evutil_socket_t, short, void* arg);
  static void cb_OnHandshakeBound(evutil_socket_t, short, void* arg);
  static void cb_OnOutputChanged(evbuffer* buffer, const evbuffer_cb_info* info, void* arg);

  // ---- QUIC transport (ConnectionQuic.cpp) ----
  bool startQuic();
  // An outbound QUIC link: checks what the dial needs and resolves the host.
  bool startQuicOutbound();
  bool openQuicOutput(const char* role);
  // On the i/o thread once the host is resolved (`address` null when it was not):
  // the UDP socket, the QUIC connection, its driver and the first handshake step.
  // A failure is the link's loss.
  void dialQuic(const sockaddr_storage* address, const std::string& host);
  // The handshake bound in force (kDefaultHandshakeBound unless a test set another).
  static std::chrono::milliseconds handshakeBound();
  // The write job of a QUIC link: `bytes` go behind the link's backlog, which is
  // written as far as the stream takes it (i/o thread).
  void flushQuic(const std::vector<uint8_t>& bytes);
  // Writes the backlog once the far end has opened the stream; false on overflow.
  // `progressed` is set when bytes were taken. Called with the transport's mutex held.
  bool writeQuicBacklog(QuicLinkTransport& quic, bool& progressed);
  // The QUIC backlog may grow to this before the link is closed.
  size_t quicBacklogLimit() const { return 2 * maxOutputBytes_.load(); }

  // ---- Send path (ConnectionSend.cpp) ----
  // Appends one message (header in network order), given in up to two parts, to the
  // pending output and wakes the i/o thread when the output was empty. False when the
  // link is not open, or for stream data past the output bound (counted).
  bool appendPending(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength,
                     bool isStreamData);
  // Moves the pending output into the buffered event (i/o thread).
  void flushPending();
  // Sends what it can of the bytes through the TLS session at once when the buffered
  // event holds no output; returns how many it sent. Sets failed on a session error.
  size_t writeThrough(const uint8_t* bytes, size_t length, bool& failed);
  // queuedBytes_, never below 0.
  size_t queuedOutput() const;

  // ---- Reading and dispatch (ConnectionDispatch.cpp) ----
  bool processReadEvent(bufferevent* bev);
  bool onDeframedMessage(RefPtr<ReferencedBuffer> message) override;
  void onMalformedMessage(const ProtocolUtils::MessageHeader& header, ProtocolUtils::WireError error) override;
  bool onWebSocketMessage(const uint8_t* bytes, size_t length) override;
  bool handleUnsupported(RefPtr<ReferencedBuffer> message);
  // Parses a message for a handler; logs "{%p} <handler> - cannot parse payload" on
  // failure.
  bool parseFor(ProtocolUtils::InboundMessage& message, const char* handler);
  // The handlers of ops 5, 7, 14, 15, 23, 26: parse, then hand the message over.
  bool forwardParsedMessage(RefPtr<ReferencedBuffer> message, const char* handler, ParsedMessageEntry entry);
  // Shared by both peer-hello handlers: capabilities, allows-traffic, mesh leaf.
  void storeFarEndDomain(const std::string& domainName, uint64_t domainId, const std::string& name);

  // Constant after construction.
  const uint64_t id_;
  IConnectionHost* const host_;
  std::atomic<int> addressFamily_;
  const Crypto::SslCtxPtr ownedSslCtx_;  // outbound links only

  // Set by the creator before start() or by the i/o thread; read anywhere.
  std::atomic<event_base*> base_;
  // The link's socket while the transport holds it (-1 before); for closeSocket.
  std::atomic<int> socket_{-1};
  std::atomic<ssl_ctx_st*> sslCtx_;
  std::atomic<ConnectionType> type_{ctClient};
  std::atomic<bool> started_{false};
  std::atomic<bool> authenticated_{false};
  std::atomic<bool> linked_{false};
  std::atomic<bool> closedByThisEnd_{false};
  std::atomic<bool> closeDone_{false};
  std::atomic<bool> lossReported_{false};
  std::atomic<bool> quic_{false};
  // Teardowns scheduled by stop() that have not run yet on the i/o thread.
  std::atomic<int> teardownsPending_{0};
  std::atomic<uint64_t> domainId_{0};
  std::atomic<bool> meshLeaf_{false};
  std::atomic<bool> forceMeshLeaf_{false};
  std::atomic<bool> allowsTrafficRequested_{true};
  std::atomic<int32_t> configuredPort_{0};
  std::atomic<int32_t> currentPort_{0};
  std::atomic<int32_t> configuredProtocol_{lpTls};
  std::atomic<int32_t> currentProtocol_{lpTls};
  std::atomic<bool> verifyPeer_{false};
  std::atomic<int32_t> connectionTimeoutSecs_{0};
  std::atomic<int32_t> outboundLeafPolicy_{0};
  std::atomic<bool> connectInProgress_{false};
  std::atomic<int64_t> reconnectDelayMs_{0};
  std::atomic<int64_t> nextConnectTime_{0};
  std::atomic<bool> useWebSocket_{false};
  std::atomic<bool> useTlsForWebSocket_{false};
  std::atomic<bool> userFlag_{false};
  std::atomic<bool> farEndUdpRxOk_{false};
  std::atomic<uint32_t> lastUdpRxCtr_{0};
  std::atomic<uint32_t> udpTxCtr_{0};
  std::atomic<int64_t> lastUdpRxTime_{0};
  std::atomic<int64_t> lastUdpRxOkTime_{0};
  std::atomic<uint32_t> rtMs_{0};
  std::atomic<uint32_t> rtRating_{0};
  std::atomic<float> procMs_{-1.0f};
  std::atomic<size_t> maxOutputBytes_{kDefaultMaxOutputBytes};
  std::atomic<uint64_t> droppedStreamMessages_{0};
  // Output handed to the i/o thread and not yet taken by TLS: raised by flushPending
  // when it takes the pending bytes (under sendMutex_, so pending plus this never
  // counts a byte twice), lowered by cb_OnOutputChanged as TLS drains the buffered
  // event.
  std::atomic<int64_t> queuedBytes_{0};

  // The capability, restriction and fan-out state guards itself.
  LinkCapabilities capabilities_;

  // Router tasks on "ztMainQ" only.
  std::set<uint16_t> blockedTokens_;
  sockaddr_storage udpRemoteAddress_{};
  socklen_t udpRemoteAddressLength_ = 0;

  // The link mutex. State below is guarded by mutex_.
  mutable std::mutex mutex_;
  std::string address_;
  std::string peerId_;
  std::string name_;
  std::string domainName_;
  std::string configuredHost_;
  std::string currentHost_;
  std::string configuredPath_;
  std::string currentPath_;
  std::string sni_;
  ConfigurationObjects::CertificateDescriptor certificate_;
  KeyingMaterial keyingMaterial_{};
  std::vector<uint8_t> authChallenge_;
  std::set<uint16_t> streamTokens_;
  std::set<std::string> peerSubscriptions_;
  std::set<std::string> subscribedPeerKeys_;

  // The pending output. State below is guarded by sendMutex_.
  mutable std::mutex sendMutex_;
  bool transportOpen_ = false;  // start() made the transport and stop() has not run
  std::vector<uint8_t> pending_;
  bool droppingStreamData_ = false;  // the last stream message met the output bound

  // The transport. Made by start() before its callbacks can run, then used and
  // freed on the i/o thread only.
  int acceptedSocket_ = -1;  // owned until the buffered event takes it
  BufferEventPtr bev_;
  EventPtr flushEvent_;
  EventPtr handshakeBound_;  // until the handshake completes (accepted links, dials without a time-out)
  evbuffer_cb_entry* outputCallback_ = nullptr;

  // The QUIC transport: set by setQuicStream before start(), used and freed on the
  // i/o thread (teardownTransport) like the buffered event.
  std::unique_ptr<QuicLinkTransport> quicTransport_;
  RefPtr<IQuicLinkDriver> quicDriver_;
  std::atomic<bool> quicHandshakeComplete_{false};
  // The far end has opened the stream: this end never writes before its first read,
  // or it would open a second stream.
  std::atomic<bool> quicStreamOpened_{false};
  // closeSocket asked the write job to conclude the stream.
  std::atomic<bool> quicConcludeRequested_{false};

  // The thread of the link's event base, taken from its first callback; debug builds
  // check that the members for the i/o thread run there (checkIoThread).
  std::atomic<uint32_t> ioThread_{0};

  // I/o thread only.
  Deframer deframer_;
  WebSocketSession webSocket_;
  std::vector<uint8_t> flushing_;       // pending output taken by flushPending
  bool inFlush_ = false;                // flushPending is writing (its bytes are counted already)
  SmartBuffer<unsigned char> frames_;   // frames of an upgraded link being flushed
};
