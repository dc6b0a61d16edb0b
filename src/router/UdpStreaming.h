#pragma once

#include <event2/event.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigurationObjects.h"
#include "net/IConnection.h"
#include "router/ConnectionMap.h"
#include "router/FanOut.h"
#include "router/RoutingMap.h"
#include "shared/Crypto/Transformer.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"

class BufferPool;
class TaskExecutor;
struct RouterTrafficCounters;

// What the UDP streaming path needs from the router around it. The router implements
// it; every member may be called from "ztMainQ", the ones marked "any thread" also from
// the socket's i/o thread.
class IUdpStreamingHost {
 public:
  virtual ~IUdpStreamingHost() = default;
  // "ztMainQ" itself (any thread posts to it).
  virtual TaskExecutor& streamingQueue() = 0;
  // The router runs (any thread).
  virtual bool isStreamingHostRunning() const = 0;
  // The event base of the least-used i/o pool; null when the pools are closed.
  virtual event_base* pickStreamingIoPool() = 0;
  // Milliseconds of the router's steady clock (injectable; any thread).
  virtual int64_t streamingNowMs() const = 0;
  // Answers and notices are built in buffers of this pool.
  virtual BufferPool& primaryBufferPool() = 0;
  // Received datagrams are copied into buffers of this pool (any thread).
  virtual BufferPool& datagramBufferPool() = 0;
  virtual RouterTrafficCounters& trafficCounters() = 0;
  // Hands a stream data message (host-order header) that arrived on `link` by datagram
  // to the fan-out, on this task.
  virtual void forwardStreamedMessage(IConnection& link, RefPtr<ReferencedBuffer> message) = 0;
  // Counts one task of a kind (Zentrail::TaskKind).
  virtual void countStreamingTaskKind(int kind) = 0;
  // Posts the offer (op 16) to one link while streaming is enabled (any thread).
  virtual void sendServerMediaStreamingInfo(uint64_t connectionId) = 0;
};

// The encrypted UDP streaming media path: one datagram socket on which clients that
// agreed to "udpStreaming" send keep-alives and stream data tagged with their
// connection id, and on which the router sends them their streams once they confirm
// they receive datagrams. It owns the socket, its read event, the per-run password, the
// encryptor, the decryptor, the IV table and the send scratch, and it is the fan-out's
// IUdpStreamingSender.
//
// Datagram layout (big-endian): byte 0 version 1, byte 1 zero, byte 2 kind (0 media, 1
// keep-alive, 2 keep-alive reply), bytes 3-10 the client's connection id, then with
// encryption a 32-bit counter (bytes 11-14). With encryption the whole datagram is one
// Crypto::Transformer message whose plaintext is that 15-byte header and the payload;
// without, the 11-byte header is followed by the payload. A media payload is one op-9
// message exactly as a link carries it.
//
// Threads:
//  - settle runs on the start thread before the executors; freeCrypto on the start or
//    stop thread after them. closeSocket (stop) runs on the stop thread after "ztMainQ"
//    has stopped, removeReadEvent before the i/o pools close.
//  - cb_udpMediaSocket runs on the i/o thread of the read event; it only reads, checks,
//    copies and posts. It alone uses the decryptor and the receive buffers. On a
//    receive error it removes its read event and nothing more: the socket is closed and
//    reopened by tasks on "ztMainQ", so no thread sends on a descriptor another closed.
//  - Everything else (tasks, the fan-out's sender calls, open and reopen) runs on
//    "ztMainQ", which alone uses the encryptor, the send scratch and the links' UDP
//    counters, and alone writes the socket.
//  - The flags that both sides read are atomics. The read event is guarded by
//    eventMutex_ so stop can remove it while "ztMainQ" still runs.
//
// The routing map, the connection map and the host are borrowed and must outlive this
// object.
class UdpStreaming final : public IUdpStreamingSender {
 public:
  // The crypto header of an encrypted datagram and the clear header of a plain one.
  static constexpr size_t kEncryptedHeaderLength = 15;
  static constexpr size_t kPlainHeaderLength = 11;
  static constexpr size_t kReceiveBufferLength = 8192;
  static constexpr uint8_t kDatagramVersion = 1;
  enum DatagramKind : uint8_t { dkMedia = 0, dkKeepAlive = 1, dkKeepAliveReply = 2 };

  UdpStreaming(RoutingMap& routing, ConnectionMap& connections, IUdpStreamingHost& host);
  UdpStreaming(const UdpStreaming&) = delete;
  UdpStreaming& operator=(const UdpStreaming&) = delete;
  ~UdpStreaming() override;

  // ---- Start and stop (start / stop thread) -------------------------------------------
  // Settles the "udpStreaming" settings of `configuration` (corrections written back),
  // makes the per-run password and the crypto. False only when the crypto cannot be
  // set up (logged; streaming is then disabled).
  bool settle(ConfigurationObjects::ZentrailServer& configuration);
  // Opens the socket and its read event (start, and the reopen task); only while
  // enabled. Ends by re-deciding every client's fan-out.
  void openSocket();
  // Removes the read event (stop, before the i/o pools close); from then on nothing is
  // received and the socket is no longer accepting.
  void removeReadEvent();
  // Closes the socket (stop, after "ztMainQ" stopped).
  void closeSocket();
  // Frees the encryptor, the decryptor and the IV table.
  void freeCrypto();

  // ---- State (any thread) ----------------------------------------------------------------
  bool isEnabled() const { return enabled_.load(); }
  bool isAccepting() const override { return accepting_.load(); }
  bool isEncrypted() const { return encryptor_ != nullptr; }
  // The bound local port, 0 when no socket is open.
  int boundPort() const;
  int32_t keepaliveIntervalSecs() const { return keepaliveSecs_; }
  size_t ivTableLength() const { return ivTableLength_; }
  // Test and console hooks: devTest 4 makes the next read fail as a socket closed under
  // the router would; devTest 5 toggles ignoring received datagrams (answers the new
  // state).
  void failNextRead();
  bool toggleIgnoreTraffic();
  bool isIgnoringTraffic() const { return ignoreTraffic_.load(); }

  // ---- "ztMainQ" ---------------------------------------------------------------------------
  // Datagrams reach this client now.
  bool isLive(IConnection& client) override;
  // Sets the link's fan-out mode when some routing entry lists it among its clients.
  void updateStreamFanOut(IConnection& link);
  // The same for every client link of the routing map, each once.
  void updateStreamFanOutForAllClients();
  // The body of "sendServerMediaStreamingInfo" (op 16 to one link).
  void sendServerMediaStreamingInfo(uint64_t connectionId);
  // The three bodies of "onUdpMediaSocketEvent".
  struct MediaDatagram {
    RefPtr<ReferencedBuffer> payload;
    RefPtr<ReferencedBuffer> sender;  // a sockaddr_storage
    uint64_t connectionId = 0;
    int64_t bytesRead = 0;
    uint32_t counter = 0;
    uint8_t kind = 0;
    bool encrypted = false;
  };
  void handleMediaDatagram(MediaDatagram datagram);
  void handleNotAccepting();
  void handleReopen();

  // ---- IUdpStreamingSender ("ztMainQ", the fan-out) -------------------------------------
  void prepare(const ReferencedBuffer& message) override;
  bool send(IConnection& client) override;

  // libevent read callback of the socket (i/o thread).
  static void cb_udpMediaSocket(evutil_socket_t socket, short events, void* streaming);

 private:
  struct EventDeleter {
    void operator()(event* e) const noexcept { event_free(e); }
  };

  bool setUpCrypto();
  int openBoundSocket();
  void onReadable(short events);
  void onReceiveError(ssize_t bytesRead, int error);
  bool postMediaDatagram(MediaDatagram datagram);
  // Sends one notice or answer on a link, counted in messagesOut / bytesOut.
  void countSent(size_t length);
  // The link's next send counter (1 follows 4294967295, so 0 is never sent), stored back.
  static uint32_t nextTxCounter(IConnection& link);
  void sendKeepAliveReply(IConnection& link, const MediaDatagram& datagram);

  RoutingMap& routing_;
  ConnectionMap& connections_;
  IUdpStreamingHost& host_;

  // Written by settle and freeCrypto while the executors do not run; read after.
  ConfigurationObjects::ZentrailUdpStreaming settings_;
  int32_t ipFamily_ = 4;
  std::string interfaceName_;
  int32_t cipherId_ = 0;
  std::string password_;
  int32_t keepaliveSecs_ = 15;
  std::unique_ptr<uint8_t[]> ivTable_;
  size_t ivTableLength_ = 0;
  std::unique_ptr<Crypto::Transformer> encryptor_;  // "ztMainQ"
  std::unique_ptr<Crypto::Transformer> decryptor_;  // the read event's i/o thread

  // Shared between the i/o thread and "ztMainQ".
  std::atomic<bool> enabled_{false};
  std::atomic<bool> accepting_{false};
  std::atomic<bool> ignoreTraffic_{false};
  std::atomic<bool> failNextRead_{false};
  // Written on "ztMainQ" (open, reopen) or the stop thread once "ztMainQ" stopped; the
  // i/o thread reads it only while the read event exists.
  std::atomic<int> socket_{-1};
  std::mutex eventMutex_;
  std::unique_ptr<event, EventDeleter> readEvent_;  // guarded by eventMutex_

  // The read event's i/o thread.
  std::vector<uint8_t> receiveBuffer_;
  std::vector<uint8_t> plainBuffer_;

  // "ztMainQ": the send scratch of the fan-out and of keep-alive replies.
  std::vector<uint8_t> datagram_;
  uint8_t header_[kEncryptedHeaderLength] = {};
  Crypto::Transformer::Source sources_[2] = {};
  size_t messageLength_ = 0;
  std::vector<uint8_t> replyScratch_;
};
