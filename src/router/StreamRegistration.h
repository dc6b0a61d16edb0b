#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/ConfigurationObjects.h"
#include "net/IConnection.h"
#include "router/ConnectionMap.h"
#include "router/IRoutingHost.h"
#include "router/PeerConnectionTracker.h"
#include "router/RoutingMap.h"

class PeerGroupBatch;

// One registerStream request (op 1) as the link handed it on.
struct StreamRegistrationRequest {
  uint64_t connectionId = 0;
  uint32_t transaction = 0;
  std::string leafId;
  std::string deviceId;
  std::string nodeId;
  std::string streamId;  // after stream-ID privacy
  uint16_t clientToken = 0;
  std::string rxAddress;
  uint16_t rxPort = 0;
  std::string txAddress;
  uint16_t txPort = 0;
  bool forwardToUnicastMesh = false;
  uint32_t securityLevel = 0;
};

// What a static reflector adds to its stream's reflector (a registration adds none).
struct ReflectorOptions {
  std::string interfaceName;
  std::vector<std::pair<std::string, int32_t>> additionalTx;
  int32_t directionRestriction = 0;
};

// What one call of registerStreamToken changed, so that a registration whose answer
// cannot be made is taken back whole.
struct RegistrationChanges {
  enum ReflectorUse { ruNone, ruShared, ruCreated };
  uint16_t token = 0;        // the key's token, once found or allocated
  bool newToken = false;     // allocated by this call
  bool newEntry = false;     // routing entry made by this call
  bool addressing = false;   // the entry took the call's multicast addressing
  bool linkAdded = false;    // the source joined the clients or the peer routes
  bool linkTokenAdded = false;  // and the token joined the source's own set
  ReflectorUse reflector = ruNone;
};

// Stream registration and unregistration, and the operations on the routing map that
// add a user to a stream or take one away: the restrictions (security level, group ids,
// extended group restrictions, multicast addressing), token allocation, the signed op-2
// answer, and the subscription of streams at linked peers over the peer tracker map.
//
// Threads: "ztMainQ" only; the task bodies count their task kind before calling in.
// Ownership: everything passed to the constructor is borrowed and must outlive this
// object; the configuration is the router's copy (constant while running).
class StreamRegistration {
 public:
  // Failure texts of a registration answer ("result").
  static constexpr const char* kNoLeaf = "No leaf";
  static constexpr const char* kNoStream = "No stream";
  static constexpr const char* kSecurityLevelTooHigh = "SecurityClassificationLevelTooHigh";
  static constexpr const char* kNotAllowed = "NotAllowed";
  static constexpr const char* kOnBlacklist = "OnBlacklist";
  static constexpr const char* kNotOnWhitelist = "NotOnWhitelist";
  static constexpr const char* kNoTokenAvailable = "NoTokenAvailable";
  static constexpr const char* kGeneralFailure = "General failure";

  // Makes the socket of a new reflector for a stream; null when it cannot be made.
  using ReflectorFactory = std::function<std::unique_ptr<IReflectorSocket>(const ReflectorRequest& request)>;

  // Whether a far end's certificate matches one element of an extended group
  // restriction list (elementsType as configured).
  using FarEndMatcher =
      std::function<bool(const IConnection& link, int32_t elementsType, const std::string& pattern)>;

  StreamRegistration(RoutingMap& routing, const ConnectionMap& connections,
                     const ConfigurationObjects::ZentrailServer& configuration,
                     const std::set<std::string>& groupRestrictionIds, PeerTrackerMap& peers, IRoutingHost& host);
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;

  // Without a factory no reflector is made (registrations still succeed).
  void setReflectorFactory(ReflectorFactory factory) { reflectorFactory_ = std::move(factory); }
  // Default: Connection's far-end matchers; any other link matches nothing.
  void setFarEndMatcher(FarEndMatcher matcher) { farEndMatcher_ = std::move(matcher); }

  // ---- Task bodies ----
  // Answers op 2 on the link; an unknown link (closed meanwhile) gets nothing.
  void registerStream(const StreamRegistrationRequest& request);
  // Answers op 4 "OK" on the link, also for a token it never used.
  void unregisterStream(uint64_t connectionId, uint32_t transaction, uint16_t serverToken);

  // ---- Routing map operations ----
  // Finds or allocates the key's token and entry and adds `source` as a client (a
  // client link) or a peer route with `peerToken` (a peer link). subscribeScope is set
  // to 1. Returns 0 when every token is in use (logged). `changes`, when given, records
  // what the call changed (for undoRegistration).
  uint16_t registerStreamToken(const std::string& key, int32_t staticEntry, IConnection* source,
                               int& subscribeScope, const std::string& rxAddress, int32_t rxPort,
                               const std::string& txAddress, int32_t txPort, uint16_t peerToken,
                               const ReflectorOptions& reflectorOptions = ReflectorOptions(),
                               RegistrationChanges* changes = nullptr);
  // Takes back what one registerStreamToken call recorded: the link leaves the stream and
  // its own set, the reflector's use goes back (a reflector it made goes), the entry and
  // the token go when the call made them. Nobody is unsubscribed: nothing was subscribed.
  void undoRegistration(const std::string& key, IConnection& link, const RegistrationChanges& changes);
  // Takes the link off the stream (from the clients and from the peer routes, whatever
  // its type now; one route removed, never two) and settles the stream's subscriptions
  // at the linked peers by what remains, not counting the link: clients or leaf routes
  // keep them all; only core routes of the own domain withdraw them from own-domain
  // peers (2); only routes of one other domain withdraw them from other-domain peers
  // (3); nothing left withdraws them everywhere (1), the link itself included. A stream
  // with no users left drops its reflector use and frees its token. A link that stays
  // has its fan-out mode re-decided; a leaving one (linkStays false: its closure) does
  // not. The caller takes the token out of the link's own set first. Never throws.
  void removeConnectionStreamToken(IConnection* link, uint16_t token, bool linkStays = true);

  // ---- Restrictions ----
  bool isGroupIdAllowed(const std::string& id) const;
  bool isMulticastAllowed(const std::string& rxAddress, int32_t rxPort, const std::string& txAddress,
                          int32_t txPort) const;
  // Null when the link may register the stream, else the failure text (logged).
  const char* checkExtendedGroupRestrictions(const IConnection& link, const std::string& key) const;

  // ---- Stream subscriptions at peers ----
  // Scope 1: every linked peer; 2: peers of the own domain; 3: peers of other domains.
  void sendStreamTokenSubscriptionToPeers(const std::string& key, uint16_t token, const IConnection* except,
                                          int scope);
  // Op 14 for one stream on one link (when the checks let it through).
  void registerStreamWithPeer(const std::string& key, uint16_t token, IConnection& link);
  // Adds one stream's op-14 group to `batch` (for `link`, named `name`) when the checks let
  // it through: restrictions both ways, not yet subscribed there, demand here. `caller`
  // opens the debug line.
  void addPeerSubscription(const std::string& key, uint16_t token, IConnection& link, const std::string& name,
                           PeerGroupBatch& batch, const char* caller);
  // Op 15 for one stream on one link, when the stream is subscribed there.
  void unregisterStreamWithPeer(const std::string& key, uint16_t token, IConnection& link);
  // Removes every route of the peer id held by a link other than `keep`, over the whole
  // routing map (once per peer link that links; a subscription looks at its own stream only).
  void removeDuplicatePeerRoutingEntries(const std::string& peerId, const IConnection* keep);
  // The op-14 group of one stream: its key and token, and its multicast addressing when
  // "forwardMulticastAddressing" is set.
  nlohmann::json subscriptionGroup(const std::string& key, uint16_t token) const;
  // The error line of a key whose subscription cannot travel even alone.
  static void logUnsendableKey(const std::string& key, const std::string& peerName);

 private:
  // Signs clientToken, serverToken (16-bit little-endian each) and the link's keying
  // material; false when it cannot.
  bool signAnswer(IConnection& link, uint16_t clientToken, uint16_t serverToken, std::string& sigHex) const;
  RegistrationChanges::ReflectorUse attachReflector(RoutingMapEntry& entry, ReflectorRequest request);
  // The routes of one entry (of `token`) that a link other than `keep` holds for the peer id.
  static void collectDuplicatePeerRoutes(uint16_t token, const RoutingMapEntry& entry, const std::string& peerId,
                                         const IConnection* keep,
                                         std::vector<std::pair<RefPtr<IConnection>, uint16_t>>& out);
  void removeDuplicatePeerRoutes(const std::string& peerId, const IConnection& keep,
                                 const std::vector<std::pair<RefPtr<IConnection>, uint16_t>>& duplicates);

  RoutingMap& routing_;
  const ConnectionMap& connections_;
  const ConfigurationObjects::ZentrailServer& configuration_;
  const std::set<std::string>& groupRestrictionIds_;
  PeerTrackerMap& peers_;
  IRoutingHost& host_;
  ReflectorFactory reflectorFactory_;
  FarEndMatcher farEndMatcher_;
};
