#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/DnsMessage.h"
#include "net/IPacketReceiver.h"
#include "net/UdpSocketConnection.h"
#include "shared/BufferPool.h"
#include "shared/NicAddressCache.h"
#include "shared/PooledPacket.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/UtilsNet.h"

struct event_base;

// The mDNS responder (RFC 6762, DNS-SD RFC 6763): announces one service instance of the
// configured service type with its host, port and TXT items, and answers questions for
// the service type, the instance, the host name and the DNS-SD meta query. Log tag
// "MdnsManager".
//
// Threads and ownership
// - The router creates it, sets its values, starts and stops it on its start and stop
//   paths, and calls announce() from housekeeping ("ztMainQ"). It holds one reference.
// - Questions are read and answered on the i/o thread of the event base; they read only
//   what start built, which stays unchanged until stop has stopped the endpoint.
// - The packet allocator and the event base are borrowed and must outlive the running
//   responder.
//
// Its endpoint sends from UDP port 5353, since receivers ignore mDNS answers from any
// other port.
//
// Answering must not amplify or reflect: responses are never answered, a message gets at
// most one reply however often it repeats a question, and no record is multicast again
// within a second. Only queriers on the interface's link are answered (the endpoint
// reads only the group's datagrams that arrive on the interface): a source in one of
// the interface's subnets or in the IPv4 link-local range 169.254/16 (RFC 3927: such a
// host is on the link by definition), or a datagram that arrived with the IP TTL of 255
// that mDNS senders set and no router forwards unchanged (a host of another subnet on
// the same wire). A unicast reply goes straight over the interface and never through a
// router, so a forged far source gets nothing.
class MdnsManager : public ReferenceCountedObject, public IPacketReceiver {
 public:
  static constexpr const char* kGroupAddress = "224.0.0.251";
  static constexpr int32_t kPort = 5353;
  static constexpr size_t kMaxAnnouncementLength = 2048;
  static constexpr size_t kMaxAnswerLength = 1024;
  static constexpr size_t kMaxNameLength = 254;
  // TTL of records sent without one: multicast and unicast answers.
  static constexpr uint32_t kMulticastDefaultTtl = 60;
  static constexpr uint32_t kUnicastTtl = 10;

  MdnsManager();
  ~MdnsManager() override;

  // ---- Set by the router before start ------------------------------------------------
  void setHostName(const std::string& name) { hostName_ = name; }
  void setServiceName(const std::string& name) { serviceName_ = name; }
  void setInterfaceName(const std::string& name) { interfaceName_ = name; }
  void setPort(uint16_t port) { port_ = port; }
  void setTtl(uint32_t ttl) { ttl_ = ttl; }
  void addTxtItem(const std::string& key, const std::string& value) { txtItems_.push_back({key, value}); }
  void setPacketAllocator(IPooledPacket::IAllocator* allocator) { allocator_ = allocator; }
  void setEventBase(event_base* base) { eventBase_ = base; }
  // Steady milliseconds; tests give a clock of their own. Default Utils::steadyNowMs.
  void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  // True when running afterwards. False, with an error line and nothing left open, when
  // the announcement does not fit its limit or the endpoint does not start.
  bool start();
  // True; the endpoint is stopped and deleted.
  bool stop();
  // Sends the announcement when (ttl - ttl/4) seconds have passed since the last one
  // (at once after start).
  void announce();

  bool isStarted() const { return started_.load(); }
  // Built by start (tests).
  const std::vector<uint8_t>& announcement() const { return announcement_; }
  const std::string& instanceName() const { return instanceName_; }
  const std::string& hostFqdn() const { return hostFqdn_; }
  // Builds the names, records and announcement from the values set; false (logged) when
  // the announcement does not fit its limit. start calls it; tests call it to build
  // answers without a socket.
  bool buildRecords();
  // The one reply to the questions of one message (tests, fuzzing): each distinct
  // question answered once, every record at most once; the message bytes, empty when
  // nothing is answered. Nothing is left out for having been multicast recently.
  std::vector<uint8_t> buildAnswer(const std::vector<Dns::Question>& questions, bool unicast) const;
  std::vector<uint8_t> buildAnswer(const Dns::Question& question, bool unicast) const {
    return buildAnswer(std::vector<Dns::Question>{question}, unicast);
  }

  // ---- IPacketReceiver (i/o thread) -----------------------------------------------------
  bool onPacketReceiverConnected(uint64_t context) override;
  bool onPacketReceiverConnectFailed(uint64_t context) override;
  bool onPacketReceiverDisconnected(uint64_t context) override;
  void onPacketReceived(uint64_t context, RefPtr<ReferencedBuffer> buffer) override;
  RefPtr<ReferencedBuffer> allocateInboundBuffer(uint64_t context, const uint8_t* data, size_t length) override;

 private:
  // The records the responder answers with, by their place in records_.
  enum Slot : size_t { kMetaPtr, kPtr, kSrv, kA, kTxt, kSlotCount };
  // What one message is answered with: its answered questions (repeated in a unicast
  // reply), the answer and additional records, each record once.
  struct Reply {
    bool unicast = false;
    uint16_t id = 0;
    std::vector<const Dns::Question*> questions;
    std::vector<Slot> answers;
    std::vector<Slot> additionals;
  };
  // A record multicast this recently is not multicast again (cache holders still have it).
  static constexpr int64_t kMulticastRepeatMs = 1000;
  // The TTL (hop limit) of a datagram that no router has forwarded.
  static constexpr int kOnLinkHopLimit = 255;

  // The distinct questions among `questions`, with their debug lines; the pointers point
  // into `questions`.
  std::vector<const Dns::Question*> distinctQuestions(const std::vector<Dns::Question>& questions) const;
  // The answer to one question and its additional records; false when there is none.
  bool answerFor(const Dns::Question& question, Slot& answer, std::vector<Slot>& additionals) const;
  // The reply goes straight to the asker when one of the answered questions asks so.
  bool asksForUnicast(const std::vector<const Dns::Question*>& questions) const;
  Reply selectReply(const std::vector<const Dns::Question*>& questions, bool unicast) const;
  void logAnswer(Slot answer, bool unicast) const;
  std::vector<uint8_t> writeReply(const Reply& reply) const;
  // `hopLimit`: the TTL the datagram arrived with, -1 when unknown.
  void handleMessage(const uint8_t* data, size_t length, const sockaddr_storage& from, int hopLimit);
  // The querier is on the interface's link (see the class comment): only such are answered.
  bool isOnLink(const sockaddr_storage& from, int hopLimit);
  int64_t now() const;

  // ---- Set before start, constant while started ------------------------------------------
  std::string hostName_;
  std::string serviceName_;
  std::string interfaceName_;
  uint16_t port_ = 0;
  uint32_t ttl_ = 60;
  std::vector<Dns::TxtItem> txtItems_;
  IPooledPacket::IAllocator* allocator_ = nullptr;
  event_base* eventBase_ = nullptr;
  std::function<int64_t()> clock_;

  // ---- Built by start, read by the i/o thread while started --------------------------------
  std::string serviceFqdn_;
  std::string instanceName_;
  std::string hostFqdn_;
  std::string ipv4Text_;
  std::array<Dns::Record, kSlotCount> records_;
  std::vector<uint8_t> announcement_;

  // ---- Reset by start, then the i/o thread's alone -------------------------------------------
  // When each record was last multicast in an answer (steady ms); kNever before that.
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  std::array<int64_t, kSlotCount> lastMulticastMs_{};
  // The interface's addresses (by its system name), for the on-link check of sources.
  NicAddressCache links_;
  // The interface's index: unicast replies leave by it.
  uint32_t linkIndex_ = 0;

  // ---- Start, stop and announce (router's start/stop thread and "ztMainQ") -----------------
  // Guards announced_, lastAnnounceMs_ and the endpoint pointer against a stop that
  // runs while housekeeping announces. The i/o thread does not take it: the endpoint
  // is deleted only after its stop has waited for the receive callback.
  std::mutex announceMutex_;
  // Read by the i/o thread too: set once the endpoint runs, cleared before it stops.
  std::atomic<bool> started_{false};
  bool announced_ = false;
  int64_t lastAnnounceMs_ = 0;
  std::unique_ptr<UdpSocketConnection> endpoint_;

  // Any thread (the pool locks itself).
  BufferPool bufferPool_;
};
