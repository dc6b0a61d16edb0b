#include "discovery/MdnsManager.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "shared/ILogger.h"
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
  instanceName_ = fitName(hostName_ + "." + serviceFqdn_, "instance name");
  hostFqdn_ = fitName(hostName_ + ".local.", "host name");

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

  ptrRecord_ = Dns::Record{};
  ptrRecord_.name = serviceFqdn_;
  ptrRecord_.type = Dns::kTypePtr;
  ptrRecord_.target = instanceName_;
  ptrRecord_.ttl = ttl_;
  srvRecord_ = Dns::Record{};
  srvRecord_.name = instanceName_;
  srvRecord_.type = Dns::kTypeSrv;
  srvRecord_.port = port_;
  srvRecord_.target = hostFqdn_;
  srvRecord_.ttl = ttl_;
  aRecord_ = Dns::Record{};
  aRecord_.name = hostFqdn_;
  aRecord_.type = Dns::kTypeA;
  std::memcpy(aRecord_.ipv4.data(), &v4, sizeof(v4));
  aRecord_.ttl = ttl_;
  txtRecord_ = Dns::Record{};
  txtRecord_.name = instanceName_;
  txtRecord_.type = Dns::kTypeTxt;
  txtRecord_.txt = std::move(items);
  txtRecord_.ttl = ttl_;

  Dns::DnsWriter writer(kMaxAnnouncementLength);
  writer.writeHeader(0, kResponseFlags, 0, 1, 0, 3);
  writer.writeRecord(ptrRecord_, kCacheFlushIn, ttl_);
  writer.writeRecord(srvRecord_, kCacheFlushIn, ttl_);
  writer.writeRecord(aRecord_, kCacheFlushIn, ttl_);
  writer.writeRecord(txtRecord_, kCacheFlushIn, ttl_);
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

std::vector<uint8_t> MdnsManager::buildAnswer(const Dns::Question& question, bool unicast) const {
  const bool any = question.type == Dns::kTypeAny;
  const Dns::Record* answer = nullptr;
  Dns::Record metaPtr;
  std::vector<const Dns::Record*> additionals;
  const char* mode = unicast ? "unicast" : "multicast";
  if (question.name == Dns::kServicesMetaName && (question.type == Dns::kTypePtr || any)) {
    metaPtr.name = Dns::kServicesMetaName;
    metaPtr.type = Dns::kTypePtr;
    metaPtr.target = serviceFqdn_;
    answer = &metaPtr;
    ZT_LOG_D(kTag, "  --> answer %.*s (%s)", static_cast<int>(serviceFqdn_.size()), serviceFqdn_.c_str(), mode);
  } else if (question.name == serviceFqdn_ && (question.type == Dns::kTypePtr || any)) {
    answer = &ptrRecord_;
    additionals = {&srvRecord_, &aRecord_, &txtRecord_};
    ZT_LOG_D(kTag, "  --> answer %.*s (%s)", static_cast<int>(instanceName_.size()), instanceName_.c_str(), mode);
  } else if (question.name == instanceName_ && (question.type == Dns::kTypeSrv || any)) {
    answer = &srvRecord_;
    additionals = {&aRecord_, &txtRecord_};
    ZT_LOG_D(kTag, "  --> answer %.*s port %d (%s)", static_cast<int>(hostFqdn_.size()), hostFqdn_.c_str(),
             static_cast<int>(port_), mode);
  } else if (question.name == hostFqdn_ && (question.type == Dns::kTypeA || any)) {
    answer = &aRecord_;
    additionals = {&txtRecord_};
    ZT_LOG_D(kTag, "  --> answer %.*s IPv4 %.*s (%s)", static_cast<int>(hostFqdn_.size()), hostFqdn_.c_str(),
             static_cast<int>(ipv4Text_.size()), ipv4Text_.c_str(), mode);
  }
  // No IPv6 address is announced, so an AAAA question has no answer.
  if (answer == nullptr) return {};

  Dns::DnsWriter writer(kMaxAnswerLength);
  const auto additionalCount = static_cast<uint16_t>(additionals.size());
  const uint32_t ttl = unicast ? kUnicastTtl : kMulticastDefaultTtl;
  if (unicast) {
    writer.writeHeader(question.id, kResponseFlags, 1, 1, 0, additionalCount);
    writer.writeQuestion(question.name, question.type, kCacheFlushIn);
  } else {
    writer.writeHeader(0, kResponseFlags, 0, 1, 0, additionalCount);
  }
  writer.writeRecord(*answer, Dns::kClassIn, ttl);
  for (const Dns::Record* record : additionals) writer.writeRecord(*record, Dns::kClassIn, ttl);
  if (!writer.ok()) return {};
  return writer.bytes();
}

void MdnsManager::handleQuery(const Dns::Question& question, const sockaddr_storage& from) {
  const char* type = typeName(question.type);
  if (type == nullptr) return;
  ZT_LOG_D(kTag, "query %s %.*s", type, static_cast<int>(question.name.size()), question.name.c_str());
  const bool unicast = (question.questionClass & Dns::kClassTopBit) != 0;
  const std::vector<uint8_t> answer = buildAnswer(question, unicast);
  if (answer.empty() || !endpoint_) return;
  if (unicast) {
    const socklen_t length = Utils::socketAddressLength(from.ss_family);
    if (length == 0) return;
    (void)sendto(endpoint_->getTxSocket(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&from), length);
    return;
  }
  PooledPacketPtr packet = allocator_ != nullptr ? allocator_->allocatePacket(IPooledPacket::kKindBlob) : nullptr;
  if (!packet) {
    ZT_LOG_E(kTag, "could not allocate a packet for mdns sendto");
    return;
  }
  packet->assign(answer.data(), answer.size());
  endpoint_->send(std::move(packet));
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
  sockaddr_storage from{};
  const auto& auxiliary = buffer->auxiliary();
  std::memcpy(&from, auxiliary.data(), std::min(auxiliary.length(), sizeof(from)));
  for (const Dns::Question& question : Dns::readQuestions(buffer->data(), buffer->length())) {
    handleQuery(question, from);
  }
}

RefPtr<ReferencedBuffer> MdnsManager::allocateInboundBuffer(uint64_t, const uint8_t* data, size_t length) {
  return bufferPool_.acquire(data, length);
}
