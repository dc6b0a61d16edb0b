#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "config/CertificateDescriptor.h"

// The per-link policy that a far end's messages set and the router consults: what
// the far end said it can do (its capabilities), which groups a far-end peer accepts
// (its group restrictions), how a client gets stream data (the fan-out mode), and the
// two helpers over the far end's certificate (stream-ID privacy and the identity
// matchers). A link owns one.
//
// Threads: the link's i/o thread writes the capabilities and restrictions while it
// handles a hello; router tasks on the main queue read them and set the fan-out mode.
// Every read answers a copy. A negotiation or a restriction read is built aside and
// published whole, so a reader sees the state of one hello, never a mix.
//
// Log lines start with "{%p} " and the owner given at construction (the link).
class LinkCapabilities {
 public:
  // The router's search of a text for a pattern (the matchers hand it their text).
  using ContentSearch = std::function<bool(const std::string& text, const std::string& pattern)>;

  // Group restriction types of a far-end peer.
  static constexpr int32_t kGroupRestrictionNone = 0;
  static constexpr int32_t kGroupRestrictionAllowListed = 1;
  static constexpr int32_t kGroupRestrictionDenyListed = 2;

  // The subject element whose value the enterprise matcher reads.
  static constexpr const char* kEnterpriseOid = "1.3.6.1.4.1.32473.1";

  // `owner` only prefixes log lines; it is not dereferenced.
  explicit LinkCapabilities(const void* owner) : owner_(owner) {}
  LinkCapabilities(const LinkCapabilities&) = delete;
  LinkCapabilities& operator=(const LinkCapabilities&) = delete;

  // ---- Capabilities (written on the i/o thread) ----

  // Replaces the whole capability state with what `capabilities` announces. A JSON
  // array of texts is read in order, each name matched without regard to case; any
  // other value (null for an absent key, an object, one text) only clears. UDP
  // streaming is kept only when the far end also lists `configuredCryptoType`, the
  // router's own stream crypto type. Throws std::invalid_argument for an element that
  // is not a text; the state is then cleared and the caller fails the message.
  void negotiateCapabilities(const nlohmann::json& capabilities, int32_t configuredCryptoType);
  // Clears the flags, the crypto types and the announced names.
  void resetCapabilities();
  // Clears the UDP streaming, round-trip and API flags (a client hello starts so).
  void clearClientHelloFlags();
  // Clears the UDP streaming flag and the agreed crypto types.
  void resetUdpStreaming();

  // ---- Capability reads (any thread) ----
  bool supportsUdpStreaming() const { return hasFlag(kUdpStreaming); }
  bool supportsPeerRt() const { return hasFlag(kPeerRt); }
  bool supportsApi() const { return hasFlag(kApi); }
  bool supportsInterDomainRouting() const { return hasFlag(kInterDomainRouting); }
  bool supportsTokenBlocking() const { return hasFlag(kTokenBlocking); }
  bool wantsNoMessageSigning() const { return hasFlag(kNoMessageSigning); }
  // The names of the last "capabilities" array exactly as received, duplicates
  // collapsed.
  std::set<std::string> getCapabilities() const;
  // The stream crypto types (StreamCryptoType values) the far end listed.
  std::set<int32_t> getCryptoTypes() const;
  bool supportsCryptoType(int32_t cryptoType) const;

  // ---- Group restrictions of a far-end peer ----

  // Reads the "groupRestrictions" value of a peer hello ("type": 0 none, 1 only the
  // listed groups, 2 all but the listed groups; "elements": group id texts) and
  // replaces the restrictions with it. A value that cannot be read (not an object, a
  // missing or non-numeric type, missing elements, an element that is not a text)
  // is logged and leaves no restrictions; answers false then.
  bool readGroupRestrictions(const nlohmann::json& groupRestrictions);
  // No restrictions.
  void clearGroupRestrictions();
  // False for a null or empty id; type 1: listed; type 2: not listed; otherwise true.
  // Ids compare exactly.
  bool isGroupAllowed(const char* groupId) const;
  bool isGroupAllowed(const std::string& groupId) const { return isGroupAllowed(groupId.c_str()); }
  int32_t groupRestrictionType() const;
  std::set<std::string> restrictedGroups() const;

  // ---- Fan-out mode (router tasks) ----

  // Records how the router sends stream data to this client and logs the choice or
  // a change of it; the same mode again does nothing. `connectionId` is for the log.
  void setStreamFanOutMode(bool useUdp, uint64_t connectionId);
  // Forgets the choice (a link that starts has none).
  void clearStreamFanOutChoice();
  bool streamFanOutChosen() const;
  bool streamFanOutUsesUdp() const;
  static const char* streamFanOutModeText(bool useUdp);

  // ---- Helpers over the far end's certificate (any thread) ----

  // Replaces `streamId` by the upper-case hexadecimal SHA-256 of the id, a fixed salt
  // and the part of `farEnd` that `privacyType` selects; type 0 leaves it unchanged.
  // An unknown type is logged and hashes the id and the salt only. False (logged)
  // when the digest cannot be computed: the id is then left as it was and must not
  // be registered.
  bool applyStreamIdPrivacy(int32_t privacyType, const ConfigurationObjects::CertificateDescriptor& farEnd,
                            std::string& streamId) const;
  // The selector text a privacy type feeds after the salt; false for an unknown type.
  static bool streamIdPrivacySelector(int32_t privacyType,
                                      const ConfigurationObjects::CertificateDescriptor& farEnd,
                                      std::string& selector);

  // Each hands one text of the far end's certificate and the pattern to `search` and
  // answers its result (false when `search` is empty). The enterprise matcher reads the
  // first subject element whose key is kEnterpriseOid and answers false at once when
  // there is none.
  static bool farEndSubjectMatches(const ConfigurationObjects::CertificateDescriptor& farEnd,
                                   const std::string& pattern, const ContentSearch& search);
  static bool farEndIssuerMatches(const ConfigurationObjects::CertificateDescriptor& farEnd,
                                  const std::string& pattern, const ContentSearch& search);
  static bool farEndSerialMatches(const ConfigurationObjects::CertificateDescriptor& farEnd,
                                  const std::string& pattern, const ContentSearch& search);
  static bool farEndFingerprintMatches(const ConfigurationObjects::CertificateDescriptor& farEnd,
                                       const std::string& pattern, const ContentSearch& search);
  static bool farEndEnterpriseOidMatches(const ConfigurationObjects::CertificateDescriptor& farEnd,
                                         const std::string& pattern, const ContentSearch& search);

 private:
  enum Flag : uint32_t {
    kUdpStreaming = 1u << 0,
    kPeerRt = 1u << 1,
    kApi = 1u << 2,
    kInterDomainRouting = 1u << 3,
    kTokenBlocking = 1u << 4,
    kNoMessageSigning = 1u << 5,
  };

  bool hasFlag(uint32_t flag) const { return (flags_.load(std::memory_order_acquire) & flag) != 0; }

  // Constant after construction.
  const void* const owner_;

  // The six flags as one mask, so a reader sees one negotiation's flags together.
  // Stored with mutex_ held (with the sets it goes with); read without it.
  std::atomic<uint32_t> flags_{0};

  mutable std::mutex mutex_;
  // State below is guarded by mutex_.
  std::set<int32_t> cryptoTypes_;
  std::set<std::string> names_;
  int32_t groupRestrictionType_ = kGroupRestrictionNone;
  std::set<std::string> groups_;

  // The fan-out mode is set for every packet the router relays to this link, so it is
  // one atomic word rather than state under mutex_: the common case is a load that
  // finds the mode unchanged.
  static constexpr uint8_t kFanOutChosen = 1;
  static constexpr uint8_t kFanOutUdp = 2;
  std::atomic<uint8_t> fanOutMode_{0};
};
