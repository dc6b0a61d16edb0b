#pragma once

#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/IDatagramSocketConnection.h"
#include "net/IPacketReceiver.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"
#include "shared/UtilsNet.h"

namespace UdpDetail {
struct EventFree {
  void operator()(event* p) const noexcept { event_free(p); }
};
}  // namespace UdpDetail

// The UDP endpoint: a receive socket (bound, optionally joined to a multicast group,
// with packet information so the destination of each datagram is known) and a send
// socket (connected to the target), driven by events on an i/o thread's event base.
// Log tag "udp." plus the endpoint's name.
//
// Threads and ownership
// - The owner creates, configures, starts, stops and destroys the endpoint on one
//   thread of its own. The receiver and the event base must outlive the running
//   endpoint; the destructor stops it.
// - The receive, send and retry callbacks run on the event base's i/o thread. They
//   never close a socket: a failing receive socket only loses its read event and is
//   reported (IPacketReceiver::onPacketReceiverDisconnected); the owner restarts the
//   endpoint on its own thread, so no thread ever uses a descriptor another closed.
// - send() may run on any thread: it appends under queueMutex_ and arms the send event
//   when it is not armed. stop() clears the running flag under the same mutex before
//   it removes the events, so no send arms an event that is being freed.
//
// Sending: a send the system refuses for the moment (EAGAIN, ENOBUFS) puts the packet
// back at the front of the queue, to resume with the first destination it has not
// reached, when the socket is writable (EAGAIN) or after kNoBufferRetryDelay (ENOBUFS,
// which leaves the socket writable). Any other failure is tried once more at once (a
// connected socket reports an earlier datagram's ICMP refusal on its next send, which
// did not go) and then drops the packet for that destination, with an error line at
// most once per kSendErrorReportInterval, so a permanent error never spins the loop.
//
// Receiving: datagrams longer than kMaxDatagramSize are dropped (with a rate-limited
// warning) rather than delivered cut. On a multicast endpoint the endpoint's own
// transmissions and datagrams addressed to another group are dropped. Each delivered
// buffer's auxiliary data holds the source address (a sockaddr_storage), followed, when
// setReportHopLimit is on, by the IP TTL or IPv6 hop limit it arrived with (an int; -1
// when the system gave none).
//
// Linux notes: IP_MULTICAST_LOOP acts on the sending socket here (off, as on the
// receive socket, where it is inert; over the loop-back interface datagrams come back
// to this host whatever it says). A socket bound to the wildcard address would receive
// every group joined on the host at its port: receive sockets get IP_MULTICAST_ALL
// (IPV6_MULTICAST_ALL) off, and the packet-information filter still drops any datagram
// addressed to another group. Sockets are non-blocking.
class UdpSocketConnection : public IDatagramSocketConnection {
 public:
  // The largest datagram received; a longer one is dropped, not cut.
  static constexpr size_t kMaxDatagramSize = 4096;
  // Packets queued beyond this push out the oldest.
  static constexpr size_t kMaxQueuedPackets = 1024;
  // Packets sent per writable event before the i/o thread serves its other events.
  static constexpr size_t kMaxSendsPerWake = 256;
  // Wait before retrying a send that the system refused for lack of buffers.
  static constexpr std::chrono::milliseconds kNoBufferRetryDelay{5};
  // Permanent send failures are logged at most once per this interval.
  static constexpr std::chrono::seconds kSendErrorReportInterval{1};

  // `name` (null: "?") names the endpoint in its log tag. `pooledMode`: the packets
  // sent are shared ReferencedBuffers (send(ReferencedBuffer*)); otherwise pooled
  // packets that the endpoint takes over (send(PooledPacketPtr)). `receiver` (may be
  // null for a send-only endpoint) is borrowed.
  UdpSocketConnection(const char* name, bool pooledMode, IPacketReceiver* receiver, uint64_t context);
  ~UdpSocketConnection() override;
  UdpSocketConnection(const UdpSocketConnection&) = delete;
  UdpSocketConnection& operator=(const UdpSocketConnection&) = delete;

  // ---- IDatagramSocketConnection ---------------------------------------------------
  void setInterfaceName(const std::string& name) override { setConfig(interfaceName_, name); }
  void setRxAddress(const std::string& address) override { setConfig(rxAddressText_, address); }
  void setRxPort(int32_t port) override { setConfig(rxPort_, port); }
  void setTxAddress(const std::string& address) override { setConfig(txAddressText_, address); }
  void setTxPort(int32_t port) override { setConfig(txPort_, port); }
  void setTxPriority(int32_t priority) override { setConfig(txPriority_, priority); }
  void setTtl(int32_t ttl) override { setConfig(ttl_, ttl); }
  void setIntOption(int32_t value) override { setConfig(intOption_, value); }
  void setTxSkipBytes(size_t count) override;
  void setEventBase(event_base* base) override { setConfig(eventBase_, base); }
  void addAdditionalTxAddress(const std::string& address, int32_t port) override;
  void setSendFromRxPort(bool on) override { setConfig(sendFromRxPort_, on); }
  void setUserInt(int64_t value) override { userInt_.store(value); }
  int64_t getUserInt() const override { return userInt_.load(); }
  void setUserText(const std::string& text) override { setConfig(userText_, text); }
  std::string getUserText() const override;
  bool start() override;
  bool stop() override;
  void send(ReferencedBuffer* buffer) override;
  void send(PooledPacketPtr packet) override;
  void sendIfPopulated(PooledPacketPtr packet) override;
  bool isTxQueueEmpty() const override;
  int getErrorCode() const override { return -1; }
  void setTxEnabled(bool enabled) override { txEnabled_.store(enabled); }
  void setRxEnabled(bool enabled) override { rxEnabled_.store(enabled); }
  std::string describe() const override;
  int getRxSocket() const override { return rxSocket_.handle; }
  int getTxSocket() const override { return txSocket_.handle; }
  std::vector<AddressAndPort> getAdditionalTxAddresses() const override;
  bool isKnownAddress(const char* address) const override;

  // ---- Beyond the interface ----------------------------------------------------------
  // Report each received datagram's TTL or hop limit (see Receiving). Set before start.
  void setReportHopLimit(bool on) { setConfig(reportHopLimit_, on); }
  const std::string& logTag() const { return logTag_; }
  bool isRunning() const { return running_.load(); }
  // Packets waiting to be sent (whether running or not).
  size_t txQueueLength() const;

 protected:
  // Sends one datagram; answers what sendto answers (errno set on -1). The one place
  // the endpoint writes to the network, so a test can decorate it with faults.
  virtual ssize_t transmitDatagram(int s, const uint8_t* data, size_t length, const sockaddr* to,
                                   socklen_t toLength);

 private:
  using EventPtr = std::unique_ptr<event, UdpDetail::EventFree>;

  template <class T>
  void setConfig(T& field, const T& value) {
    std::lock_guard<std::mutex> lock(configMutex_);
    field = value;
  }

  // One queued packet: a shared buffer (pooled mode) or a packet taken over, and the
  // first destination it has not reached yet (a send resumed after a temporary
  // failure does not repeat the destinations already served).
  struct QueuedPacket {
    RefPtr<ReferencedBuffer> buffer;
    PooledPacketPtr packet;
    size_t nextDestination = 0;
  };

  struct Destination {
    sockaddr_storage address;
    socklen_t length = 0;
  };

  // What a send attempt came to.
  enum class SendOutcome { kDone, kRetryWhenWritable, kRetryLater };

  // At most one line per interval; the lines in between are counted.
  struct RateLimitedReport {
    std::chrono::steady_clock::time_point last{};
    bool reported = false;
    uint64_t suppressed = 0;
    // True when a line may be written now; `suppressedOut` := lines left out since.
    bool admit(std::chrono::steady_clock::duration interval, uint64_t& suppressedOut);
  };

  // Start steps; each answers null or the short failure text (already logged).
  const char* openSockets();
  const char* resolveTargets();
  const char* applySocketOptions();
  const char* bindAndConnect();
  const char* applyMulticastOptions();
  const char* createEvents();
  bool changeMembership(bool join);
  const char* internalJoinMcGroup();
  void internalLeaveMcGroup();
  void closeEverything();

  // Where enqueue puts a packet: new packets at the back; one whose send must be
  // retried back at the front, to go when the socket is writable or, after a lack of
  // buffers, when the retry timer has run.
  enum class Placement { kBack, kFront, kFrontAfterDelay };

  // Queueing (any thread) and the i/o thread's handlers.
  void enqueue(QueuedPacket entry, Placement placement);
  void armLocked();
  void disarmLocked();
  static void onReadableCallback(evutil_socket_t fd, short what, void* arg);
  static void onWritableCallback(evutil_socket_t fd, short what, void* arg);
  static void onRetryCallback(evutil_socket_t fd, short what, void* arg);
  void onReadable(short what);
  void onWritable(short what);
  void onRetry();
  void onReceiveError(int error);
  SendOutcome transmit(QueuedPacket& entry);
  bool isOwnTransmission(const sockaddr_storage& from);
  bool isAddressedToGroup(const sockaddr_storage& to) const;

  // ---- Constant after construction ------------------------------------------------------
  const std::string name_;
  const std::string logTag_;
  const bool pooledMode_;
  IPacketReceiver* const receiver_;
  const uint64_t context_;
  const std::unique_ptr<uint8_t[]> receiveBuffer_;  // kMaxDatagramSize; i/o thread only

  // ---- Configuration, guarded by configMutex_ --------------------------------------------
  mutable std::mutex configMutex_;
  std::string interfaceName_;
  std::string rxAddressText_;
  std::string txAddressText_;
  std::string userText_;
  int32_t rxPort_ = -1;
  int32_t txPort_ = -1;
  int32_t intOption_ = 30;
  int32_t txPriority_ = 3;
  int32_t ttl_ = -1;
  std::vector<AddressAndPort> additionalTxAddresses_;
  event_base* eventBase_ = nullptr;
  bool sendFromRxPort_ = false;
  bool reportHopLimit_ = false;

  // ---- Any thread ---------------------------------------------------------------------
  std::atomic<int64_t> userInt_{0};
  std::atomic<size_t> txSkipBytes_{0};
  std::atomic<bool> txEnabled_{true};
  std::atomic<bool> rxEnabled_{true};
  // Set by start once everything is open, cleared by stop; written under queueMutex_.
  std::atomic<bool> running_{false};

  // ---- Written by start and stop on the owner's thread while no callback can run; read
  // ---- by the i/o thread while running ---------------------------------------------------
  Utils::SocketHandle rxSocket_;
  Utils::SocketHandle txSocket_;  // its cached local port is filled on the i/o thread
  int family_ = -1;
  int rxKind_ = Utils::acNotAnAddress;
  int txKind_ = Utils::acNotAnAddress;
  bool rxIsBroadcast_ = false;
  bool txIsBroadcast_ = false;
  uint32_t interfaceIndex_ = 0;
  sockaddr_storage nicAddress_{};
  std::string nicAddressText_;
  sockaddr_storage group_{};  // the joined group (port 0)
  bool joined_ = false;
  // The target first (when there is one), then the additional addresses.
  std::vector<Destination> destinations_;
  EventPtr rxEvent_;
  EventPtr txEvent_;
  EventPtr retryEvent_;
  // Snapshot of the configuration taken by start.
  std::string startInterfaceName_;
  std::string startRxAddressText_;
  std::string startTxAddressText_;
  int32_t startRxPort_ = -1;
  int32_t startTxPort_ = -1;
  int32_t startTxPriority_ = 3;
  int32_t startTtl_ = -1;
  std::vector<AddressAndPort> startAdditionalTxAddresses_;
  event_base* startEventBase_ = nullptr;
  // The send socket is a duplicate of the receive socket's descriptor.
  bool startSendFromRxPort_ = false;
  bool startReportHopLimit_ = false;

  // ---- i/o thread only --------------------------------------------------------------------
  RateLimitedReport sendErrorReport_;
  RateLimitedReport oversizeReport_;

  // ---- Guarded by queueMutex_ ---------------------------------------------------------------
  mutable std::mutex queueMutex_;
  std::deque<QueuedPacket> queue_;
  // The send event (or the retry timer after a lack of buffers) is pending.
  bool txArmed_ = false;
};
