#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "net/IConnection.h"
#include "net/WireMessage.h"
#include "router/IRoutingHost.h"

// The "groups" lists of the subscription messages (op 14 and op 15), sent to one peer
// link in batches. A batch goes when it holds kMaxGroups groups, and also before a group
// whose text would take the payload past the wire limit: keys are the far ends' and our
// clients' texts, and 64 long ones would break the framing. A group that cannot travel
// even alone is refused by add() (the caller logs it and leaves it out of its records).
//
// Every message sent is counted in the router's messagesOut and bytesOut.
// Threads: "ztMainQ". The host and the link are borrowed for the object's life.
class PeerGroupBatch {
 public:
  static constexpr size_t kMaxGroups = 64;
  // {"groups":[ ... ]} around the comma-separated groups.
  static constexpr size_t kEnvelopeBytes = 13;

  PeerGroupBatch(IRoutingHost& host, IConnection& link, ProtocolUtils::Op op) : host_(host), link_(link), op_(op) {}
  PeerGroupBatch(const PeerGroupBatch&) = delete;
  PeerGroupBatch& operator=(const PeerGroupBatch&) = delete;
  // Sends what is still held.
  ~PeerGroupBatch() { flush(); }

  // Whether the group can travel in a message of its own (its text is valid and short
  // enough). `text` receives the group as it will be written.
  static bool fitsAlone(const nlohmann::json& group, std::string& text);
  // Queues a group that fits alone (fitsAlone's text), sending the batch first when the
  // group would not fit in it or the batch is full.
  void add(nlohmann::json group, size_t textBytes);
  // Sends the held groups, if any, as one message with transaction 0.
  void flush();
  // Messages sent so far.
  size_t messagesSent() const { return messages_; }

 private:
  IRoutingHost& host_;
  IConnection& link_;
  const ProtocolUtils::Op op_;
  nlohmann::json groups_ = nlohmann::json::array();
  size_t payloadBytes_ = kEnvelopeBytes;
  size_t messages_ = 0;
};
