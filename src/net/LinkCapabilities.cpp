/*
 * Keeps what the far end of a link announced and what the link decided about it: capability names,
 * flags and crypto types from a JSON list, group restrictions from a JSON object, the stream
 * fan-out mode, plus helpers that disguise stream ids and match the far end's certificate.
 * negotiateCapabilities and readGroupRestrictions build their results in locals and store them in
 * one step under mutex_, and the getters return copies taken under it. flags_ is atomic, but its
 * writers still take mutex_ so it changes together with the sets. fanOutMode_ is an atomic byte
 * changed without the mutex. The privacy and matcher functions read only the CertificateDescriptor
 * and search function they are given.
 */
#include "net/LinkCapabilities.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "net/ProtocolMessages.h"
#include "net/WireMessage.h"
#include "shared/Crypto/CertificateFacts.h"
#include "shared/Crypto/Digester.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

using ConfigurationObjects::CertificateDescriptor;
using ConfigurationObjects::CertificateSubjectElement;

namespace {

constexpr const char* kTag = "Connection";

// Fed between the stream id and the selector. Used as text, not as the bytes it
// spells, so a router that disguises ids the same way must feed these 32 characters.
constexpr char kStreamIdSalt[] = "A7C2E19F04B85D36E1F0927C4B3DA58E";
// sizeof counts the terminating NUL, so subtracting one feeds exactly the 32 characters to the
// digest.
constexpr size_t kStreamIdSaltLength = sizeof(kStreamIdSalt) - 1;

// Which part of the far end's certificate a privacy type feeds: one text of the
// descriptor, or the value of one element of its subject or issuer.
struct PrivacySelector {
  // In each row exactly one of text and elements is set; elementKey is used only with elements.
  int32_t type;
  std::string CertificateDescriptor::*text;
  std::vector<CertificateSubjectElement> CertificateDescriptor::*elements;
  const char* elementKey;
};

// Searched linearly by streamIdPrivacySelector; type 12, for example, selects the CN value among
// the subject elements, and any type outside 1 to 18 is not found.
constexpr PrivacySelector kPrivacySelectors[] = {
    {1, &CertificateDescriptor::certificatePem, nullptr, nullptr},
    {2, &CertificateDescriptor::publicKeyPem, nullptr, nullptr},
    {3, &CertificateDescriptor::subject, nullptr, nullptr},
    {4, &CertificateDescriptor::issuer, nullptr, nullptr},
    {5, &CertificateDescriptor::fingerprint, nullptr, nullptr},
    {6, &CertificateDescriptor::serial, nullptr, nullptr},
    {7, nullptr, &CertificateDescriptor::subjectElements, "C"},
    {8, nullptr, &CertificateDescriptor::subjectElements, "ST"},
    {9, nullptr, &CertificateDescriptor::subjectElements, "L"},
    {10, nullptr, &CertificateDescriptor::subjectElements, "O"},
    {11, nullptr, &CertificateDescriptor::subjectElements, "OU"},
    {12, nullptr, &CertificateDescriptor::subjectElements, "CN"},
    {13, nullptr, &CertificateDescriptor::issuerElements, "C"},
    {14, nullptr, &CertificateDescriptor::issuerElements, "ST"},
    {15, nullptr, &CertificateDescriptor::issuerElements, "L"},
    {16, nullptr, &CertificateDescriptor::issuerElements, "O"},
    {17, nullptr, &CertificateDescriptor::issuerElements, "OU"},
    {18, nullptr, &CertificateDescriptor::issuerElements, "CN"},
};

bool searchIn(const std::string& text, const std::string& pattern, const LinkCapabilities::ContentSearch& search) {
  // An empty search function makes every matcher answer false instead of being called.
  return search ? search(text, pattern) : false;
}

}  // namespace

// ---- Capabilities ----

void LinkCapabilities::negotiateCapabilities(const nlohmann::json& capabilities, int32_t configuredCryptoType) {
  using ProtocolUtils::Capability;
  // What each known name sets, and the debug text that says so.
  struct Effect {
    Capability capability;
    uint32_t flag;
    const char* text;
  };
  // The four shared-key rows set no flag and only log; their crypto types reach cryptoTypes
  // through info->cryptoType instead.
  static constexpr Effect kEffects[] = {
      {Capability::udpStreaming, kUdpStreaming, "- far-end supports UDP streaming"},
      {Capability::peerRt, kPeerRt, "far-end supports peer roundtrip requests"},
      {Capability::api, kApi, "far-end supports api messages"},
      {Capability::interDomainRouting1, kInterDomainRouting, "far-end supports inter-domain routing v1"},
      {Capability::tokenBlocking, kTokenBlocking, "far-end supports token blocking"},
      {Capability::sharedKeyChaCha20IdxIv, 0, "far-end supports etSharedKeyChaCha20IdxIv"},
      {Capability::sharedKeyChaCha20FullIv, 0, "far-end supports etSharedKeyChaCha20FullIv"},
      {Capability::sharedKeyAes256IdxIv, 0, "far-end supports etSharedKeyAes256IdxIv"},
      {Capability::sharedKeyAes256FullIv, 0, "far-end supports etSharedKeyAes256FullIv"},
      {Capability::noMessageSigning, kNoMessageSigning, "far-end supports no message signing"},
  };

  // Starting empty means a capabilities value that is not an array (null or an object) is stored
  // as no capabilities at all rather than refused.
  uint32_t flags = 0;
  std::set<int32_t> cryptoTypes;
  std::set<std::string> names;
  if (capabilities.is_array()) {
    for (const nlohmann::json& element : capabilities) {
      if (!element.is_string()) {
        // Clears the stored state before throwing, so a failed negotiation leaves the link with no
        // capabilities instead of the previous ones.
        resetCapabilities();
        throw std::invalid_argument(std::string("capabilities element is not a text but ") + element.type_name());
      }
      const std::string& name = element.get_ref<const std::string&>();
      // Every name is recorded, unknown ones included; duplicates collapse in the set.
      names.insert(name);
      const ProtocolUtils::CapabilityInfo* info = ProtocolUtils::findCapability(name);
      // An unknown name is logged and skipped, not an error, so newer far ends can announce more.
      if (info == nullptr) {
        ZT_LOG_W(kTag, "{%p} far-end supports unknown capability '%s'", owner_, Utils::clipForLog(name).c_str());
        continue;
      }
      // A cryptoType of 0 means the capability names no crypto type.
      if (info->cryptoType != 0) cryptoTypes.insert(info->cryptoType);
      // A known capability that matches no row contributes only its name and crypto type.
      for (const Effect& effect : kEffects) {
        if (effect.capability != info->capability) continue;
        flags |= effect.flag;
        ZT_LOG_D(kTag, "{%p} %s", owner_, effect.text);
      }
    }
  }
  // UDP streaming survives only if the far end listed the configured crypto type: announcing
  // udpStreaming with only a different crypto type clears the flag, while that crypto type is
  // still stored in cryptoTypes_.
  if ((flags & kUdpStreaming) != 0 && cryptoTypes.count(configuredCryptoType) == 0) {
    ZT_LOG_I(kTag,
             "{%p} far-end supports UDP streaming but has no matching crypto - ignoring UDP streaming capability",
             owner_);
    flags &= ~static_cast<uint32_t>(kUdpStreaming);
  }

  // The three results replace the old ones together.
  std::lock_guard<std::mutex> lock(mutex_);
  cryptoTypes_ = std::move(cryptoTypes);
  names_ = std::move(names);
  flags_.store(flags, std::memory_order_release);
}

void LinkCapabilities::resetCapabilities() {
  std::lock_guard<std::mutex> lock(mutex_);
  cryptoTypes_.clear();
  names_.clear();
  flags_.store(0, std::memory_order_release);
}

// Clears only the udpStreaming, peerRt and api bits; the other flags, the names and the crypto
// types stay.
void LinkCapabilities::clearClientHelloFlags() {
  std::lock_guard<std::mutex> lock(mutex_);
  flags_.fetch_and(~static_cast<uint32_t>(kUdpStreaming | kPeerRt | kApi), std::memory_order_acq_rel);
}

// Also empties the crypto types, so supportsCryptoType answers false for every type afterwards.
void LinkCapabilities::resetUdpStreaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  cryptoTypes_.clear();
  flags_.fetch_and(~static_cast<uint32_t>(kUdpStreaming), std::memory_order_acq_rel);
}

// Returns a copy so the caller can use it without holding the lock.
std::set<std::string> LinkCapabilities::getCapabilities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}

std::set<int32_t> LinkCapabilities::getCryptoTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cryptoTypes_;
}

bool LinkCapabilities::supportsCryptoType(int32_t cryptoType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cryptoTypes_.count(cryptoType) != 0;
}

// ---- Group restrictions ----

bool LinkCapabilities::readGroupRestrictions(const nlohmann::json& groupRestrictions) {
  // Unreadable input falls back to these values: no restriction and no groups.
  int32_t type = kGroupRestrictionNone;
  std::set<std::string> groups;
  bool readable = groupRestrictions.is_object();
  if (readable) {
    auto typeIt = groupRestrictions.find("type");
    // The type must be present, a JSON number, and accepted by jsonToInt32.
    readable = typeIt != groupRestrictions.end() && typeIt->is_number() && ProtocolUtils::jsonToInt32(*typeIt, type);
  }
  if (readable) {
    auto elementsIt = groupRestrictions.find("elements");
    readable = elementsIt != groupRestrictions.end() && elementsIt->is_array();
    if (readable) {
      for (const nlohmann::json& element : *elementsIt) {
        // One element that is not text makes the whole object unreadable.
        if (!element.is_string()) {
          readable = false;
          break;
        }
        groups.insert(element.get<std::string>());
      }
    }
  }

  // Even when unreadable, the stored restriction is overwritten with none below, so earlier
  // restrictions are dropped and false is returned.
  if (!readable) {
    type = kGroupRestrictionNone;
    groups.clear();
    ZT_LOG_E(kTag, "{%p} groupRestrictions.elements cannot be converted to a set", owner_);
  } else if (type == kGroupRestrictionAllowListed && groups.empty()) {
    ZT_LOG_W(kTag, "{%p} far-end passed on a whitelisted group restriction with no elements - no groups will be allowed",
             owner_);
  } else if (type == kGroupRestrictionNone && !groups.empty()) {
    // Elements without a restriction type are discarded so none means an empty set.
    groups.clear();
    ZT_LOG_W(kTag, "{%p} far-end passed on group restrictions with no type - ignoring", owner_);
  }

  std::lock_guard<std::mutex> lock(mutex_);
  groupRestrictionType_ = type;
  groups_ = std::move(groups);
  return readable;
}

void LinkCapabilities::clearGroupRestrictions() {
  std::lock_guard<std::mutex> lock(mutex_);
  groupRestrictionType_ = kGroupRestrictionNone;
  groups_.clear();
}

bool LinkCapabilities::isGroupAllowed(const char* groupId) const {
  // A null or empty group id is refused even when there is no restriction.
  if (groupId == nullptr || *groupId == '\0') return false;
  std::lock_guard<std::mutex> lock(mutex_);
  switch (groupRestrictionType_) {
    case kGroupRestrictionAllowListed:
      return groups_.count(groupId) != 0;
    case kGroupRestrictionDenyListed:
      return groups_.count(groupId) == 0;
    // Any other type, including a number the far end made up, allows every group.
    default:
      return true;
  }
}

int32_t LinkCapabilities::groupRestrictionType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return groupRestrictionType_;
}

std::set<std::string> LinkCapabilities::restrictedGroups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return groups_;
}

// ---- Fan-out mode ----

const char* LinkCapabilities::streamFanOutModeText(bool useUdp) {
  return useUdp ? "UDP (SKU)" : "TCP (multiplexed forwardStreamMessage)";
}

void LinkCapabilities::setStreamFanOutMode(bool useUdp, uint64_t connectionId) {
  // The chosen bit marks that a mode was ever set; the UDP bit picks the mode, so UDP gives
  // kFanOutChosen plus kFanOutUdp and TCP gives kFanOutChosen alone.
  const uint8_t wanted = kFanOutChosen | (useUdp ? kFanOutUdp : 0);
  // The fast path skips the exchange and logging when the mode is already in place.
  if (fanOutMode_.load(std::memory_order_relaxed) == wanted) return;
  // The exchange hands back the old value atomically, so of two racing callers with the same mode
  // only the first sees an unchosen value and logs.
  const uint8_t previous = fanOutMode_.exchange(wanted, std::memory_order_relaxed);
  const bool first = (previous & kFanOutChosen) == 0;
  // The two values differ only in the UDP bit, so the old mode's text is
  // streamFanOutModeText(!useUdp).
  const bool switched = !first && previous != wanted;
  const auto ci = static_cast<unsigned long long>(connectionId);
  if (first) {
    ZT_LOG_I(kTag, "{%p} stream fan-out for ci=%llu using %s", owner_, ci, streamFanOutModeText(useUdp));
  } else if (switched) {
    ZT_LOG_I(kTag, "{%p} stream fan-out for ci=%llu switched from %s to %s", owner_, ci,
             streamFanOutModeText(!useUdp), streamFanOutModeText(useUdp));
  }
}

void LinkCapabilities::clearStreamFanOutChoice() {
  // Keeps the UDP bit, so streamFanOutUsesUdp still reports the last mode, while the next
  // setStreamFanOutMode logs as a first choice.
  fanOutMode_.fetch_and(static_cast<uint8_t>(~kFanOutChosen), std::memory_order_relaxed);
}

bool LinkCapabilities::streamFanOutChosen() const {
  return (fanOutMode_.load(std::memory_order_relaxed) & kFanOutChosen) != 0;
}

bool LinkCapabilities::streamFanOutUsesUdp() const {
  return (fanOutMode_.load(std::memory_order_relaxed) & kFanOutUdp) != 0;
}

// ---- Stream-ID privacy ----

bool LinkCapabilities::streamIdPrivacySelector(int32_t privacyType, const CertificateDescriptor& farEnd,
                                               std::string& selector) {
  // The first row whose type matches supplies the selector.
  for (const PrivacySelector& row : kPrivacySelectors) {
    if (row.type != privacyType) continue;
    selector = row.text != nullptr ? farEnd.*row.text : Crypto::subjectElementValue(farEnd.*row.elements, row.elementKey);
    return true;
  }
  // An unknown type leaves an empty selector and returns false.
  selector.clear();
  return false;
}

bool LinkCapabilities::applyStreamIdPrivacy(int32_t privacyType, const CertificateDescriptor& farEnd,
                                            std::string& streamId) const {
  // Type 0 leaves the stream id as it is.
  if (privacyType == 0) return true;
  std::string selector;
  if (!streamIdPrivacySelector(privacyType, farEnd, selector)) {
    ZT_LOG_E(kTag, "{%p} Connection::applyStreamIdPrivacy - invalid stream transform privacyType", owner_);
  }
  Crypto::Digester digester;
  // The digest input is the stream id, then the salt, then the selector; any change of order or
  // content changes every disguised id, which routers sharing ids must compute alike.
  const bool digested = digester.init() && digester.update(streamId.data(), streamId.size()) &&
                        digester.update(kStreamIdSalt, kStreamIdSaltLength) &&
                        digester.update(selector.data(), selector.size()) && digester.finalize();
  if (!digested) {
    ZT_LOG_E(kTag, "{%p} Connection::applyStreamIdPrivacy - cannot compute the stream id digest", owner_);
    // On failure the stream id is left unchanged.
    return false;
  }
  // The stream id is replaced by the digest as hex text.
  streamId = digester.hexDigest();
  return true;
}

// ---- Far-end identity matchers ----

bool LinkCapabilities::farEndSubjectMatches(const CertificateDescriptor& farEnd, const std::string& pattern,
                                            const ContentSearch& search) {
  return searchIn(farEnd.subject, pattern, search);
}

bool LinkCapabilities::farEndIssuerMatches(const CertificateDescriptor& farEnd, const std::string& pattern,
                                           const ContentSearch& search) {
  return searchIn(farEnd.issuer, pattern, search);
}

bool LinkCapabilities::farEndSerialMatches(const CertificateDescriptor& farEnd, const std::string& pattern,
                                           const ContentSearch& search) {
  return searchIn(farEnd.serial, pattern, search);
}

bool LinkCapabilities::farEndFingerprintMatches(const CertificateDescriptor& farEnd, const std::string& pattern,
                                                const ContentSearch& search) {
  return searchIn(farEnd.fingerprint, pattern, search);
}

bool LinkCapabilities::farEndEnterpriseOidMatches(const CertificateDescriptor& farEnd, const std::string& pattern,
                                                  const ContentSearch& search) {
  for (const CertificateSubjectElement& element : farEnd.subjectElements) {
    // Only the first subject element with the enterprise OID key is searched; without one the
    // answer is false.
    if (element.key == kEnterpriseOid) return searchIn(element.value, pattern, search);
  }
  return false;
}
