// A peer's subscription list of N stream keys, and its unsubscription, as the bodies of
// "onPeerSubscriptionRequest" and "onPeerUnsubscriptionRequest" run them: messages of 800
// groups (what fits one message), another peer linked, so each new stream is also
// subscribed onward. The cost must grow linearly with N: each of these tasks runs on the
// main queue, and a list whose cost grows with the square of its keys starves it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeLink.h"
#include "config/ConfigurationObjects.h"
#include "router/ConnectionMap.h"
#include "router/PeerConnectionTracker.h"
#include "router/RoutingMap.h"
#include "router/StreamRegistration.h"
#include "router/mesh/StreamSubscriptions.h"

namespace {

constexpr size_t kGroupsPerMessage = 800;

// The router's routing state, one peer that sends the lists and one linked peer that
// hears the new streams.
struct Router {
  Router()
      : registration(routing, connections, configuration, groupIds, peers, host),
        subscriptions(routing, connections, configuration, registration, host) {
    configuration.disableMessageSigning = true;
    addPeer(50, "ROUTER-B");
    RefPtr<FakeLink> onward = addPeer(51, "ROUTER-C");
    auto tracker = std::make_unique<PeerConnectionTracker>();
    tracker->id = "ROUTER-C";
    tracker->state = pcsLinkedInbound;
    tracker->liveLink = onward;
    peers["ROUTER-C"] = std::move(tracker);
  }
  RefPtr<FakeLink> addPeer(uint64_t id, const std::string& peerId) {
    RefPtr<FakeLink> link = makeRef<FakeLink>(id, ctPeerInbound);
    link->peerId = peerId;
    link->recordSent = false;
    connections.insert(id, link);
    return link;
  }

  ConfigurationObjects::ZentrailServer configuration;
  std::set<std::string> groupIds;
  FakeRoutingHost host;
  PeerTrackerMap peers;
  RoutingMap routing;
  ConnectionMap connections;
  StreamRegistration registration;
  StreamSubscriptions subscriptions;
};

// The payloads of N keys in messages of kGroupsPerMessage groups.
std::vector<nlohmann::json> lists(size_t keys) {
  std::vector<nlohmann::json> payloads;
  for (size_t first = 0; first < keys; first += kGroupsPerMessage) {
    nlohmann::json groups = nlohmann::json::array();
    for (size_t i = first; i < std::min(keys, first + kGroupsPerMessage); ++i) {
      groups.push_back({{"key", "STREAM-" + std::to_string(i)}, {"token", i % 65535 + 1}});
    }
    payloads.push_back({{"groups", std::move(groups)}});
  }
  return payloads;
}

void subscribeAll(Router& router, const std::vector<nlohmann::json>& payloads) {
  for (const nlohmann::json& payload : payloads) router.subscriptions.peerSubscriptionRequest(50, payload);
}

void BM_PeerSubscribesKeys(benchmark::State& state) {
  const auto keys = static_cast<size_t>(state.range(0));
  const std::vector<nlohmann::json> payloads = lists(keys);
  size_t routes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto router = std::make_unique<Router>();
    state.ResumeTiming();
    subscribeAll(*router, payloads);
    state.PauseTiming();
    routes = router->routing.entryCount();
    router.reset();
    state.ResumeTiming();
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["routes"] = static_cast<double>(routes);
  state.SetComplexityN(static_cast<int64_t>(keys));
}

void BM_PeerUnsubscribesKeys(benchmark::State& state) {
  const auto keys = static_cast<size_t>(state.range(0));
  const std::vector<nlohmann::json> payloads = lists(keys);
  for (auto _ : state) {
    state.PauseTiming();
    auto router = std::make_unique<Router>();
    subscribeAll(*router, payloads);
    state.ResumeTiming();
    for (const nlohmann::json& payload : payloads) router->subscriptions.peerUnsubscriptionRequest(50, payload);
    state.PauseTiming();
    router.reset();
    state.ResumeTiming();
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.SetComplexityN(static_cast<int64_t>(keys));
}

// The token space holds 65,535 streams: of 100,000 keys the first 65,535 get routes, and
// each later message ends at its first key (no token left).
BENCHMARK(BM_PeerSubscribesKeys)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_PeerUnsubscribesKeys)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
