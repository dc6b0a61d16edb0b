// The fan-out of one stream data message to N in-memory client links: what one
// "onForwardStreamMessage" task costs as the stream's audience grows.

#include <benchmark/benchmark.h>

#include <vector>

#include "FakeLink.h"
#include "net/WireMessage.h"
#include "router/FanOut.h"
#include "router/RoutingMap.h"

namespace {

void BM_FanOutToClients(benchmark::State& state) {
  const auto receivers = static_cast<uint64_t>(state.range(0));
  const auto packetSize = static_cast<size_t>(state.range(1));
  FakeRoutingHost host;
  RoutingMap routing;
  FanOut fanOut(routing, host);

  bool isNew = false;
  const uint16_t token = *routing.allocateStreamToken("BENCH", isNew);
  RoutingMapEntry& entry = routing.createEntry(token, "BENCH", 0);
  // The sender is one more client of the stream; it is skipped.
  std::vector<RefPtr<FakeLink>> links;
  for (uint64_t id = 1; id <= receivers + 1; ++id) {
    RefPtr<FakeLink> link = makeRef<FakeLink>(id);
    link->recordSent = false;
    entry.clients.add(link);
    links.push_back(link);
  }

  std::vector<uint8_t> payload(packetSize + 2, 0x5a);
  payload[0] = static_cast<uint8_t>(token >> 8);
  payload[1] = static_cast<uint8_t>(token & 0xff);
  for (auto _ : state) {
    RefPtr<ReferencedBuffer> message = ProtocolUtils::makeMessage(host.pool, 9, 0, payload.data(), payload.size());
    benchmark::DoNotOptimize(fanOut.forwardStreamMessage(IConnectionHost::kSourceLink, 1, std::move(message), false,
                                                         false, 0));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["copies/s"] = benchmark::Counter(static_cast<double>(state.iterations() * receivers),
                                                  benchmark::Counter::kIsRate);
  entry.clients.clear();
}

BENCHMARK(BM_FanOutToClients)->ArgsProduct({{1, 8, 64, 512}, {160, 1200}});

}  // namespace

BENCHMARK_MAIN();
