/*
 * A UDP endpoint served by a libevent base. Setters store configuration under configMutex_;
 * start() copies it into start* fields and then runs a chain of steps that resolve destinations,
 * open the receive and send sockets, set options, bind, join a multicast group, connect and create
 * events, closing everything on the first failure. Senders enqueue packets under queueMutex_ and
 * arm the write event; on the i/o thread onWritable drains a bounded number of packets per wake,
 * sends each to every destination, and puts a packet back at the front when the socket is
 * temporarily out of room. onReadable takes one datagram per wake, drops multicast echoes and
 * datagrams for other groups, and hands the receiver a copy tagged with the source address.
 */
#include "net/UdpSocketConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "shared/ILogger.h"

namespace {

constexpr size_t kMaxLogTagLength = 255;
constexpr const char* kBroadcastAddress = "255.255.255.255";

// The tag is "udp." followed by the name, cut to kMaxLogTagLength characters, so a 300-character
// name gives a 255-character tag.
std::string makeLogTag(const std::string& name) {
  std::string tag = "udp." + name;
  if (tag.size() > kMaxLogTagLength) tag.resize(kMaxLogTagLength);
  return tag;
}

// The value is passed as an int, the size integer socket options take; true only when setsockopt
// returns 0.
bool setSocketInt(int s, int level, int option, int value) {
  return setsockopt(s, level, option, &value, sizeof(value)) == 0;
}

unsigned long lastError() { return static_cast<unsigned long>(Utils::lastSocketError()); }

bool isMulticastKind(int kind) { return kind == Utils::acIpv4Multicast || kind == Utils::acIpv6Multicast; }

// ENOBUFS means the kernel is out of buffers; transmit maps it to a delayed retry, and the other
// two to a retry when writable.
bool isTemporarySendError(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// The socket address of an address literal of the family (port 0); false for anything
// else. A link-local IPv6 address gets the interface as its scope.
bool literalToSocketAddress(const std::string& text, int family, uint32_t scope, sockaddr_storage& out) {
  // Zeroed so the unused tail of the storage, and fields such as flow info, are 0.
  std::memset(&out, 0, sizeof(out));
  if (family == AF_INET) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) != 1) return false;
    std::memcpy(&out, &v4, sizeof(v4));
    return true;
  }
  if (family == AF_INET6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) return false;
    // Only link-local addresses get the scope; any other address keeps scope 0.
    if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr)) v6.sin6_scope_id = scope;
    std::memcpy(&out, &v6, sizeof(v6));
    return true;
  }
  // Any other family gives false with `out` left zeroed.
  return false;
}

// Addresses of any other family are left unchanged.
void setPort(sockaddr_storage& address, uint16_t port) {
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
  } else if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
  }
}

}  // namespace

// ---- RateLimitedReport ---------------------------------------------------------------------

bool UdpSocketConnection::RateLimitedReport::admit(std::chrono::steady_clock::duration interval,
                                                   uint64_t& suppressedOut) {
  // The first call is always admitted; after that at most one per interval. With a 10 s interval
  // and calls at 0, 2, 5 and 11 s, the calls at 0 and 11 s are admitted and the one at 11 s
  // reports suppressedOut 2.
  const auto now = std::chrono::steady_clock::now();
  if (reported && now - last < interval) {
    ++suppressed;
    return false;
  }
  suppressedOut = suppressed;
  suppressed = 0;
  last = now;
  reported = true;
  return true;
}

// ---- Construction and configuration ----------------------------------------------------------

UdpSocketConnection::UdpSocketConnection(const char* name, bool pooledMode, IPacketReceiver* receiver,
                                         uint64_t context)
    : name_(name != nullptr ? name : "?"),
      logTag_(makeLogTag(name_)),
      pooledMode_(pooledMode),
      receiver_(receiver),
      context_(context),
      receiveBuffer_(std::make_unique<uint8_t[]>(kMaxDatagramSize)) {}

UdpSocketConnection::~UdpSocketConnection() {
  // stop ends the events only for a running endpoint; closeEverything then also covers one that
  // never started.
  stop();
  closeEverything();
  // Whatever is still queued goes back (released or returned to its pool) here.
  std::deque<QueuedPacket> leftovers;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Swapped out under the lock so the entries are released after the lock is dropped.
    leftovers.swap(queue_);
  }
}

// An atomic read by transmit for each shared-buffer packet, so a change applies from the next
// packet sent.
void UdpSocketConnection::setTxSkipBytes(size_t count) { txSkipBytes_.store(count); }

void UdpSocketConnection::addAdditionalTxAddress(const std::string& address, int32_t port) {
  std::lock_guard<std::mutex> lock(configMutex_);
  // Used only from the next start(), which copies the list; a running endpoint keeps its
  // destinations.
  additionalTxAddresses_.emplace_back(address, port);
}

std::string UdpSocketConnection::getUserText() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return userText_;
}

std::string UdpSocketConnection::describe() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return rxAddressText_ + ":" + std::to_string(rxPort_) + "/" + txAddressText_ + ":" + std::to_string(txPort_);
}

std::vector<IDatagramSocketConnection::AddressAndPort> UdpSocketConnection::getAdditionalTxAddresses() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return additionalTxAddresses_;
}

bool UdpSocketConnection::isKnownAddress(const char* address) const {
  // A null or empty address is never known.
  if (address == nullptr || *address == '\0') return false;
  std::lock_guard<std::mutex> lock(configMutex_);
  // Plain text comparison: the same address written differently does not match.
  if (txAddressText_ == address) return true;
  for (const AddressAndPort& additional : additionalTxAddresses_) {
    if (additional.first == address) return true;
  }
  return false;
}

bool UdpSocketConnection::isTxQueueEmpty() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  // A stopped endpoint reports empty even while packets remain queued for its next run.
  return !running_.load() || queue_.empty();
}

size_t UdpSocketConnection::txQueueLength() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  // Counts queued packets whether or not the endpoint runs.
  return queue_.size();
}

// ---- Start and stop ------------------------------------------------------------------------

bool UdpSocketConnection::start() {
  // An endpoint that already runs keeps its sockets; configuration changed since then is not
  // applied.
  if (running_.load()) return true;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    // Snapshot of the configuration; the setup steps and the i/o callbacks read only these copies,
    // so later setter calls cannot change a running endpoint.
    startInterfaceName_ = interfaceName_;
    startRxAddressText_ = rxAddressText_;
    startTxAddressText_ = txAddressText_;
    startRxPort_ = rxPort_;
    startTxPort_ = txPort_;
    startTxPriority_ = txPriority_;
    startTtl_ = ttl_;
    startAdditionalTxAddresses_ = additionalTxAddresses_;
    startEventBase_ = eventBase_;
    startSendFromRxPort_ = sendFromRxPort_;
    startReportHopLimit_ = reportHopLimit_;
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // The write event belongs to the old run; clearing the flag lets armLocked add the new event
    // once running.
    txArmed_ = false;
  }
  ZT_LOG_D(logTag_.c_str(), "starting rx=%s:%d, tx=%s:%d", startRxAddressText_.c_str(), startRxPort_,
           startTxAddressText_.c_str(), startTxPort_);
  // Whatever a failed start may have left is gone before new sockets are made.
  closeEverything();

  // Each step runs only while all earlier ones succeeded; the first failure's message is logged
  // and ends the start.
  const char* failure = nullptr;
  if (startEventBase_ == nullptr) {
    ZT_LOG_E(logTag_.c_str(), "{%p} no event base assigned", static_cast<void*>(this));
    failure = "no event base";
  }
  if (failure == nullptr) failure = resolveTargets();
  if (failure == nullptr) failure = openSockets();
  if (failure == nullptr) failure = applySocketOptions();
  if (failure == nullptr) failure = bindAndConnect();
  if (failure == nullptr) failure = applyMulticastOptions();
  if (failure == nullptr) failure = createEvents();
  // running_ stays false, so sends are dropped until a successful start.
  if (failure != nullptr) {
    ZT_LOG_F(logTag_.c_str(), "exception encountered in start() [%s]", failure);
    closeEverything();
    return false;
  }

  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Set under queueMutex_, where enqueue and onWritable check it together with txArmed_.
    running_.store(true);
    // Packets left from an earlier run go out now.
    if (!queue_.empty()) armLocked();
  }
  // The receive event is added only after running_ is true, since onReadable ignores wakes of a
  // stopped endpoint.
  event_add(rxEvent_.get(), nullptr);
  return true;
}

const char* UdpSocketConnection::resolveTargets() {
  // The receive address decides the family of both sockets; every destination must resolve to the
  // same family.
  family_ = Utils::addressFamilyOf(startRxAddressText_.c_str());
  if (family_ != AF_INET && family_ != AF_INET6) {
    ZT_LOG_E(logTag_.c_str(), "{%p} invalid ip address family for rx address '%s'", static_cast<void*>(this),
             startRxAddressText_.c_str());
    return "invalid ip address family";
  }

  std::vector<Destination> additional;
  for (const AddressAndPort& entry : startAdditionalTxAddresses_) {
    // An empty address or a port below 1 fails the whole start, not just that entry.
    if (entry.first.empty() || entry.second < 1) {
      ZT_LOG_E(logTag_.c_str(), "{%p} invalid additional TX address and/or port '%s':%d", static_cast<void*>(this),
               entry.first.c_str(), entry.second);
      return "invalid additional TX address and/or port";
    }
    Destination destination;
    // Only literals of the endpoint's family: the send socket is of that family.
    if (Utils::addressFamilyOf(entry.first.c_str()) != family_ ||
        Utils::resolveAddress(entry.first.c_str(), entry.second, &destination.address, family_) < 0) {
      ZT_LOG_E(logTag_.c_str(), "{%p} invalid additional TX address '%s'", static_cast<void*>(this),
               entry.first.c_str());
      return "invalid additional TX address";
    }
    destination.length = Utils::socketAddressLength(family_);
    additional.push_back(destination);
  }

  // Rebuilt on each start with the primary target first, because the send socket connects to the
  // front entry.
  destinations_.clear();
  // Without a target address and a positive port there is no primary destination; only the
  // additional addresses, if any, receive.
  if (!startTxAddressText_.empty() && startTxPort_ > 0) {
    Destination target;
    const int length = Utils::resolveAddress(startTxAddressText_.c_str(), startTxPort_, &target.address, family_);
    // The resolved target must be of the receive address's family, or the send socket could not
    // use it.
    if (length < 0 || target.address.ss_family != family_) {
      ZT_LOG_E(logTag_.c_str(), "{%p} invalid target ip address '%s'", static_cast<void*>(this),
               startTxAddressText_.c_str());
      return "invalid target ip address";
    }
    target.length = static_cast<socklen_t>(length);
    destinations_.push_back(target);
  }
  destinations_.insert(destinations_.end(), additional.begin(), additional.end());
  // Linux has no quality-of-service handle: the traffic class is set on the socket
  // itself (setSocketTransmitPriority below).

  rxKind_ = Utils::classifyAddress(startRxAddressText_.c_str());
  txKind_ = Utils::classifyAddress(startTxAddressText_.c_str());
  rxIsBroadcast_ = family_ == AF_INET && startRxAddressText_ == kBroadcastAddress;
  txIsBroadcast_ = family_ == AF_INET && startTxAddressText_ == kBroadcastAddress;
  return nullptr;
}

const char* UdpSocketConnection::openSockets() {
  // Non-blocking: both sockets are served from the i/o thread's event loop.
  rxSocket_.reset(Utils::openSocket(family_, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP));
  if (!rxSocket_.isValid()) {
    ZT_LOG_E(logTag_.c_str(), "{%p} socket(RX) failed, errno=%lu", static_cast<void*>(this), lastError());
    return "socket() failed";
  }
  // Sending from the receive port: one socket under two descriptors, so each event has
  // its own descriptor and closing one leaves the other usable.
  txSocket_.reset(startSendFromRxPort_ ? fcntl(rxSocket_.handle, F_DUPFD_CLOEXEC, 0)
                                       : Utils::openSocket(family_, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP));
  if (!txSocket_.isValid()) {
    ZT_LOG_E(logTag_.c_str(), "{%p} socket(TX) failed, errno=%lu", static_cast<void*>(this), lastError());
    return "socket() failed";
  }
  return nullptr;
}

const char* UdpSocketConnection::applySocketOptions() {
  void* self = static_cast<void*>(this);
  const char* tag = logTag_.c_str();
  // The kernel refuses broadcast traffic on a socket without SO_BROADCAST, so each socket of a
  // broadcast endpoint sets it.
  if (rxIsBroadcast_ && !setSocketInt(rxSocket_.handle, SOL_SOCKET, SO_BROADCAST, 1)) {
    ZT_LOG_E(tag, "{%p} setsockopt(SO_BROADCAST(rx)) failed, errno=%lu", self, lastError());
    return "setsockopt(SO_BROADCAST) failed";
  }
  if (txIsBroadcast_ && !setSocketInt(txSocket_.handle, SOL_SOCKET, SO_BROADCAST, 1)) {
    ZT_LOG_E(tag, "{%p} setsockopt(SO_BROADCAST(tx)) failed, errno=%lu", self, lastError());
    return "setsockopt(SO_BROADCAST) failed";
  }
  // Lets several sockets on this host bind the same port, as several listeners of one group or
  // broadcast port need.
  if (!Utils::setReuseAddress(rxSocket_.handle, true)) {
    ZT_LOG_E(tag, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu", self, lastError());
    return "setsockopt(SO_REUSEADDR) failed";
  }
  // A socket bound to the wildcard address would otherwise receive every group joined
  // on this host at its port. The packet-information filter remains the safeguard, so
  // a kernel without the option only costs some dropped datagrams.
  const bool allOff = family_ == AF_INET ? setSocketInt(rxSocket_.handle, IPPROTO_IP, IP_MULTICAST_ALL, 0)
                                         : setSocketInt(rxSocket_.handle, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
  // Only a warning: start goes on without the option.
  if (!allOff) ZT_LOG_W(tag, "{%p} setsockopt(MULTICAST_ALL) failed, errno=%lu", self, lastError());
  // Without it the receiver sees -1 and judges datagrams by their other traits.
  if (startReportHopLimit_ && !Utils::enableHopLimitInfo(rxSocket_.handle)) {
    ZT_LOG_W(tag, "{%p} setsockopt(RECVTTL) failed, errno=%lu", self, lastError());
  }

  // A TTL of 0 or less leaves the system default; multicast datagrams take their hop count from
  // the multicast option instead of IP_TTL.
  if (startTtl_ > 0) {
    if (!isMulticastKind(txKind_)) {
      if (Utils::setSocketTtl(txSocket_.handle, startTtl_) != 0) {
        ZT_LOG_E(tag, "{%p} setsockopt(IP_TTL) failed, errno=%lu", self, lastError());
        return "setsockopt(IP_TTL) failed";
      }
      ZT_LOG_D(tag, "{%p} setsockopt(IP_TTL %d)", self, startTtl_);
    } else {
      const bool ok = family_ == AF_INET
                          ? setSocketInt(txSocket_.handle, IPPROTO_IP, IP_MULTICAST_TTL, startTtl_)
                          : setSocketInt(txSocket_.handle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, startTtl_);
      if (!ok) {
        ZT_LOG_E(tag, "{%p} setsockopt(IP_MULTICAST_TTL) failed, errno=%lu", self, lastError());
        return "setsockopt(IP_MULTICAST_TTL) failed";
      }
      ZT_LOG_D(tag, "{%p} setsockopt(IP_MULTICAST_TTL %d)", self, startTtl_);
    }
  }
  return nullptr;
}

const char* UdpSocketConnection::bindAndConnect() {
  void* self = static_cast<void*>(this);
  const char* tag = logTag_.c_str();
  // The interface list is read once and used for both lookups below.
  const std::vector<Utils::NicDescriptor> nics = Utils::listNics();
  std::string nicText;
  if (!Utils::getFirstIpForNicByName(nics, startInterfaceName_.c_str(), family_, nicText)) {
    ZT_LOG_E(tag, "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", self, startInterfaceName_.c_str(),
             family_, lastError());
    return "getFirstIpForNicByName() failed";
  }
  Utils::NicDescriptor nic;
  // Index 0 when the interface is not found, which also means no scope for a link-local IPv6
  // address.
  interfaceIndex_ = Utils::findNicByName(nics, startInterfaceName_.c_str(), family_, nic) ? nic.index : 0;
  // The interface's first address must parse as a literal of the endpoint's family, or start
  // fails.
  if (!literalToSocketAddress(nicText, family_, interfaceIndex_, nicAddress_)) {
    ZT_LOG_E(tag, "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", self, startInterfaceName_.c_str(),
             family_, 0ul);
    return "getFirstIpForNicByName() failed";
  }
  nicAddressText_ = nicText;

  // Groups and the broadcast address are received on the wildcard address; a unicast
  // endpoint on the interface's own address.
  sockaddr_storage bindAddress;
  // Zeroed storage with only the family set is the wildcard address.
  if (rxIsBroadcast_ || isMulticastKind(rxKind_)) {
    std::memset(&bindAddress, 0, sizeof(bindAddress));
    bindAddress.ss_family = static_cast<sa_family_t>(family_);
  } else {
    bindAddress = nicAddress_;
  }
  // An unset port (-1) lets the system choose, like 0.
  const int32_t rxPort = startRxPort_ < 0 ? 0 : startRxPort_;
  // Ports above 65535 would not fit the 16-bit port field, so they fail like a refused bind, with
  // EINVAL logged.
  if (rxPort > 65535) {
    ZT_LOG_E(tag, "{%p} bind(RX) failed, errno=%lu", self, static_cast<unsigned long>(EINVAL));
    return "bind() failed";
  }
  setPort(bindAddress, static_cast<uint16_t>(rxPort));
  if (bind(rxSocket_.handle, reinterpret_cast<const sockaddr*>(&bindAddress), Utils::socketAddressLength(family_)) != 0) {
    ZT_LOG_E(tag, "{%p} bind(RX) failed, errno=%lu", self, lastError());
    return "bind() failed";
  }

  // The traffic class goes on the send socket; a negative result fails the start.
  if (Utils::setSocketTransmitPriority(txSocket_.handle, startTxPriority_) < 0) {
    ZT_LOG_E(tag, "{%p} setSocketTransmitPriority failed, errno=%lu", self, lastError());
    return "setSocketTransmitPriority failed";
  }
  return nullptr;
}

const char* UdpSocketConnection::applyMulticastOptions() {
  void* self = static_cast<void*>(this);
  const char* tag = logTag_.c_str();
  const int rx = rxSocket_.handle;
  const int tx = txSocket_.handle;
  if (isMulticastKind(rxKind_)) {
    // Step by step the same for both families; only the option names differ.
    const bool v4 = family_ == AF_INET;
    const char* v = v4 ? "v4" : "v6";
    in_addr nic{};
    // IPv4 picks the multicast interface by address, IPv6 by interface index.
    if (v4) nic = reinterpret_cast<const sockaddr_in*>(&nicAddress_)->sin_addr;
    auto setInterface = [&](int s) {
      return v4 ? setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof(nic)) == 0
                : setSocketInt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(interfaceIndex_));
    };
    if (!setInterface(rx)) {
      ZT_LOG_E(tag, "{%p} %s setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", self, v, lastError());
      return "setsockopt(IP_MULTICAST_IF.RX) failed";
    }
    if (!setInterface(tx)) {
      ZT_LOG_E(tag, "{%p} %s setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", self, v, lastError());
      return "setsockopt(IP_MULTICAST_IF.TX) failed";
    }
    // The group address comes from the receive address text; the interface is named in the
    // membership request, not in the address.
    literalToSocketAddress(startRxAddressText_, family_, 0, group_);
    // The group is joined only while receiving is enabled; joined_ otherwise stays false.
    if (rxEnabled_.load()) {
      if (const char* failure = internalJoinMcGroup()) return failure;
    }

    // On Linux the loop-back option governs what the sending socket's datagrams do;
    // on the receive socket it is inert but harmless. The send socket loops back, so
    // other listeners of the group on this host hear the stream too; our own receive
    // socket drops those copies (isOwnTransmission), so nothing echoes into the stream.
    const int level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
    const int loop = v4 ? IP_MULTICAST_LOOP : IPV6_MULTICAST_LOOP;
    if (!setSocketInt(rx, level, loop, 0)) {
      ZT_LOG_E(tag, "{%p} %s setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", self, v, lastError());
      return "setsockopt(IP_MULTICAST_LOOP) failed";
    }
    if (!setSocketInt(tx, level, loop, 1)) {
      ZT_LOG_E(tag, "{%p} %s setsockopt(IP_MULTICAST_LOOP) failed for tx socket, errno=%lu", self, v, lastError());
      return "setsockopt(IP_MULTICAST_LOOP) failed for tx socket";
    }
    // Packet information supplies the destination address that isAddressedToGroup checks, so
    // without it start fails.
    if (!Utils::enablePacketInfo(rx)) {
      ZT_LOG_E(tag, "{%p} %s setsockopt(IP_PKTINFO) failed, errno=%lu", self, v, lastError());
      return "setsockopt(IP_PKTINFO) failed";
    }
  }

  // Connected last: Linux picks the source address of a connected datagram socket
  // when it connects, so the multicast interface must be set first. A refused connect
  // is harmless, every datagram names its destination.
  // A send socket that is also the receive socket stays unconnected: connected, it
  // would receive only from the target.
  if (!startSendFromRxPort_ && !destinations_.empty() && !startTxAddressText_.empty() && startTxPort_ > 0) {
    (void)connect(tx, reinterpret_cast<const sockaddr*>(&destinations_.front().address),
                  destinations_.front().length);
  }
  return nullptr;
}

// IPv4 names the interface by both address and index through ip_mreqn; IPv6 only by index.
bool UdpSocketConnection::changeMembership(bool join) {
  if (family_ == AF_INET) {
    ip_mreqn request{};
    request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(&group_)->sin_addr;
    request.imr_address = reinterpret_cast<const sockaddr_in*>(&nicAddress_)->sin_addr;
    request.imr_ifindex = static_cast<int>(interfaceIndex_);
    return setsockopt(rxSocket_.handle, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                      sizeof(request)) == 0;
  }
  ipv6_mreq request{};
  request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(&group_)->sin6_addr;
  request.ipv6mr_interface = interfaceIndex_;
  return setsockopt(rxSocket_.handle, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request,
                    sizeof(request)) == 0;
}

const char* UdpSocketConnection::internalJoinMcGroup() {
  // Fails with the same message as a refused join, so a start that reaches it fails.
  if (!isMulticastKind(rxKind_)) {
    ZT_LOG_F(logTag_.c_str(), "call to internalJoinMcGroup on non-multicast RX!");
    return "setsockopt(IP_ADD_MEMBERSHIP) failed";
  }
  if (!changeMembership(true)) {
    ZT_LOG_E(logTag_.c_str(), "{%p} internalJoinMcGroup() failed, errno=%lu", static_cast<void*>(this),
             lastError());
    return "setsockopt(IP_ADD_MEMBERSHIP) failed";
  }
  // joined_ tells closeEverything and internalLeaveMcGroup whether there is a membership to drop.
  joined_ = true;
  return nullptr;
}

void UdpSocketConnection::internalLeaveMcGroup() {
  if (!isMulticastKind(rxKind_)) {
    ZT_LOG_F(logTag_.c_str(), "call to internalLeaveMcGroup on non-multicast RX!");
    return;
  }
  // Closing the socket leaves the group as well; a failure here changes nothing.
  if (joined_ && rxSocket_.isValid()) (void)changeMembership(false);
  joined_ = false;
}

const char* UdpSocketConnection::createEvents() {
  // EV_PERSIST keeps each event added after it fires; whether the write event is added is tracked
  // by txArmed_.
  rxEvent_.reset(event_new(startEventBase_, rxSocket_.handle, EV_READ | EV_PERSIST, onReadableCallback, this));
  txEvent_.reset(event_new(startEventBase_, txSocket_.handle, EV_WRITE | EV_PERSIST, onWritableCallback, this));
  // A one-shot timer, added with a delay only when the socket ran out of buffers.
  retryEvent_.reset(evtimer_new(startEventBase_, onRetryCallback, this));
  if (!rxEvent_ || !txEvent_ || !retryEvent_) {
    ZT_LOG_E(logTag_.c_str(), "{%p} event_new failed", static_cast<void*>(this));
    return "event_new failed";
  }
  return nullptr;
}

void UdpSocketConnection::closeEverything() {
  // Events are freed before the sockets close so none refers to a closed descriptor; the
  // membership is dropped while the receive socket is still open.
  rxEvent_.reset();
  txEvent_.reset();
  retryEvent_.reset();
  txSocket_.close();
  if (joined_) internalLeaveMcGroup();
  joined_ = false;
  rxSocket_.close();
}

bool UdpSocketConnection::stop() {
  // Not running: nothing to stop, and a failed start already closed what it opened.
  if (!running_.load()) return true;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Cleared under the queue lock, which enqueue, armLocked and onWritable check under the same
    // lock.
    running_.store(false);
    txArmed_ = false;
  }
  // From another thread event_del waits for a callback of the event that is running;
  // the callbacks see the cleared flag and neither re-arm nor touch the sockets after.
  event_del(rxEvent_.get());
  event_del(txEvent_.get());
  event_del(retryEvent_.get());
  // The queue is kept; the next start arms the write event if packets remain.
  closeEverything();
  return true;
}

// ---- Queueing --------------------------------------------------------------------------------

void UdpSocketConnection::send(ReferencedBuffer* buffer) {
  // Dropped without a log while stopped or with sending disabled.
  if (buffer == nullptr || !running_.load() || !txEnabled_.load()) return;
  // pooledMode_ fixes which kind of packet this endpoint takes; the other kind is logged and
  // dropped.
  if (!pooledMode_) {
    ZT_LOG_E(logTag_.c_str(), "{%p} shared buffer given to an endpoint in packet mode - not sent",
             static_cast<void*>(this));
    return;
  }
  QueuedPacket entry;
  entry.buffer = RefPtr<ReferencedBuffer>::ref(buffer);
  enqueue(std::move(entry), Placement::kBack);
}

void UdpSocketConnection::send(PooledPacketPtr packet) {
  if (!packet || !running_.load() || !txEnabled_.load()) return;
  if (pooledMode_) {
    ZT_LOG_E(logTag_.c_str(), "{%p} pooled packet given to an endpoint in shared-buffer mode - not sent",
             static_cast<void*>(this));
    return;
  }
  QueuedPacket entry;
  entry.packet = std::move(packet);
  enqueue(std::move(entry), Placement::kBack);
}

void UdpSocketConnection::sendIfPopulated(PooledPacketPtr packet) {
  // Null or empty packets are dropped before any other check.
  if (packet && packet->size() > 0) send(std::move(packet));
}

void UdpSocketConnection::enqueue(QueuedPacket entry, Placement placement) {
  // Destroyed after the lock is released, so releasing a buffer never runs under queueMutex_.
  QueuedPacket discarded;  // released after the lock is dropped
  bool overflowed = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (placement == Placement::kBack) {
      // Checked again under the lock: a stop between send's check and here drops the packet.
      if (!running_.load()) return;
      queue_.push_back(std::move(entry));
      armLocked();
    } else {
      // A packet being retried stays queued even when a stop came in meanwhile.
      queue_.push_front(std::move(entry));
      // Retried as soon as the socket polls writable; armLocked does nothing on a stopped
      // endpoint.
      if (placement == Placement::kFront) {
        armLocked();
      } else if (running_.load()) {
        // Out of buffers: the socket still polls writable, so wait a moment instead of
        // spinning on the write event.
        event_del(txEvent_.get());
        // The delay is split into seconds and microseconds: 1500 ms becomes 1500000 µs, which is
        // {1, 500000}.
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(kNoBufferRetryDelay);
        const timeval timeout{static_cast<time_t>(delay.count() / 1000000),
                              static_cast<suseconds_t>(delay.count() % 1000000)};
        event_add(retryEvent_.get(), &timeout);
        // Counted as armed so new sends do not add the write event again before the timer fires.
        txArmed_ = true;
      }
    }
    // The oldest entry at the front is dropped, which for a front placement is the packet just put
    // back.
    if (queue_.size() > kMaxQueuedPackets) {
      discarded = std::move(queue_.front());
      queue_.pop_front();
      overflowed = true;
    }
  }
  if (overflowed) ZT_LOG_E(logTag_.c_str(), "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
}

void UdpSocketConnection::armLocked() {
  // A no-op when already armed or stopped; txArmed_ is true while the write event or the retry
  // timer is pending.
  if (txArmed_ || !running_.load()) return;
  event_add(txEvent_.get(), nullptr);
  txArmed_ = true;
}

void UdpSocketConnection::disarmLocked() {
  event_del(txEvent_.get());
  txArmed_ = false;
}

// ---- i/o thread ------------------------------------------------------------------------------

void UdpSocketConnection::onReadableCallback(evutil_socket_t, short what, void* arg) {
  // Exceptions are caught here so none escapes into libevent's C callback.
  auto* self = static_cast<UdpSocketConnection*>(arg);
  try {
    self->onReadable(what);
  } catch (const std::exception& e) {
    ZT_LOG_E(self->logTag_.c_str(), "{%p} exception while receiving: %s", arg, e.what());
  } catch (...) {
    ZT_LOG_E(self->logTag_.c_str(), "{%p} exception while receiving", arg);
  }
}

void UdpSocketConnection::onWritableCallback(evutil_socket_t, short what, void* arg) {
  auto* self = static_cast<UdpSocketConnection*>(arg);
  try {
    self->onWritable(what);
  } catch (const std::exception& e) {
    ZT_LOG_E(self->logTag_.c_str(), "{%p} exception while sending: %s", arg, e.what());
  } catch (...) {
    ZT_LOG_E(self->logTag_.c_str(), "{%p} exception while sending", arg);
  }
}

void UdpSocketConnection::onRetryCallback(evutil_socket_t, short, void* arg) {
  static_cast<UdpSocketConnection*>(arg)->onRetry();
}

void UdpSocketConnection::onReadable(short what) {
  // Wakes without EV_READ and wakes after a stop are ignored.
  if (!running_.load() || (what & EV_READ) == 0) return;
  uint8_t* const buffer = receiveBuffer_.get();
  sockaddr_storage from;
  sockaddr_storage to;
  std::memset(&from, 0, sizeof(from));
  std::memset(&to, 0, sizeof(to));
  // Stays -1 when hop limits are not reported or the datagram carried none.
  int hopLimit = -1;
  // MSG_TRUNC: the answer is the datagram's real length, so a longer one is noticed.
  const int received = Utils::receiveWithPacketInfo(rxSocket_.handle, buffer, static_cast<int>(kMaxDatagramSize),
                                                    MSG_TRUNC, &from, &to,
                                                    startReportHopLimit_ ? &hopLimit : nullptr);
  if (received < 0) {
    const int error = Utils::lastSocketError();
    // Interrupted or nothing to read: the persistent event fires again when data arrives.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
    onReceiveError(error);
    return;
  }
  // A zero-length datagram is logged and skipped.
  if (received == 0) {
    ZT_LOG_D(logTag_.c_str(), "{%p} read %zd bytes - exiting read loop", static_cast<void*>(this),
             static_cast<ssize_t>(received));
    return;
  }
  // With MSG_TRUNC a datagram one byte longer than kMaxDatagramSize returns kMaxDatagramSize + 1
  // and is dropped here instead of being delivered cut short.
  if (static_cast<size_t>(received) > kMaxDatagramSize) {
    uint64_t suppressed = 0;
    if (oversizeReport_.admit(kSendErrorReportInterval, suppressed)) {
      ZT_LOG_W(logTag_.c_str(), "{%p} dropped a datagram of %d bytes, more than %zu (%llu more since the last report)",
               static_cast<void*>(this), received, kMaxDatagramSize, static_cast<unsigned long long>(suppressed));
    }
    return;
  }
  if (isMulticastKind(rxKind_)) {
    // Both multicast checks below need an IPv4 or IPv6 source.
    if (from.ss_family != AF_INET && from.ss_family != AF_INET6) return;
    // Sending from the receive port, the own datagrams look like those of any other
    // program on this address and port: both are delivered.
    if (!startSendFromRxPort_ && isOwnTransmission(from)) return;
    if (!isAddressedToGroup(to)) return;
  }
  // Disabled receiving still drains the socket; the datagram is simply not delivered.
  if (!rxEnabled_.load() || receiver_ == nullptr) return;
  RefPtr<ReferencedBuffer> copy = receiver_->allocateInboundBuffer(context_, buffer, static_cast<size_t>(received));
  if (!copy) return;
  // The receiver gets the whole sockaddr_storage of the source first, then, when hop limits are
  // reported, the hop limit as an int.
  copy->auxiliary().assign(reinterpret_cast<const unsigned char*>(&from), sizeof(from));
  if (startReportHopLimit_) {
    copy->auxiliary().append(reinterpret_cast<const unsigned char*>(&hopLimit), sizeof(hopLimit));
  }
  receiver_->onPacketReceived(context_, std::move(copy));
}

void UdpSocketConnection::onReceiveError(int error) {
  // The socket stays open: closing it here could pull it from under a thread that is
  // sending or stopping. Only this thread's interest in it ends, and the owner hears.
  event_del(rxEvent_.get());
  ZT_LOG_E(logTag_.c_str(), "{%p} receive failed, errno=%d - receiving stopped until the endpoint is restarted",
           static_cast<void*>(this), error);
  if (receiver_ != nullptr) receiver_->onPacketReceiverDisconnected(context_);
}

bool UdpSocketConnection::isOwnTransmission(const sockaddr_storage& from) {
  const uint16_t txPort = txSocket_.localPort();
  // With no local port on the send socket, or a source of another family, nothing can match.
  if (txPort == 0 || from.ss_family != nicAddress_.ss_family) return false;
  if (from.ss_family == AF_INET) {
    sockaddr_in source;
    sockaddr_in nic;
    std::memcpy(&source, &from, sizeof(source));
    std::memcpy(&nic, &nicAddress_, sizeof(nic));
    // Same interface address and same port as the send socket.
    return source.sin_addr.s_addr == nic.sin_addr.s_addr && source.sin_port == txPort;
  }
  sockaddr_in6 source;
  sockaddr_in6 nic;
  std::memcpy(&source, &from, sizeof(source));
  std::memcpy(&nic, &nicAddress_, sizeof(nic));
  // The interface identifier: the half of the address that is the host's own.
  return std::memcmp(source.sin6_addr.s6_addr + 8, nic.sin6_addr.s6_addr + 8, 8) == 0 && source.sin6_port == txPort;
}

bool UdpSocketConnection::isAddressedToGroup(const sockaddr_storage& to) const {
  // A destination of another family can never be the group.
  if (to.ss_family != group_.ss_family) return false;
  if (to.ss_family == AF_INET) {
    sockaddr_in destination;
    sockaddr_in group;
    std::memcpy(&destination, &to, sizeof(destination));
    std::memcpy(&group, &group_, sizeof(group));
    return destination.sin_addr.s_addr == group.sin_addr.s_addr;
  }
  sockaddr_in6 destination;
  sockaddr_in6 group;
  std::memcpy(&destination, &to, sizeof(destination));
  std::memcpy(&group, &group_, sizeof(group));
  // All 16 bytes of the destination must equal the group address.
  return std::memcmp(&destination.sin6_addr, &group.sin6_addr, sizeof(group.sin6_addr)) == 0;
}

void UdpSocketConnection::onWritable(short what) {
  if ((what & EV_WRITE) == 0) return;
  // At most kMaxSendsPerWake packets per wake, so one endpoint cannot hold the event loop.
  for (size_t sent = 0; sent < kMaxSendsPerWake; ++sent) {
    QueuedPacket entry;  // released at the end of each round, outside the lock
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (!running_.load()) return;
      if (queue_.empty()) {
        // Nothing to send: the write event is removed so a writable socket does not wake the loop
        // again and again.
        disarmLocked();
        return;
      }
      entry = std::move(queue_.front());
      queue_.pop_front();
      // Disarmed as the last packet is taken; a later enqueue re-arms through armLocked.
      if (queue_.empty()) disarmLocked();
    }
    const SendOutcome outcome = transmit(entry);
    if (outcome == SendOutcome::kDone) continue;
    // Put back at the front with nextDestination kept, so destinations that already got it are not
    // sent it again.
    enqueue(std::move(entry),
            outcome == SendOutcome::kRetryLater ? Placement::kFrontAfterDelay : Placement::kFront);
    // The rest of this wake would meet the same full socket, so it ends here.
    return;
  }
}

void UdpSocketConnection::onRetry() {
  // Timer fired: the write event is restored only while packets remain; otherwise nothing is
  // armed.
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (!running_.load()) return;
  if (queue_.empty()) {
    txArmed_ = false;
    return;
  }
  event_add(txEvent_.get(), nullptr);
  txArmed_ = true;
}

UdpSocketConnection::SendOutcome UdpSocketConnection::transmit(QueuedPacket& entry) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (entry.buffer) {
    // Read once per packet: a 20-byte buffer with skip 16 sends its last 4 bytes, while one of 16
    // bytes or fewer sends nothing.
    const size_t skip = txSkipBytes_.load();
    // Nothing after the skipped bytes: nothing to send.
    if (entry.buffer->length() <= skip) return SendOutcome::kDone;
    data = entry.buffer->data() + skip;
    length = entry.buffer->length() - skip;
  } else if (entry.packet) {
    data = entry.packet->data();
    length = entry.packet->size();
    if (length == 0) return SendOutcome::kDone;
  } else {
    return SendOutcome::kDone;
  }

  // Resumes at the destination where the last temporary error stopped, 0 for a new packet.
  for (size_t i = entry.nextDestination; i < destinations_.size(); ++i) {
    const Destination& destination = destinations_[i];
    // Entries with a zero length are passed over.
    if (destination.length == 0) continue;
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&destination.address);
    for (int attempt = 0;; ++attempt) {
      const ssize_t sent = transmitDatagram(txSocket_.handle, data, length, to, destination.length);
      // The whole datagram went out; the next destination follows.
      if (sent >= 0 && static_cast<size_t>(sent) == length) break;
      // A datagram goes whole or not at all: a short count is as good as a failure.
      const int error = sent < 0 ? Utils::lastSocketError() : EMSGSIZE;
      if (isTemporarySendError(error)) {
        entry.nextDestination = i;
        // Out of buffers waits for the retry timer; a full socket waits for the write event.
        return error == ENOBUFS ? SendOutcome::kRetryLater : SendOutcome::kRetryWhenWritable;
      }
      // The connected socket reports an earlier datagram's refusal (ICMP) on the next
      // send, which then did not go; and a signal may interrupt. One more try tells.
      if (attempt == 0) continue;
      uint64_t suppressed = 0;
      if (sendErrorReport_.admit(kSendErrorReportInterval, suppressed)) {
        const std::string target = Utils::socketAddressToText(to);
        ZT_LOG_E(logTag_.c_str(),
                 "{%p} sendto(%s) of %zu bytes failed, errno=%d - packet dropped (%llu more since the last report)",
                 static_cast<void*>(this), target.c_str(), length, error, static_cast<unsigned long long>(suppressed));
      }
      // A second failure drops the packet for this destination only; the remaining destinations
      // are still tried.
      break;
    }
  }
  return SendOutcome::kDone;
}

ssize_t UdpSocketConnection::transmitDatagram(int s, const uint8_t* data, size_t length, const sockaddr* to,
                                              socklen_t toLength) {
  // MSG_DONTWAIT keeps the call from blocking, and MSG_NOSIGNAL keeps a send error from raising
  // SIGPIPE.
  return sendto(s, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, to, toLength);
}
