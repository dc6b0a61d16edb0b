#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/IConnection.h"
#include "shared/ReferenceCountedObject.h"

class ReferencedBuffer;

// What a stream's reflector is made from: the stream, its multicast addressing, and
// the options that only static reflectors set.
struct ReflectorRequest {
  std::string streamKey;
  uint16_t token = 0;
  std::string rxAddress;
  int32_t rxPort = 0;
  std::string txAddress;
  int32_t txPort = 0;
  std::string interfaceName;  // empty: the server's "multicastInterfaceName"
  std::vector<std::pair<std::string, int32_t>> additionalTx;
  int32_t directionRestriction = 0;  // 0 both ways, 1 receive only, 2 transmit only
};

// The multicast side of a stream as the routing map sees it: the reflector's socket.
// The reflector feature provides the implementation (a datagram endpoint joined to the
// stream's group); the routing map only shares it between users and stops it.
// Threads: "ztMainQ" (send also from any thread).
class IReflectorSocket {
 public:
  virtual ~IReflectorSocket() = default;
  // Queues the packet of an op-9 message (bytes 12 on) for the group; takes its own
  // reference when it keeps the buffer.
  virtual void send(ReferencedBuffer* message) = 0;
  virtual void stop() = 0;
  // Stops and starts again (after its receive socket failed); false when the new
  // start failed (logged).
  virtual bool restart() = 0;
};

// A peer router that subscribed a stream here: its link (one reference) and the token by
// which that peer knows the stream (written into every copy sent there).
struct PeerRoute {
  RefPtr<IConnection> link;
  uint16_t peerToken = 0;
  // The link's peer id when the route was made, so the fan-out can send a stream to each
  // peer router once without copying texts per packet.
  std::string peerId;
};

// The local client links of one stream, in order of registration, one reference each.
// Their connection ids are kept in a hash set beside them: the fan-out asks for every
// packet whether its sender is one of the stream's clients, and must not scan or
// allocate to know.
class ClientList {
 public:
  using Links = std::vector<RefPtr<IConnection>>;

  Links::const_iterator begin() const { return links_.begin(); }
  Links::const_iterator end() const { return links_.end(); }
  size_t size() const { return links_.size(); }
  bool empty() const { return links_.empty(); }
  const RefPtr<IConnection>& operator[](size_t index) const { return links_[index]; }

  bool contains(uint64_t connectionId) const { return ids_.count(connectionId) != 0; }
  // Appends the link (taking the reference) unless it is listed; false when it was.
  bool add(RefPtr<IConnection> link);
  // Drops the link's entry and its reference; false when it was not listed.
  bool remove(const IConnection* link);
  void clear();

 private:
  Links links_;
  std::unordered_set<uint64_t> ids_;
};

// A multicast reflector shared by the routing entries of one stream key.
struct ReflectorEntry {
  int32_t useCount = 0;
  std::unique_ptr<IReflectorSocket> socket;
};

// Everything the router knows about one stream token in use.
struct RoutingMapEntry {
  int32_t staticEntry = 0;  // 1: made by a static reflector, never removed by a leaving user
  ClientList clients;                        // local client links, in order of registration
  std::vector<PeerRoute> peerRoutes;         // in order of registration
  IReflectorSocket* reflector = nullptr;     // borrowed from the reflector table
  std::string rxAddress;
  int32_t rxPort = 0;
  std::string txAddress;
  int32_t txPort = 0;
  std::string streamKey;
  uint64_t rxBlobs = 0;
  uint64_t rxBytes = 0;
  uint64_t txBlobs = 0;
  uint64_t txBytes = 0;

  // Index of the link in peerRoutes, or -1.
  ptrdiff_t peerRouteIndex(const IConnection* link) const;
};

// The routing state: stream keys and their 16-bit server tokens, the routing entry of
// every token in use, and the multicast reflectors by stream key.
//
// Tokens: 1 to 65535 (0 is never a token: a link's token set reports 0 for "none"). A
// new key takes the next free value after the counter, wrapping from 65535 to 1; when
// all 65,535 are in use no token is handed out.
// Invariant: a token is in use exactly when one key maps to it; every routing entry's
// token is in use.
//
// Threads: "ztMainQ" only (and start/stop while the executors do not run). Not locked.
// Ownership: entries hold one reference on each client and peer-route link; the
// reflector table owns the sockets.
class RoutingMap {
 public:
  static constexpr size_t kTokenSpace = 65535;
  static constexpr size_t kMaxReflectors = 250;

  RoutingMap() = default;
  RoutingMap(const RoutingMap&) = delete;
  RoutingMap& operator=(const RoutingMap&) = delete;
  // Releases every link reference and stops every reflector.
  ~RoutingMap() { clearRoutes(); }

  // ---- Tokens ----
  // The counter (the last value handed out); a start seeds it with a random value.
  void seedTokenCounter(uint16_t value) { nextStreamToken_ = value; }
  uint16_t tokenCounter() const { return nextStreamToken_; }
  // The key's token; a new key takes the next free token (isNew set). Empty, with
  // nothing changed, when the key is new and every token is in use.
  std::optional<uint16_t> allocateStreamToken(const std::string& key, bool& isNew);
  // Frees the token and its key (the routing entry is the caller's).
  void releaseStreamToken(uint16_t token);
  std::optional<uint16_t> tokenForKey(const std::string& key) const;
  // The key of a token, "" when the token is not in use.
  std::string streamKeyForToken(uint16_t token) const;
  bool isTokenAllocated(uint16_t token) const { return tokenKeys_.count(token) != 0; }
  size_t allocatedTokenCount() const { return tokenKeys_.size(); }
  const std::unordered_map<std::string, uint16_t>& streamTokens() const { return streamTokens_; }

  // ---- Routing entries ----
  RoutingMapEntry* findEntry(uint16_t token);
  const RoutingMapEntry* findEntry(uint16_t token) const;
  // A new, empty entry for an allocated token (replacing nothing: the caller checked).
  RoutingMapEntry& createEntry(uint16_t token, const std::string& key, int32_t staticEntry);
  // Drops the entry and with it its link references.
  void eraseEntry(uint16_t token);
  // The token has an entry with a client, a peer route, or the static mark.
  bool isStreamTokenInUse(uint16_t token) const;
  // Some entry lists the link among its clients. Found through the link's own token set
  // (a client is listed only under tokens that set holds), so the cost follows the
  // link's streams, not the size of the map: usually its first token answers.
  bool listsAsClient(const IConnection& link) const;
  size_t entryCount() const { return routes_.size(); }
  std::unordered_map<uint16_t, RoutingMapEntry>& entries() { return routes_; }
  const std::unordered_map<uint16_t, RoutingMapEntry>& entries() const { return routes_; }

  // ---- Reflectors ----
  ReflectorEntry* findReflector(const std::string& key);
  ReflectorEntry& addReflector(const std::string& key, std::unique_ptr<IReflectorSocket> socket);
  // Stops and deletes the socket and forgets the key's reflector.
  void removeReflector(const std::string& key);
  size_t reflectorCount() const { return reflectors_.size(); }
  // By stream key.
  const std::map<std::string, ReflectorEntry>& reflectors() const { return reflectors_; }

  // Empties every routing entry (releasing every link reference) and stops and deletes
  // every reflector. Tokens and keys stay allocated, so a stream registered again after
  // a restart gets its old token.
  void clearRoutes();

  // Link references held by the entries (clients plus peer routes).
  size_t linkReferenceCount() const;

 private:
  std::unordered_map<std::string, uint16_t> streamTokens_;
  std::unordered_map<uint16_t, std::string> tokenKeys_;  // the used tokens and their keys
  uint16_t nextStreamToken_ = 0;
  std::unordered_map<uint16_t, RoutingMapEntry> routes_;
  std::map<std::string, ReflectorEntry> reflectors_;
};
