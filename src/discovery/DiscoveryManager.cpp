/*
 * Finds services, talk-group gateways and advertised groups on the local network and reports them
 * to the router. configure copies and checks the section, and start opens one UDP endpoint per
 * configured address of each enabled method. Each datagram is handed from the i/o thread to the
 * executor, where processPacket picks the SSDP, SAP or Cistech parser by the endpoint's context.
 * Each parser fills a map whose entries expire, and tick ages those entries out and sends any SAP
 * adverts that are due. An accepted SSDP announcement starts an HTTP(S) interrogation whose body
 * is forwarded to the listener. stop tears everything down, and started_ makes work that arrives
 * late do nothing.
 */
#include "discovery/DiscoveryManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "discovery/DiscoveryPackets.h"
#include "shared/Crypto/Digester.h"
#include "shared/Crypto/Random.h"
#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"
#include "shared/UtilsProcess.h"

namespace {

constexpr const char* kTag = "DiscoveryManager";
constexpr const char* kKavrelMulticastAddress = "239.255.255.250";
constexpr const char* kKavrelBroadcastAddress = "255.255.255.255";
constexpr int32_t kKavrelPort = 1900;

}  // namespace

// One endpoint of a method: what start opens for it.
struct DiscoveryManager::EndpointSpec {
  // Key in endpoints_ and the socket's name; start, sendSapAdvert and hasEndpoint look endpoints
  // up by it.
  const char* name;
  // Handed back with every datagram; processPacket uses it to choose the parser.
  uint64_t context;
  std::string interfaceName;
  std::string address;
  int32_t port;
  // Only a sending endpoint also gets its address and port as the transmit target.
  bool sends;
  // Inserted into the log line when the endpoint fails to start.
  const char* failureText;
};

DiscoveryManager::DiscoveryManager() = default;

// Stopping here reports every asset and group as undiscovered, so the listener must still be alive
// when the last reference goes.
DiscoveryManager::~DiscoveryManager() { stop(); }

// A test clock set through setClock takes precedence; every expiry and advert time in this file is
// measured with it.
int64_t DiscoveryManager::now() const { return clock_ ? clock_() : Utils::steadyNowMs(); }

void DiscoveryManager::setTool(const std::string& tool) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Copied by sendSapAdvert into each SAP payload.
  tool_ = tool;
}

void DiscoveryManager::setInterfaceReader(NicAddressCache::Reader reader) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The reader is used only by the default link check (no setLinkCheck), when ssdpLinks_ refreshes
  // the interface addresses.
  ssdpLinks_.setReader(std::move(reader));
}

// ---- Configure, start, stop ------------------------------------------------------------

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* section) {
  // A null section leaves the stored configuration untouched.
  if (section == nullptr) {
    ZT_LOG_W(kTag, "no configuration provided");
    return false;
  }
  // Stored before the checks, so a refused section still replaces the previous configuration.
  configuration_ = *section;
  const auto& c = configuration_;
  // The checks in order, each with the error that refuses the configuration.
  const struct {
    bool failed;
    const char* error;
  } checks[] = {
      {c.kavrel.enabled && c.kavrel.security.certificate.empty(), "no X.509 certificate provided for kavrel"},
      {c.kavrel.enabled && c.kavrel.security.key.empty(), "no X.509 private key provided for kavrel"},
      {c.ssdp.enabled && c.ssdp.interfaceName.empty(), "no interfaceName provided for ssdp"},
      {c.sap.enabled && c.sap.interfaceName.empty(), "no interfaceName provided for sap"},
      {c.cistech.enabled && c.cistech.interfaceName.empty(), "no interfaceName provided for cistech"},
      {c.trellisware.enabled && c.trellisware.security.certificate.empty(),
       "no X.509 certificate provided for trellisware"},
  };
  // The first failed check decides: with Kavrel enabled and both certificate and key missing, only
  // the certificate error is logged.
  for (const auto& check : checks) {
    if (check.failed) {
      ZT_LOG_E(kTag, "%s", check.error);
      return false;
    }
  }
  return true;
}

bool DiscoveryManager::start() {
  // A second start returns true without opening anything again.
  if (started_.load()) return true;
  // Set before the endpoints open so that their early callbacks are not dropped; a failed start
  // clears it again through stop.
  started_.store(true);
  const auto& c = configuration_;
  struct Method {
    bool enabled;
    const char* discovering;
    const char* disabled;
    std::vector<EndpointSpec> endpoints;
  };
  // Kavrel opens a multicast and a broadcast endpoint, and both feed the SSDP parser. Only the SAP
  // endpoint sends. Trellisware opens nothing and only logs.
  const Method methods[] = {
      {c.kavrel.enabled,
       "discovering via kavrel",
       "kavrel discovery has been disabled",
       {{"KavrelMC", kContextSsdp, c.kavrel.interfaceName, kKavrelMulticastAddress, kKavrelPort, false,
         "kavrel multicast"},
        {"KavrelBC", kContextSsdp, c.kavrel.interfaceName, kKavrelBroadcastAddress, kKavrelPort, false,
         "kavrel broadcast"}}},
      {c.ssdp.enabled,
       "discovering on ssdp",
       "ssdp discovery has been disabled",
       {{"SSDP", kContextSsdp, c.ssdp.interfaceName, c.ssdp.address.address, c.ssdp.address.port, false, "ssdp"}}},
      {c.sap.enabled,
       "discovering on sap",
       "sap discovery has been disabled",
       {{"SAP/SDP", kContextSap, c.sap.interfaceName, c.sap.address.address, c.sap.address.port, true, "sap"}}},
      {c.cistech.enabled,
       "discovering for cistech gv1",
       "cistech gv1 discovery has been disabled",
       {{"CISTECH", kContextCistech, c.cistech.interfaceName, c.cistech.address.address, c.cistech.address.port,
         false, "cistech"}}},
      {c.trellisware.enabled, "discovering for trellisware", "trellisware discovery has been disabled", {}},
  };
  // System names of the interfaces that receive SSDP-context datagrams; the default link check
  // judges senders against these interfaces.
  std::vector<std::string> ssdpInterfaces;
  for (const Method& method : methods) {
    ZT_LOG_I(kTag, "%s", method.enabled ? method.discovering : method.disabled);
    if (!method.enabled) continue;
    for (const EndpointSpec& spec : method.endpoints) {
      auto endpoint = std::make_unique<UdpSocketConnection>(spec.name, false, this, spec.context);
      // The endpoint also receives on the address and port it sends to, so adverts go to the group
      // it listens on.
      endpoint->setInterfaceName(spec.interfaceName);
      endpoint->setRxAddress(spec.address);
      endpoint->setRxPort(spec.port);
      if (spec.sends) {
        endpoint->setTxAddress(spec.address);
        endpoint->setTxPort(spec.port);
      }
      endpoint->setEventBase(eventBase_);
      // IPv4 is tried first, then IPv6. An interface found under neither is left out of the link
      // check, so its senders fail the default check.
      if (spec.context == kContextSsdp) {
        Utils::NicDescriptor nic;
        if (Utils::findNicByName(spec.interfaceName.c_str(), AF_INET, nic) ||
            Utils::findNicByName(spec.interfaceName.c_str(), AF_INET6, nic)) {
          ssdpInterfaces.push_back(nic.name);
        }
      }
      if (!endpoint->start()) {
        ZT_LOG_E(kTag, "failed to start udp socket connection for %s", spec.failureText);
        // Closes the endpoints already started and clears started_, so the failure leaves nothing
        // open.
        stop();
        return false;
      }
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Stored only after a successful start; the names in the table are distinct, so no endpoint
      // replaces another.
      endpoints_[spec.name] = std::move(endpoint);
    }
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Published only after every endpoint has started.
  ssdpLinks_.setInterfaces(std::move(ssdpInterfaces));
  return true;
}

bool DiscoveryManager::stop() {
  // Cleared first, so that queued packet tasks, announcements and interrogation completions
  // already under way drop their work.
  started_.store(false);
  // The endpoints are swapped out under the lock and stopped after it is released, because
  // stopping waits on callbacks from other threads.
  std::map<std::string, std::unique_ptr<UdpSocketConnection>> endpoints;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    endpoints.swap(endpoints_);
    ssdpLinks_.setInterfaces({});
    // Their completions find no job and report nothing.
    jobs_.clear();
  }
  // Stopping waits for a receive callback that runs; those only post tasks.
  for (auto& entry : endpoints) entry.second->stop();
  // Destroys the stopped endpoints.
  endpoints.clear();
  // Outside the mutex: cancelling waits for completions, which take it.
  if (interrogator_ != nullptr) interrogator_->cancelAll();

  // Only assets and groups are reported; services and advertised groups are emptied silently. A
  // second stop finds the maps empty and reports nothing.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& [id, asset] : assets_) {
    if (listener_ != nullptr) listener_->onAssetUndiscovered(id, asset.groupJson);
  }
  for (const auto& [id, group] : groups_) {
    if (listener_ != nullptr) listener_->onGroupUndiscovered(id, group.groupJson);
  }
  assets_.clear();
  advertisedGroups_.clear();
  groups_.clear();
  services_.clear();
  return true;
}

// ---- Tick ------------------------------------------------------------------------------

uint64_t DiscoveryManager::randomizedAdvertisingInterval(uint64_t intervalMs) {
  // Example: 30000 gives half 15000 and a result between 15000 and 29999. A value of 1 or 0 is
  // returned unchanged, which avoids a modulo by zero.
  const uint64_t half = intervalMs / 2;
  if (half == 0) return intervalMs;
  const uint64_t result = half + Crypto::random64() % half;
  ZT_LOG_D(kTag, "randomizedAdvertisingInterval %llu results in %llu", static_cast<unsigned long long>(intervalMs),
           static_cast<unsigned long long>(result));
  return result;
}

void DiscoveryManager::tick() {
  // Read once, so every expiry and due time in this tick is compared against the same instant.
  const int64_t nowMs = now();
  // Called before mutex_ is taken.
  if (interrogator_ != nullptr) interrogator_->collectFinished();
  std::vector<std::string> groupLines;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The scan restarts from begin after each removal, because removeServiceLocked erases from
    // services_ (and assets_) and invalidates the iterator.
    for (;;) {
      auto expired = services_.begin();
      while (expired != services_.end() && expired->second.expiresAtMs > nowMs) ++expired;
      if (expired == services_.end()) break;
      ZT_LOG_W(kTag, "service '%s' has disappeared (diff=%lld)", Utils::clipForLog(expired->first).c_str(),
               static_cast<long long>(expired->second.expiresAtMs - nowMs));
      // The assets this service hosts are reported as undiscovered along with it.
      removeServiceLocked(expired->first);
    }
    for (auto it = assets_.begin(); it != assets_.end();) {
      // An entry whose expiry equals nowMs counts as expired.
      if (it->second.expiresAtMs > nowMs) {
        ++it;
        continue;
      }
      ZT_LOG_W(kTag, "asset '%s' has disappeared (diff=%lld)", it->first.c_str(),
               static_cast<long long>(it->second.expiresAtMs - nowMs));
      if (listener_ != nullptr) listener_->onAssetUndiscovered(it->first, it->second.groupJson);
      it = assets_.erase(it);
    }
    for (auto it = groups_.begin(); it != groups_.end();) {
      if (it->second.expiresAtMs > nowMs) {
        ++it;
        continue;
      }
      ZT_LOG_W(kTag, "group '%s' has disappeared (diff=%lld)", Utils::clipForLog(it->first).c_str(),
               static_cast<long long>(it->second.expiresAtMs - nowMs));
      if (listener_ != nullptr) listener_->onGroupUndiscovered(it->first, it->second.groupJson);
      it = groups_.erase(it);
    }
    for (auto& [id, advertised] : advertisedGroups_) {
      // An interval of 0 turns the method off for this group. Due groups are rescheduled by a
      // randomized interval, and their lines are collected into one advert.
      if (advertised.sapIntervalMs != 0 && nowMs >= advertised.nextSapMs) {
        advertised.lastSapMs = nowMs;
        advertised.nextSapMs = nowMs + static_cast<int64_t>(randomizedAdvertisingInterval(advertised.sapIntervalMs));
        DiscoveryPackets::SapGroupAdvert line;
        line.id = id;
        line.type = advertised.type;
        line.rxAddress = advertised.rxAddress;
        line.rxPort = advertised.rxPort;
        line.txAddress = advertised.txAddress;
        line.txPort = advertised.txPort;
        groupLines.push_back(DiscoveryPackets::sapGroupLine(line));
      }
      // SSDP advertising only reschedules and logs; nothing is sent.
      if (advertised.ssdpIntervalMs != 0 && nowMs >= advertised.nextSsdpMs) {
        advertised.lastSsdpMs = nowMs;
        advertised.nextSsdpMs =
            nowMs + static_cast<int64_t>(randomizedAdvertisingInterval(advertised.ssdpIntervalMs));
        ZT_LOG_D(kTag, "advertising group %s on ssdp", id.c_str());
      }
    }
  }
  // Sent after the lock is released. The next times were already advanced, so a failed send is not
  // retried before then.
  if (!groupLines.empty()) sendSapAdvert(groupLines);
}

void DiscoveryManager::sendSapAdvert(const std::vector<std::string>& groupLines) {
  std::string node;
  std::string tool;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // With SAP disabled or the manager stopped there is no endpoint, and the advert is dropped
    // before anything is built.
    if (endpoints_.count("SAP/SDP") == 0) return;
    node = node_;
    tool = tool_;
  }
  // The payload and datagram are built outside the lock, from copies of node_ and tool_.
  const std::string text = DiscoveryPackets::buildSapPayloadText(groupLines, node, tool);
  const std::vector<uint8_t> datagram = DiscoveryPackets::buildSapDatagram(text, configuration_.sap.address.address);
  PooledPacketPtr packet = allocator_ != nullptr ? allocator_->allocatePacket(IPooledPacket::kKindBlob) : nullptr;
  // With no allocator, or a failed allocation, the advert is lost.
  if (!packet) {
    ZT_LOG_E(kTag, "could not allocate a packet for sap/sdp advert");
    return;
  }
  packet->assign(datagram.data(), datagram.size());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Looked up again because stop may have removed the endpoint while the lock was released.
  const auto endpoint = endpoints_.find("SAP/SDP");
  if (endpoint == endpoints_.end()) return;
  endpoint->second->send(std::move(packet));
  ZT_LOG_D(kTag, "sending sap/sdp advert \n%s", text.c_str());
}

void DiscoveryManager::removeServiceLocked(const std::string& id) {
  for (auto it = assets_.begin(); it != assets_.end();) {
    // Hosted assets are matched case-insensitively, and an empty id matches none of them.
    if (!id.empty() && strcasecmp(it->second.hostServiceId.c_str(), id.c_str()) == 0) {
      ZT_LOG_W(kTag, "asset '%s' has removed due to it's hosting service being removed", it->first.c_str());
      if (listener_ != nullptr) listener_->onAssetUndiscovered(it->first, it->second.groupJson);
      it = assets_.erase(it);
    } else {
      ++it;
    }
  }
  // Erased by exact, case-sensitive key.
  services_.erase(id);
}

// ---- Datagrams ---------------------------------------------------------------------------

RefPtr<ReferencedBuffer> DiscoveryManager::allocateInboundBuffer(uint64_t, const uint8_t* data, size_t length) {
  // Called on the i/o thread; the pool does its own locking.
  return bufferPool_.acquire(data, length);
}

void DiscoveryManager::onPacketReceived(uint64_t context, RefPtr<ReferencedBuffer> buffer) {
  // Null and empty datagrams are dropped on the i/o thread, before any task is posted.
  if (!buffer) return;
  if (buffer->length() == 0) {
    ZT_LOG_W(kTag, "{%p} no data in inbound packet", static_cast<void*>(this));
    return;
  }
  // Without an executor, datagrams are discarded.
  if (executor_ == nullptr) return;
  // A refused task is destroyed at once, releasing the buffer and the manager.
  executor_->submit("onPacketReceived",
                    [self = RefPtr<DiscoveryManager>::ref(this), context, buffer = std::move(buffer)] {
                      self->processPacket(context, *buffer);
                    });
}

void DiscoveryManager::processPacket(uint64_t context, const ReferencedBuffer& buffer) {
  // A datagram that was on its way when the manager stopped is not reported any more.
  if (!started_.load()) return;
  switch (context) {
    case kContextSsdp:
      // The auxiliary bytes carry the sender's address for the SSDP and Cistech parsers; the SAP
      // parser ignores the sender.
      processSsdpPacket(buffer.data(), buffer.length(), buffer.auxiliary().data(), buffer.auxiliary().length());
      break;
    case kContextSap:
      processSapPacket(buffer.data(), buffer.length());
      break;
    case kContextCistech:
      processCistechPacket(buffer.data(), buffer.length(), buffer.auxiliary().data(), buffer.auxiliary().length());
      break;
    default:
      ZT_LOG_E(kTag, "{%p} packet receiver received a packet for an unknown context", static_cast<void*>(this));
      break;
  }
}

void DiscoveryManager::postConnectionEvent(const char* name, bool connected) {
  if (executor_ == nullptr) return;
  executor_->submit(name, [self = RefPtr<DiscoveryManager>::ref(this), name, connected] {
    // Set on the executor's thread, so connected_ follows the order in which these tasks run.
    self->connected_.store(connected);
    void* me = static_cast<void*>(self.get());
    // The literal passed by the callers below picks the log line.
    if (std::strcmp(name, "onPacketReceiverConnected") == 0) {
      ZT_LOG_D(kTag, "{%p} packet receiver is connected", me);
    } else if (std::strcmp(name, "onPacketReceiverConnectFailed") == 0) {
      ZT_LOG_W(kTag, "{%p} packet receiver connection failed", me);
    } else {
      ZT_LOG_D(kTag, "{%p} packet receiver disconnected", me);
    }
  });
}

bool DiscoveryManager::onPacketReceiverConnected(uint64_t) {
  // Always returns true; the event is handled asynchronously.
  postConnectionEvent("onPacketReceiverConnected", true);
  return true;
}

bool DiscoveryManager::onPacketReceiverConnectFailed(uint64_t) {
  postConnectionEvent("onPacketReceiverConnectFailed", false);
  return true;
}

bool DiscoveryManager::onPacketReceiverDisconnected(uint64_t) {
  postConnectionEvent("onPacketReceiverDisconnected", false);
  return true;
}

// ---- SAP/SDP ----------------------------------------------------------------------------

void DiscoveryManager::processSapPacket(const uint8_t* data, size_t length) {
  void* self = static_cast<void*>(this);
  // Nothing happens for a datagram that does not parse.
  std::optional<DiscoveryPackets::SapAdvert> advert = DiscoveryPackets::parseSapAdvert(data, length, self);
  if (!advert) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int64_t nowMs = now();
  for (const DiscoveryPackets::SapGroupAdvert& parsed : advert->groups) {
    const std::string loggedId = Utils::clipForLog(parsed.id);
    auto entry = groups_.find(parsed.id);
    const bool isNew = entry == groups_.end();
    // A new group is stored only if the table has room. If it does not, entry stays at end, so
    // nothing is stored or reported, but the check on our own groups below still runs.
    if (isNew && groupLimit_.admits(groups_.size(), nowMs, self)) entry = groups_.try_emplace(parsed.id).first;
    if (entry != groups_.end()) {
      DiscoveredGroup& known = entry->second;
      // The stored group is rebuilt from each advert, so a changed address or port replaces the
      // old one.
      known.group.clear();
      known.group.id = parsed.id;
      known.group.type = parsed.type;
      known.group.rx.address = parsed.rxAddress;
      known.group.rx.port = parsed.rxPort;
      known.group.tx.address = parsed.txAddress;
      known.group.tx.port = parsed.txPort;
      known.groupJson = known.group.serialize(-1);
      // Example: with an ageTimeoutMs of 60000, a group heard at 1000 expires at 61000, and a tick
      // at 61000 removes it.
      known.expiresAtMs = nowMs + configuration_.sap.ageTimeoutMs;
      if (isNew) {
        ZT_LOG_D(kTag, "{%p} discovered group [%s]", self, loggedId.c_str());
        if (listener_ != nullptr) listener_->onGroupDiscovered(parsed.id, known.groupJson);
      } else {
        ZT_LOG_D(kTag, "{%p} rediscovered group [%s]", self, loggedId.c_str());
        if (listener_ != nullptr) listener_->onGroupRediscovered(parsed.id, known.groupJson);
      }
    }
    // Another router carries one of ours whether or not our table had room for it.
    const auto own = advertisedGroups_.find(parsed.id);
    // Unless alwaysAdvertise is set, hearing another router advertise one of our groups pushes our
    // next SAP advert back by a fresh randomized interval.
    if (!configuration_.sap.advertising.alwaysAdvertise && own != advertisedGroups_.end() &&
        own->second.sapIntervalMs != 0) {
      ZT_LOG_D(kTag, "{%p} advertised group %s is advertised by another - optimizing our own advertisement", self,
               loggedId.c_str());
      own->second.lastSapMs = nowMs;
      own->second.nextSapMs = nowMs + static_cast<int64_t>(randomizedAdvertisingInterval(own->second.sapIntervalMs));
    }
  }
}

// ---- SSDP and interrogation -----------------------------------------------------------------

// An announcement makes the router send a GET to the URL it names. Taken from anyone,
// it would let any sender reach, in the router's name, a service bound to loop-back or a
// host beyond a router; so only a device that names itself, from a link of ours, is heard.
bool DiscoveryManager::announcerNamesItself(const DiscoveryPackets::SsdpAnnouncement& announcement,
                                            const uint8_t* from, size_t fromLength, sockaddr_storage& sender) const {
  const void* self = this;
  // At most sizeof(sender) bytes are copied; the caller zeroes sender, so a null from leaves
  // family 0.
  if (from != nullptr) std::memcpy(&sender, from, std::min(fromLength, sizeof(sender)));
  const socklen_t senderLength = Utils::socketAddressLength(sender.ss_family);
  // A family for which socketAddressLength gives 0 is refused, as is a from shorter than the
  // length of its family.
  if (from == nullptr || senderLength == 0 || fromLength < senderLength) {
    ZT_LOG_D(kTag, "{%p} ssdp kavrel device %s ignored: no sender address", self,
             Utils::clipForLog(announcement.id).c_str());
    return false;
  }
  // LOCATION must name the very address the datagram came from.
  if (!DiscoveryPackets::locationNamesSender(announcement.location, sender)) {
    ZT_LOG_D(kTag, "{%p} ssdp kavrel device %s ignored: location %s does not name its sender %s", self,
             Utils::clipForLog(announcement.id).c_str(), Utils::clipForLog(announcement.location).c_str(),
             Utils::socketAddressToText(reinterpret_cast<const sockaddr*>(&sender)).c_str());
    return false;
  }
  return true;
}

bool DiscoveryManager::announcerOnLinkLocked(const DiscoveryPackets::SsdpAnnouncement& announcement,
                                             const sockaddr_storage& sender, int64_t nowMs) {
  const auto* address = reinterpret_cast<const sockaddr*>(&sender);
  // A link check set through setLinkCheck takes the place of the cached interface addresses.
  const bool onLink = linkCheck_ ? linkCheck_(sender) : ssdpLinks_.isOnLink(address, nowMs);
  if (!onLink) {
    ZT_LOG_D(kTag, "{%p} ssdp kavrel device %s ignored: sender %s is not on a link of the receiving interface",
             static_cast<void*>(this), Utils::clipForLog(announcement.id).c_str(),
             Utils::socketAddressToText(address).c_str());
  }
  return onLink;
}

void DiscoveryManager::processSsdpPacket(const uint8_t* data, size_t length, const uint8_t* from, size_t fromLength) {
  std::optional<DiscoveryPackets::SsdpAnnouncement> announcement = DiscoveryPackets::parseSsdpNotify(data, length);
  if (!announcement) return;
  void* self = static_cast<void*>(this);
  // Zeroed, so bytes not copied from `from` read as 0.
  sockaddr_storage sender{};
  if (!announcerNamesItself(*announcement, from, fromLength, sender)) return;
  std::string json;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int64_t nowMs = now();
    // Example: validAgeSecs 1800 heard at now 5000 gives an expiry of 1805000.
    const int64_t expiresAtMs = nowMs + announcement->validAgeSecs * 1000;
    // What may drop the announcement cheaply comes before the link check, which now and
    // then reads the interfaces' addresses.
    const auto known = services_.find(announcement->id);
    if (known != services_.end()) {
      // The same or an older configurationVersion only refreshes the expiry, and only if the
      // sender is on a link; no interrogation is made.
      if (known->second.service.configurationVersion >= announcement->configurationVersion) {
        if (announcerOnLinkLocked(*announcement, sender, nowMs)) known->second.expiresAtMs = expiresAtMs;
        return;
      }
    } else if (!serviceLimit_.admits(services_.size(), nowMs, self)) {
      return;
    }
    // Each interrogation holds a connection and a thread for up to its time limit; the
    // announcer is heard again when one has ended.
    if (started_.load() && interrogator_ != nullptr && jobs_.size() >= kMaxInFlight) {
      ZT_LOG_D(kTag, "{%p} ssdp kavrel device %s dropped: %zu interrogations await their answers", self,
               Utils::clipForLog(announcement->id).c_str(), jobs_.size());
      return;
    }
    if (!announcerOnLinkLocked(*announcement, sender, nowMs)) return;
    // A newer version removes the old service and its hosted assets before the entry is rebuilt.
    if (known != services_.end()) removeServiceLocked(announcement->id);
    ZT_LOG_D(kTag, "{%p} ssdp kavrel device %s, cv=%ld, location=%s, validAgeSecs=%ld", self,
             Utils::clipForLog(announcement->id).c_str(), static_cast<long>(announcement->configurationVersion),
             Utils::clipForLog(announcement->location).c_str(), static_cast<long>(announcement->validAgeSecs));
    // Creates the entry, or reuses it, and rebuilds every field from the announcement.
    DiscoveredService& stored = services_[announcement->id];
    stored.expiresAtMs = expiresAtMs;
    stored.service.clear();
    stored.service.id = announcement->id;
    stored.service.type = kKavrelServiceType;
    stored.service.name = "SSDP Device";
    stored.service.uri = announcement->location;
    stored.service.configurationVersion = announcement->configurationVersion;
    json = stored.service.serialize(-1);
  }
  // Checked again after the lock is released; a stop in between means no interrogation is started.
  if (!started_.load()) return;
  ZT_LOG_D(kTag, "{%p} platformServiceDiscovered %s, %s", self, Utils::clipForLog(announcement->id).c_str(),
           Utils::clipForLog(json).c_str());
  // The JSON serialized above is passed on, and platformServiceRediscovered parses it back into a
  // service.
  platformServiceRediscovered(announcement->id, json);
}

void DiscoveryManager::platformServiceRediscovered(const std::string& id, const std::string& json) {
  if (!started_.load()) return;
  void* self = static_cast<void*>(this);
  ZT_LOG_D(kTag, "{%p} platformServiceRediscovered %s, %s", self, Utils::clipForLog(id).c_str(),
           Utils::clipForLog(json).c_str());
  ConfigurationObjects::PlatformDiscoveredService service;
  // A JSON that does not deserialize ends the call with an error log, and no job is made.
  if (!service.deserialize(json.c_str())) {
    ZT_LOG_E(kTag, "{%p} platformServiceRediscovered failed to parse notification information", self);
    return;
  }
  if (interrogator_ == nullptr) return;  // a manager set up without one (tests)
  auto job = std::make_shared<InterrogationJob>();
  job->serviceId = id;
  IServiceInterrogator::Request request;
  request.host = service.address.address;
  request.port = service.address.port;
  request.url = service.uri;
  request.useTls = strncasecmp(service.uri.c_str(), "https://", 8) == 0;
  if (request.useTls) {
    request.clientCertificate = configuration_.kavrel.security;
    request.tls = configuration_.kavrel.tls;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Inserted before start, so a completion arriving on another thread during start finds its
    // job.
    jobs_.insert(job);
  }
  const bool started = interrogator_->start(
      request, [self = RefPtr<DiscoveryManager>::ref(this), job](const IServiceInterrogator::Response& response) {
        self->onInterrogationComplete(job, kKavrelRequest, response);
      });
  if (!started) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A refused request leaves no job behind, so it does not count toward kMaxInFlight.
    jobs_.erase(job);
    ZT_LOG_E(kTag, "kavrel interrogation failed");
  }
}

void DiscoveryManager::onInterrogationComplete(const std::shared_ptr<InterrogationJob>& job, uint32_t kind,
                                               const IServiceInterrogator::Response& response) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Cancelled by stop: the router hears nothing more.
  if (jobs_.count(job) == 0 || !started_.load()) return;
  job->completionMask |= kind;
  // Only status 200 with a non-empty body counts as success; any other response marks the job
  // failed.
  if (response.httpStatus == 200 && !response.body.empty()) {
    job->body = response.body;
  } else {
    job->failed = true;
  }
  // The job stays pending until every expected bit is set; with kKavrelRequest alone, the first
  // completion finishes it.
  if (job->completionMask != kKavrelRequest) return;
  jobs_.erase(job);
  if (!job->failed) {
    ZT_LOG_D(kTag, "kavrel interrogation succeeded");
    // Only the body of a successful job reaches the listener; a failure is only logged.
    if (listener_ != nullptr) listener_->onForwardKavrelQueryToActiveDiscoveryManager(job->body);
  } else {
    ZT_LOG_E(kTag, "kavrel interrogation failed");
  }
}

// ---- Cistech gv1 ----------------------------------------------------------------------------

void DiscoveryManager::processCistechPacket(const uint8_t* data, size_t length, const uint8_t* from,
                                            size_t fromLength) {
  void* self = static_cast<void*>(this);
  ZT_LOG_D(kTag, "{%p} packet receiver processing cistech packet", self);
  // The signature check rejects other traffic before any field is read.
  if (!DiscoveryPackets::hasCistechSignature(data, length)) {
    ZT_LOG_D(kTag, "{%p} packet does not contain cistech gv1 signature", self);
    return;
  }
  std::optional<DiscoveryPackets::CistechFields> fields = DiscoveryPackets::readCistechFields(data, length);
  if (!fields) {
    ZT_LOG_W(kTag, "{%p} cistech gv1 packet has a field without an end or longer than %zu characters - ignored",
             self, DiscoveryPackets::kCistechMaxFieldLength);
    return;
  }
  // A null from, or one shorter than 17 bytes, is refused.
  if (from == nullptr || fromLength < 17) {
    ZT_LOG_E(kTag, "{%p} no source ip address information", self);
    return;
  }
  sockaddr_storage source{};
  std::memcpy(&source, from, std::min(fromLength, sizeof(source)));
  char dotted[INET_ADDRSTRLEN] = {};
  // Only IPv4 senders are accepted; any other family ends the call.
  if (source.ss_family != AF_INET ||
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&source)->sin_addr, dotted, sizeof(dotted)) ==
          nullptr) {
    ZT_LOG_E(kTag, "{%p} source ip address could not be determined", self);
    return;
  }
  const std::string key = fields->name + "|" + fields->address + "|" + fields->port + "@" + dotted;
  const std::string assetId = Crypto::md5Hex(key.data(), key.size());

  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int64_t nowMs = now();
  // When the table is full, a new asset is dropped, while a known asset is still refreshed below.
  if (assets_.count(assetId) == 0 && !assetLimit_.admits(assets_.size(), nowMs, self)) return;
  auto [entry, isNew] = assets_.try_emplace(assetId);
  DiscoveredAsset& asset = entry->second;
  // The group is built only the first time the asset is seen; every later packet only extends the
  // expiry.
  if (isNew) {
    const int32_t port = DiscoveryPackets::cistechPort(fields->port);
    uint32_t whole = 0;
    // A port that does not parse, or is 65535 or more, gives an RTCP presence port of 0; "5000"
    // gives 5001.
    const bool wholeBelowMax = Utils::parseUnsigned(fields->port.c_str(), &whole) && whole < 65535;
    ConfigurationObjects::Group& group = asset.asset.group;
    asset.asset.id = assetId;
    group.type = 1;
    group.id = assetId;
    group.name = fields->name;
    group.source = kCistechSource;
    group.rx.address = fields->address;
    group.rx.port = port;
    group.tx.address = fields->address;
    group.tx.port = port;
    group.rtcpPresenceRx.address = fields->address;
    group.rtcpPresenceRx.port = wholeBelowMax ? port + 1 : 0;
    group.txAudio.encoder = 1;
    group.txAudio.framingMs = 20;
    asset.groupJson = group.serialize(-1);
  }
  // Renewed on every packet. Example: an ageTimeoutMs of 30000 at 2000 gives an expiry of 32000.
  asset.expiresAtMs = nowMs + configuration_.cistech.ageTimeoutMs;
  if (isNew) {
    ZT_LOG_D(kTag, "{%p} discovered asset [%s]", self, assetId.c_str());
    if (listener_ != nullptr) listener_->onAssetDiscovered(assetId, asset.groupJson);
  } else {
    ZT_LOG_D(kTag, "{%p} rediscovered asset [%s]", self, assetId.c_str());
    if (listener_ != nullptr) listener_->onAssetRediscovered(assetId, asset.groupJson);
  }
}

// ---- Introspection ----------------------------------------------------------------------------

size_t DiscoveryManager::serviceCount() const {
  // Each count is a snapshot taken under the lock and can change as soon as it returns.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return services_.size();
}

size_t DiscoveryManager::assetCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return assets_.size();
}

size_t DiscoveryManager::groupCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return groups_.size();
}

size_t DiscoveryManager::pendingInterrogations() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return jobs_.size();
}

bool DiscoveryManager::hasEndpoint(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Names are those given in start, such as "SAP/SDP".
  return endpoints_.count(name) != 0;
}
