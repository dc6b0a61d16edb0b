// The closure of one client link that holds N streams (the body of "onConnectionClosed"):
// every stream it was the only user of is unsubscribed and its token freed. Its cost must
// grow linearly with N; the main queue's watchdog aborts the daemon on a task that runs
// for seconds.

#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "FakeLink.h"
#include "config/ConfigurationObjects.h"
#include "router/ConnectionMap.h"
#include "router/LinkClosure.h"
#include "router/PeerConnectionTracker.h"
#include "router/RoutingMap.h"
#include "router/StreamRegistration.h"

namespace {

void BM_CloseLinkWithStreams(benchmark::State& state) {
  const auto streams = static_cast<size_t>(state.range(0));
  ConfigurationObjects::ZentrailServer configuration;
  std::set<std::string> groupIds;
  FakeRoutingHost host;
  PeerTrackerMap peers;
  RoutingMap routing;
  ConnectionMap connections;
  StreamRegistration registration(routing, connections, configuration, groupIds, peers, host);
  LinkClosure closure(connections, routing, registration, host);
  std::vector<std::string> keys;
  for (size_t i = 0; i < streams; ++i) keys.push_back("STREAM-" + std::to_string(i));
  // A second client on one stream in ten: those streams stay, the others go.
  RefPtr<FakeLink> other = makeRef<FakeLink>(2);
  connections.insert(2, other);

  uint64_t id = 10;
  for (auto _ : state) {
    state.PauseTiming();
    RefPtr<FakeLink> link = makeRef<FakeLink>(++id);
    link->recordSent = false;
    connections.insert(id, link);
    for (size_t i = 0; i < streams; ++i) {
      int scope = 0;
      registration.registerStreamToken(keys[i], 0, link.get(), scope, "", 0, "", 0, 0);
      if (i % 10 == 0) registration.registerStreamToken(keys[i], 0, other.get(), scope, "", 0, "", 0, 0);
    }
    host.fanOutUpdates.clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(closure.connectionClosed(id));
  }
  state.counters["streams"] = static_cast<double>(streams);
  state.SetComplexityN(static_cast<int64_t>(streams));
}

// The token space holds 65,535 streams: the largest case is a link holding all of them.
BENCHMARK(BM_CloseLinkWithStreams)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(static_cast<int64_t>(RoutingMap::kTokenSpace) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
