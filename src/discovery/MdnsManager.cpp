#include "discovery/MdnsManager.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"
#include "shared/UtilsProcess.h"

namespace {

constexpr const char* kTag = "MdnsManager";
constexpr uint16_t kResponseFlags = 0x8400;  // response, authoritative
constexpr uint16_t kCacheFlushIn = Dns::kClassTopBit | Dns::kClassIn;

struct TypeName {
  uint16_t type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {Dns::kTypePtr, "PTR"}, {Dns::kTypeSrv, "SRV"}, {Dns::kTypeA, "A"},
    {Dns::kTypeAaaa, "AAAA"}, {Dns::kTypeTxt, "TXT"}, {Dns::kTypeAny, "ANY"},
};

const char* typeName(uint16_t type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return nullptr;
}

// The name as "label.label." with every label at most 63 bytes (a longer one is cut,
// with a warning: its length byte could not say more) and at most 254 characters.
std::string fitName(const std::string& name, const char* what) {
  std::string fitted;
  for (std::string label : Dns::splitLabels(name)) {
    if (label.size() > Dns::kMaxLabelLength) {
      ZT_LOG_W(kTag, "a label of the %s '%s' is longer than %zu bytes - cut", what, name.c_str(),
               Dns::kMaxLabelLength);
      label.resize(Dns::kMaxLabelLength);
    }
    fitted += label + ".";
  }
  if (fitted.size() > MdnsManager::kMaxNameLength) {
    ZT_LOG_W(kTag, "the %s '%s' is longer than %zu characters - cut", what, name.c_str(), MdnsManager::kMaxNameLength);
    fitted.resize(MdnsManager::kMaxNameLength);
  }
  return fitted;
}

}  // namespace

MdnsManager::MdnsManager() = default;

MdnsManager::~MdnsManager() { stop(); }

int64_t MdnsManager::now() const { return clock_ ? clock_() : Utils::steadyNowMs(); }

bool MdnsManager::buildRecords() {
  serviceFqdn_ = fitName(serviceName_, "service name");
  // On the local link the host is known by its first label: "box.example.com" is
  // "box.local.", its instance "box.<service>".
  const std::vector<std::string> hostLabels = Dns::splitLabels(hostName_);
  const std::string hostLabel = hostLabels.empty() ? std::string() : hostLabels.front();
  instanceName_ = fitName(hostLabel + "." + serviceFqdn_, "instance name");
  hostFqdn_ = fitName(hostLabel + ".local.", "host name");

  std::vector<Dns::TxtItem> items;
  for (Dns::TxtItem item : txtItems_) {
    const size_t length = item.key.size() + 1 + item.value.size();
    if (length > Dns::kMaxCharacterStringLength) {
      ZT_LOG_W(kTag, "txt item '%s' is %zu bytes, longer than %zu - cut", item.key.c_str(), length,
               Dns::kMaxCharacterStringLength);
      const std::string text = (item.key + "=" + item.value).substr(0, Dns::kMaxCharacterStringLength);
      const size_t equals = text.find('=');
      item.key = text.substr(0, equals);
      item.value = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    items.push_back(std::move(item));
  }

  std::string address;
  if (!Utils::getFirstIpForNicByName(interfaceName_.c_str(), AF_INET, address)) address = "0.0.0.0";
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) != 1) v4.s_addr = 0;
  ipv4Text_ = address + ":" + std::to_string(port_);

  records_ = {};
  // The meta query's answer has no TTL of its own: it takes the message's.
  Dns::Record& metaPtr = records_[kMetaPtr];
  metaPtr.name = Dns::kServicesMetaName;
  metaPtr.type = Dns::kTypePtr;
  metaPtr.target = serviceFqdn_;
  Dns::Record& ptr = records_[kPtr];
  ptr.name = serviceFqdn_;
  ptr.type = Dns::kTypePtr;
  ptr.target = instanceName_;
  ptr.ttl = ttl_;
  Dns::Record& srv = records_[kSrv];
  srv.name = instanceName_;
  srv.type = Dns::kTypeSrv;
  srv.port = port_;
  srv.target = hostFqdn_;
  srv.ttl = ttl_;
  Dns::Record& a = records_[kA];
  a.name = hostFqdn_;
  a.type = Dns::kTypeA;
  std::memcpy(a.ipv4.data(), &v4, sizeof(v4));
  a.ttl = ttl_;
  Dns::Record& txt = records_[kTxt];
  txt.name = instanceName_;
  txt.type = Dns::kTypeTxt;
  txt.txt = std::move(items);
  txt.ttl = ttl_;

  Dns::DnsWriter writer(kMaxAnnouncementLength);
  writer.writeHeader(0, kResponseFlags, 0, 1, 0, 3);
  for (const Slot slot : {kPtr, kSrv, kA, kTxt}) writer.writeRecord(records_[slot], kCacheFlushIn, ttl_);
  if (!writer.ok()) {
    ZT_LOG_E(kTag, "the mdns announcement of '%s' does not fit in %zu bytes - mdns is not started",
             instanceName_.c_str(), kMaxAnnouncementLength);
    announcement_.clear();
    return false;
  }
  announcement_ = writer.bytes();
  return true;
}

bool MdnsManager::start() {
  if (started_) return true;
  if (!buildRecords()) return false;
  endpoint_ = std::make_unique<UdpSocketConnection>("MDNS", false, this, 0);
  endpoint_->setInterfaceName(interfaceName_);
  endpoint_->setRxAddress(kGroupAddress);
  endpoint_->setRxPort(kPort);
  endpoint_->setTxAddress(kGroupAddress);
  endpoint_->setTxPort(kPort);
  endpoint_->setSendFromRxPort(true);
  endpoint_->setEventBase(eventBase_);
  endpoint_->setReportHopLimit(true);
  // Before the endpoint runs: from then on only its i/o thread touches these. The
  // configured name may be the interface's alias; the checks on the i/o thread read no
  // alias file and go by its system name.
  lastMulticastMs_.fill(kNever);
  Utils::NicDescriptor nic;
  const bool found = Utils::findNicByName(interfaceName_.c_str(), AF_INET, nic);
  links_.setInterfaces({found ? nic.name : interfaceName_});
  linkIndex_ = found ? nic.index : 0;
  if (!endpoint_->start()) {
    ZT_LOG_E(kTag, "failed to start the mdns udp socket connection on interface '%s'", interfaceName_.c_str());
    endpoint_->stop();
    endpoint_.reset();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(announceMutex_);
    lastAnnounceMs_ = 0;
    announced_ = false;
  }
  started_ = true;
  return true;
}

bool MdnsManager::stop() {
  started_ = false;
  // Waits for a receive callback that runs; none runs afterwards.
  if (endpoint_) endpoint_->stop();
  std::lock_guard<std::mutex> lock(announceMutex_);
  endpoint_.reset();
  return true;
}

void MdnsManager::announce() {
  std::lock_guard<std::mutex> lock(announceMutex_);
  if (!started_ || !endpoint_) return;
  const int64_t nowMs = now();
  // 64 bits: a large ttl times 1000 does not fit 32.
  const int64_t intervalMs = (static_cast<int64_t>(ttl_) - static_cast<int64_t>(ttl_ / 4)) * 1000;
  if (announced_ && nowMs - lastAnnounceMs_ < intervalMs) return;
  PooledPacketPtr packet = allocator_ != nullptr ? allocator_->allocatePacket(IPooledPacket::kKindBlob) : nullptr;
  if (!packet) {
    ZT_LOG_E(kTag, "could not allocate a packet for mdns announcement");
    return;
  }
  packet->assign(announcement_.data(), announcement_.size());
  lastAnnounceMs_ = nowMs;
  announced_ = true;
  endpoint_->send(std::move(packet));
  ZT_LOG_D(kTag, "sending mdns announcement");
}

bool MdnsManager::answerFor(const Dns::Question& question, Slot& answer, std::vector<Slot>& additionals) const {
  const bool any = question.type == Dns::kTypeAny;
  if (question.name == Dns::kServicesMetaName && (question.type == Dns::kTypePtr || any)) {
    answer = kMetaPtr;
    additionals = {};
  } else if (question.name == serviceFqdn_ && (question.type == Dns::kTypePtr || any)) {
    answer = kPtr;
    additionals = {kSrv, kA, kTxt};
  } else if (question.name == instanceName_ && (question.type == Dns::kTypeSrv || any)) {
    answer = kSrv;
    additionals = {kA, kTxt};
  } else if (question.name == hostFqdn_ && (question.type == Dns::kTypeA || any)) {
    answer = kA;
    additionals = {kTxt};
  } else {
    // No IPv6 address is announced, so an AAAA question has no answer.
    return false;
  }
  return true;
}

void MdnsManager::logAnswer(Slot answer, bool unicast) const {
  const char* mode = unicast ? "unicast" : "multicast";
  switch (answer) {
    case kMetaPtr:
      ZT_LOG_D(kTag, "  --> answer %.*s (%s)", static_cast<int>(serviceFqdn_.size()), serviceFqdn_.c_str(), mode);
      break;
    case kPtr:
      ZT_LOG_D(kTag, "  --> answer %.*s (%s)", static_cast<int>(instanceName_.size()), instanceName_.c_str(), mode);
      break;
    case kSrv:
      ZT_LOG_D(kTag, "  --> answer %.*s port %d (%s)", static_cast<int>(hostFqdn_.size()), hostFqdn_.c_str(),
               static_cast<int>(port_), mode);
      break;
    case kA:
      ZT_LOG_D(kTag, "  --> answer %.*s IPv4 %.*s (%s)", static_cast<int>(hostFqdn_.size()), hostFqdn_.c_str(),
               static_cast<int>(ipv4Text_.size()), ipv4Text_.c_str(), mode);
      break;
    default:
      break;
  }
}

std::vector<const Dns::Question*> MdnsManager::distinctQuestions(const std::vector<Dns::Question>& questions) const {
  // A repeat costs the asker two bytes (a compression pointer) and must cost us nothing.
  std::set<std::pair<std::string_view, uint16_t>> seen;
  std::vector<const Dns::Question*> distinct;
  for (const Dns::Question& question : questions) {
    const char* type = typeName(question.type);
    if (type == nullptr || !seen.emplace(question.name, question.type).second) continue;
    ZT_LOG_D(kTag, "query %s %s", type, Utils::clipForLog(question.name).c_str());
    distinct.push_back(&question);
  }
  return distinct;
}

bool MdnsManager::asksForUnicast(const std::vector<const Dns::Question*>& questions) const {
  Slot answer = kMetaPtr;
  std::vector<Slot> additionals;
  return std::any_of(questions.begin(), questions.end(), [&](const Dns::Question* question) {
    return (question->questionClass & Dns::kClassTopBit) != 0 && answerFor(*question, answer, additionals);
  });
}

MdnsManager::Reply MdnsManager::selectReply(const std::vector<const Dns::Question*>& questions, bool unicast) const {
  Reply reply;
  reply.unicast = unicast;
  std::vector<Slot> additionals;
  for (const Dns::Question* question : questions) {
    Slot answer = kMetaPtr;
    std::vector<Slot> more;
    if (!answerFor(*question, answer, more)) continue;
    if (reply.questions.empty()) reply.id = question->id;
    reply.questions.push_back(question);
    if (std::find(reply.answers.begin(), reply.answers.end(), answer) != reply.answers.end()) continue;
    reply.answers.push_back(answer);
    logAnswer(answer, unicast);
    additionals.insert(additionals.end(), more.begin(), more.end());
  }
  // Each record once: an additional that is also an answer goes as the answer.
  for (const Slot slot : additionals) {
    const auto isListed = [slot](const std::vector<Slot>& list) {
      return std::find(list.begin(), list.end(), slot) != list.end();
    };
    if (!isListed(reply.answers) && !isListed(reply.additionals)) reply.additionals.push_back(slot);
  }
  return reply;
}

std::vector<uint8_t> MdnsManager::writeReply(const Reply& reply) const {
  if (reply.answers.empty()) return {};
  Dns::DnsWriter writer(kMaxAnswerLength);
  const auto answerCount = static_cast<uint16_t>(reply.answers.size());
  const auto additionalCount = static_cast<uint16_t>(reply.additionals.size());
  if (reply.unicast) {
    // The asker caches a unicast answer briefly: it was not heard by the rest of the
    // link, so it will not be refreshed or withdrawn there.
    writer.writeHeader(reply.id, kResponseFlags, static_cast<uint16_t>(reply.questions.size()), answerCount, 0,
                       additionalCount);
    for (const Dns::Question* question : reply.questions) {
      writer.writeQuestion(question->name, question->type, kCacheFlushIn);
    }
    for (const Slot slot : reply.answers) {
      Dns::Record answer = records_[slot];
      answer.ttl = kUnicastTtl;
      writer.writeRecord(answer, Dns::kClassIn, kUnicastTtl);
    }
    for (const Slot slot : reply.additionals) writer.writeRecord(records_[slot], Dns::kClassIn, kUnicastTtl);
  } else {
    writer.writeHeader(0, kResponseFlags, 0, answerCount, 0, additionalCount);
    for (const Slot slot : reply.answers) writer.writeRecord(records_[slot], Dns::kClassIn, kMulticastDefaultTtl);
    for (const Slot slot : reply.additionals) {
      writer.writeRecord(records_[slot], Dns::kClassIn, kMulticastDefaultTtl);
    }
  }
  if (!writer.ok()) return {};
  return writer.bytes();
}

std::vector<uint8_t> MdnsManager::buildAnswer(const std::vector<Dns::Question>& questions, bool unicast) const {
  return writeReply(selectReply(distinctQuestions(questions), unicast));
}

bool MdnsManager::isOnLink(const sockaddr_storage& from, int hopLimit) {
  // The TTL is one more way in, never the only one: many queriers leave the system's
  // multicast TTL of 1, and they are judged by their address alone.
  if (hopLimit == kOnLinkHopLimit) return true;
  if (from.ss_family == AF_INET) {
    const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr);
    if ((address >> 16) == 0xA9FE) return true;  // 169.254/16
  }
  return links_.isOnLink(reinterpret_cast<const sockaddr*>(&from), now());
}

void MdnsManager::handleMessage(const uint8_t* data, size_t length, const sockaddr_storage& from, int hopLimit) {
  // A response (QR bit) is no query, whatever its question section holds.
  if (length < Dns::kHeaderLength || (data[2] & 0x80) != 0) return;
  // Nothing goes to a source that is not on this link: that is either no mDNS querier
  // or a forged address that would make us reflect onto a third party.
  if (!isOnLink(from, hopLimit)) return;
  const std::vector<Dns::Question> questions = Dns::readQuestions(data, length);
  const std::vector<const Dns::Question*> distinct = distinctQuestions(questions);
  const bool unicast = asksForUnicast(distinct);
  Reply reply = selectReply(distinct, unicast);
  if (reply.answers.empty() || !endpoint_) return;

  if (unicast) {
    const std::vector<uint8_t> answer = writeReply(reply);
    if (answer.empty()) return;
    // Over the link the query came from, never to a gateway: a link-local querier (or
    // one of another subnet) has no route here, and a forged far source must not be
    // reached through one.
    (void)Utils::sendOnLink(endpoint_->getTxSocket(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&from), linkIndex_);
    return;
  }

  // The link's caches still hold what was multicast within the second.
  const int64_t nowMs = now();
  const auto recent = [&](Slot slot) {
    return lastMulticastMs_[slot] != kNever && nowMs - lastMulticastMs_[slot] < kMulticastRepeatMs;
  };
  std::erase_if(reply.answers, recent);
  std::erase_if(reply.additionals, recent);
  const std::vector<uint8_t> answer = writeReply(reply);
  if (answer.empty()) return;
  PooledPacketPtr packet = allocator_ != nullptr ? allocator_->allocatePacket(IPooledPacket::kKindBlob) : nullptr;
  if (!packet) {
    ZT_LOG_E(kTag, "could not allocate a packet for mdns sendto");
    return;
  }
  packet->assign(answer.data(), answer.size());
  endpoint_->send(std::move(packet));
  for (const Slot slot : reply.answers) lastMulticastMs_[slot] = nowMs;
  for (const Slot slot : reply.additionals) lastMulticastMs_[slot] = nowMs;
}

// ---- IPacketReceiver ---------------------------------------------------------------------

bool MdnsManager::onPacketReceiverConnected(uint64_t) {
  ZT_LOG_D(kTag, "onPacketReceiverConnected");
  return true;
}

bool MdnsManager::onPacketReceiverConnectFailed(uint64_t) {
  ZT_LOG_E(kTag, "onPacketReceiverConnectFailed");
  return true;
}

bool MdnsManager::onPacketReceiverDisconnected(uint64_t) {
  ZT_LOG_D(kTag, "onPacketReceiverDisconnected");
  return true;
}

void MdnsManager::onPacketReceived(uint64_t, RefPtr<ReferencedBuffer> buffer) {
  if (!buffer || !started_) return;
  // The endpoint's auxiliary data: the source address, then the TTL it arrived with.
  sockaddr_storage from{};
  int hopLimit = -1;
  const auto& auxiliary = buffer->auxiliary();
  std::memcpy(&from, auxiliary.data(), std::min(auxiliary.length(), sizeof(from)));
  if (auxiliary.length() >= sizeof(from) + sizeof(hopLimit)) {
    std::memcpy(&hopLimit, auxiliary.data() + sizeof(from), sizeof(hopLimit));
  }
  handleMessage(buffer->data(), buffer->length(), from, hopLimit);
}

RefPtr<ReferencedBuffer> MdnsManager::allocateInboundBuffer(uint64_t, const uint8_t* data, size_t length) {
  return bufferPool_.acquire(data, length);
}
