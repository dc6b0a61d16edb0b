#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeLink.h"
#include "config/ConfigurationObjects.h"
#include "net/WireMessage.h"
#include "router/ConnectionMap.h"
#include "router/PeerConnectionTracker.h"
#include "router/RoutingMap.h"
#include "router/StreamRegistration.h"

// The routing state of one router with fake links in its connection map.
class RoutingFixture : public ::testing::Test {
 protected:
  RoutingFixture() : registration(routing, connections, configuration, groupIds, peers, host) {}

  // A link entered in the connection map (the map and the returned handle hold one
  // reference each).
  RefPtr<FakeLink> addLink(uint64_t id, ConnectionType type = ctClient) {
    RefPtr<FakeLink> link = makeRef<FakeLink>(id, type);
    connections.insert(id, link);
    return link;
  }

  // Registers `streamId` from link `id` and returns the op-2 answer.
  nlohmann::json registerStream(uint64_t id, const std::string& streamId, uint32_t securityLevel = 0,
                                uint16_t clientToken = 7) {
    StreamRegistrationRequest request;
    request.connectionId = id;
    request.transaction = 11;
    request.leafId = "LEAF";
    request.streamId = streamId;
    request.clientToken = clientToken;
    request.securityLevel = securityLevel;
    registration.registerStream(request);
    return lastAnswer(id, ProtocolUtils::opNumber(ProtocolUtils::Op::registerStream_Response));
  }

  nlohmann::json lastAnswer(uint64_t id, uint16_t op) {
    auto* link = static_cast<FakeLink*>(connections.find(id));
    if (link == nullptr) return nullptr;
    std::vector<std::string> payloads = link->payloadsOf(op);
    if (payloads.empty()) return nullptr;
    return nlohmann::json::parse(payloads.back());
  }

  ConfigurationObjects::ZentrailServer configuration;
  std::set<std::string> groupIds;
  FakeRoutingHost host;
  PeerTrackerMap peers;
  RoutingMap routing;
  ConnectionMap connections;
  StreamRegistration registration;
};
