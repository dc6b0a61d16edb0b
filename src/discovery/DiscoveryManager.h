#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigurationObjects.h"
#include "discovery/DiscoveryTableLimit.h"
#include "discovery/DiscoveryPackets.h"
#include "discovery/IDiscoveryListener.h"
#include "discovery/IServiceInterrogator.h"
#include "net/IPacketReceiver.h"
#include "net/UdpSocketConnection.h"
#include "shared/BufferPool.h"
#include "shared/NicAddressCache.h"
#include "shared/PooledPacket.h"
#include "shared/ReferenceCountedObject.h"

class TaskExecutor;
struct event_base;

// Finds things on the local network and reports them to the router: the Kavrel
// platform service announced over SSDP (interrogated over HTTP(S)), Cistech gv1
// talk-group gateways, and groups that other routers advertise in SAP/SDP packets. It
// listens with up to five datagram endpoints, keeps what it found in maps whose entries
// age out, and reports every change through IDiscoveryListener. Log tag
// "DiscoveryManager"; per-object lines start with "{%p} " and the manager's address.
//
// Threads and ownership
// - The router creates it (holding one reference), sets it up, configures, starts and
//   stops it on its start and stop paths and ticks it from housekeeping ("ztMainQ").
// - Datagrams arrive on the i/o thread of the event base and are parsed by tasks on the
//   executor ("ztMainQ"); each task holds a reference to the manager. A task that runs
//   after stop drops its datagram.
// - Interrogation completions run on the interrogator's threads.
// - mutex_ guards the maps, the tool text, the interrogation jobs and the endpoints'
//   pointers; listener calls are made while it is held. It is recursive because
//   reporting paths call helpers that take it again. Endpoints are stopped and the
//   interrogator is cancelled outside it (both wait for callbacks of other threads).
// - The executor, event base, packet allocator, listener and interrogator are borrowed:
//   they must outlive the started manager (stop cancels the interrogations).
class DiscoveryManager : public ReferenceCountedObject, public IPacketReceiver {
 public:
  // Which parser the datagrams of an endpoint go to.
  enum Context : uint64_t {
    kContextSsdp = 1,
    kContextSap = 2,
    kContextCistech = 3,
  };
  static constexpr const char* kKavrelServiceType = "_qvxkavrelcore._tcp";
  static constexpr const char* kCistechSource = "com.corvale.ombrel.kavrel.cistech";
  // The most entries each table of what was heard (services, assets, groups) holds; a
  // full table drops new entries until old ones age out.
  static constexpr size_t kMaxTableEntries = DiscoveryTableLimit::kMaxEntries;
  // Interrogations awaiting their answers, beyond which announcements are dropped (the
  // announcer's next one is taken when a request has ended).
  static constexpr size_t kMaxInFlight = IServiceInterrogator::kMaxInFlight;

  struct DiscoveredService {
    int64_t expiresAtMs = 0;
    ConfigurationObjects::PlatformDiscoveredService service;
  };
  struct DiscoveredAsset {
    int64_t expiresAtMs = 0;
    ConfigurationObjects::TalkgroupAsset asset;
    std::string groupJson;
    std::string hostServiceId;  // empty for every asset found here
  };
  struct DiscoveredGroup {
    int64_t expiresAtMs = 0;
    ConfigurationObjects::OmbrelDiscoveredGroup group;
    std::string groupJson;
  };
  // A group of this router advertised on SAP/SDP (nothing registers one yet).
  struct AdvertisedGroup {
    int64_t lastSapMs = 0;
    uint64_t sapIntervalMs = 0;
    int64_t nextSapMs = 0;
    int64_t lastSsdpMs = 0;
    uint64_t ssdpIntervalMs = 0;
    int64_t nextSsdpMs = 0;
    int32_t type = 0;
    std::string rxAddress;
    int32_t rxPort = 0;
    std::string txAddress;
    int32_t txPort = 0;
  };

  DiscoveryManager();
  ~DiscoveryManager() override;

  // ---- Set-up, before configure and start -----------------------------------------------
  void setTaskExecutor(TaskExecutor* executor) { executor_ = executor; }
  void setEventBase(event_base* base) { eventBase_ = base; }
  void setPacketAllocator(IPooledPacket::IAllocator* allocator) { allocator_ = allocator; }
  void setListener(IDiscoveryListener* listener) { listener_ = listener; }
  void setTool(const std::string& tool);
  // The HTTP(S) client of the interrogation (the router gives its UrlServiceInterrogator);
  // null only in tests that look at the maps alone.
  void setInterrogator(IServiceInterrogator* interrogator) { interrogator_ = interrogator; }
  // Steady milliseconds; tests give a clock of their own. Default Utils::steadyNowMs.
  void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  // Whether an announcement's sender is on a link of an interface that receives SSDP;
  // tests give one of their own. Default: the links of the started Kavrel and SSDP
  // endpoints' interfaces, by their addresses as read at most once a second
  // (NicAddressCache). Called on "ztMainQ" under the manager's mutex.
  void setLinkCheck(std::function<bool(const sockaddr_storage& sender)> check) { linkCheck_ = std::move(check); }
  // How the default link check reads those interfaces' addresses (tests count the
  // reads); null: Utils::listNicAddresses.
  void setInterfaceReader(NicAddressCache::Reader reader);

  // Copies and checks the section; false (logged) on a missing certificate, key or
  // interface name.
  bool configure(const ConfigurationObjects::DiscoveryConfiguration* section);
  // Opens the endpoints of the enabled methods; false (logged, everything closed again)
  // when one does not start.
  bool start();
  // Closes the endpoints, cancels the interrogations, reports every asset and group as
  // undiscovered and empties the maps. True.
  bool stop();
  // Housekeeping: ages out services, assets and groups, sends the adverts that are due.
  void tick();
  bool isStarted() const { return started_.load(); }

  // ---- The parsers (tasks on the executor; tests call them directly) ---------------------
  // `from`: the sender's address as the endpoint gave it (its byte count: `fromLength`).
  // An announcement is taken only from the device it describes: its LOCATION must name
  // the sender's address, and the sender must be on a link of the receiving interface;
  // while kMaxInFlight interrogations await their answers, a new one is dropped. The
  // bounds (a full table, the interrogations in flight) are checked before the link.
  void processSsdpPacket(const uint8_t* data, size_t length, const uint8_t* from, size_t fromLength);
  void processSapPacket(const uint8_t* data, size_t length);
  // `from`: the sender's address as the endpoint gave it (its byte count: `fromLength`).
  void processCistechPacket(const uint8_t* data, size_t length, const uint8_t* from, size_t fromLength);

  // intervalMs / 2 + random mod (intervalMs / 2): in [intervalMs / 2, intervalMs). An
  // interval below 2 is given back unchanged.
  static uint64_t randomizedAdvertisingInterval(uint64_t intervalMs);

  // ---- Introspection (tests) -----------------------------------------------------------
  size_t serviceCount() const;
  size_t assetCount() const;
  size_t groupCount() const;
  size_t pendingInterrogations() const;
  bool hasEndpoint(const std::string& name) const;

  // ---- IPacketReceiver (i/o thread) -------------------------------------------------------
  bool onPacketReceiverConnected(uint64_t context) override;
  bool onPacketReceiverConnectFailed(uint64_t context) override;
  bool onPacketReceiverDisconnected(uint64_t context) override;
  void onPacketReceived(uint64_t context, RefPtr<ReferencedBuffer> buffer) override;
  RefPtr<ReferencedBuffer> allocateInboundBuffer(uint64_t context, const uint8_t* data, size_t length) override;

 private:
  struct InterrogationJob {
    std::string serviceId;
    std::string body;
    bool failed = false;
    uint32_t completionMask = 0;
  };
  // The Kavrel request's bit in a job's completion mask.
  static constexpr uint32_t kKavrelRequest = 1;

  struct EndpointSpec;
  int64_t now() const;
  void processPacket(uint64_t context, const ReferencedBuffer& buffer);
  // Whether the announcement's LOCATION names its sender (copied to `sender`); logs why
  // not.
  bool announcerNamesItself(const DiscoveryPackets::SsdpAnnouncement& announcement, const uint8_t* from,
                            size_t fromLength, sockaddr_storage& sender) const;
  // Under mutex_: whether that sender is on a link of ours; logs why not.
  bool announcerOnLinkLocked(const DiscoveryPackets::SsdpAnnouncement& announcement, const sockaddr_storage& sender,
                             int64_t nowMs);
  // Interrogates a stored service (outside mutex_).
  void platformServiceRediscovered(const std::string& id, const std::string& json);
  void onInterrogationComplete(const std::shared_ptr<InterrogationJob>& job, uint32_t kind,
                               const IServiceInterrogator::Response& response);
  // Under mutex_: erases the service and the assets it hosts.
  void removeServiceLocked(const std::string& id);
  void postConnectionEvent(const char* name, bool connected);
  void sendSapAdvert(const std::vector<std::string>& groupLines);

  // ---- Set before start, constant while started -------------------------------------------
  TaskExecutor* executor_ = nullptr;
  event_base* eventBase_ = nullptr;
  IPooledPacket::IAllocator* allocator_ = nullptr;
  IDiscoveryListener* listener_ = nullptr;
  IServiceInterrogator* interrogator_ = nullptr;
  std::function<int64_t()> clock_;
  std::function<bool(const sockaddr_storage& sender)> linkCheck_;
  ConfigurationObjects::DiscoveryConfiguration configuration_;

  std::atomic<bool> started_{false};
  std::atomic<bool> connected_{false};

  // ---- Guarded by mutex_ ------------------------------------------------------------------
  mutable std::recursive_mutex mutex_;
  std::string tool_;
  std::string node_;
  std::map<std::string, std::unique_ptr<UdpSocketConnection>> endpoints_;
  // The addresses of the interfaces of the started endpoints that receive SSDP, by their
  // system names (not aliases) resolved at start: judging a sender on "ztMainQ" reads no
  // file, and the addresses at most once a second.
  NicAddressCache ssdpLinks_;
  std::map<std::string, DiscoveredService> services_;
  std::map<std::string, DiscoveredAsset> assets_;
  std::map<std::string, DiscoveredGroup> groups_;
  std::map<std::string, AdvertisedGroup> advertisedGroups_;
  DiscoveryTableLimit serviceLimit_{"discovered-service", "services"};
  DiscoveryTableLimit assetLimit_{"discovered-asset", "assets"};
  DiscoveryTableLimit groupLimit_{"discovered-group", "groups"};
  // Jobs in flight; a job missing here when its request completes was cancelled.
  std::set<std::shared_ptr<InterrogationJob>> jobs_;

  // Any thread (the pool locks itself).
  BufferPool bufferPool_;
};
