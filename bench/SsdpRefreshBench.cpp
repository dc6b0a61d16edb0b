// What one SSDP NOTIFY costs "ztMainQ" (DiscoveryManager::processSsdpPacket), which also
// carries every stream packet: a device that refreshes itself should cost little more
// than parsing its datagram, and a flood (senders off the link, new devices beyond the
// bound on interrogations in flight) no more. The manager is started as the router
// starts it, with one SSDP endpoint on the loop-back interface and its own sender check
// over that interface's addresses; nothing is logged.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/DiscoveryManager.h"
#include "discovery/DiscoveryPackets.h"
#include "discovery/IServiceInterrogator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes every request and never answers: what it started stays in flight.
class SilentInterrogator : public IServiceInterrogator {
 public:
  bool start(const Request&, Completion) override { return true; }
  void collectFinished() override {}
  void cancelAll() override {}
};

Bytes notify(const std::string& id, const std::string& host) {
  const std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nX-KAVREL-ID: " + id +
                           "\r\nX-KAVREL-CV: 1\r\nLOCATION: http://" + host +
                           ":8080/kavrel/config\r\nCACHE-CONTROL: max-age=1800\r\nNTS: ssdp:alive\r\n\r\n";
  return Bytes(text.begin(), text.end());
}

Bytes sender(const char* host) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(1900);
  inet_pton(AF_INET, host, &v4->sin_addr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&storage);
  return Bytes(bytes, bytes + sizeof(storage));
}

// A manager with one SSDP endpoint on "lo" (a port the system picks); its event base is
// never run, so the datagrams come only from the benchmark.
class StartedManager {
 public:
  StartedManager() : base_(event_base_new()) {
    manager->setEventBase(base_);
    manager->setInterrogator(&interrogator_);
    ConfigurationObjects::DiscoveryConfiguration section;
    section.ssdp.enabled = true;
    section.ssdp.interfaceName = "lo";
    section.ssdp.address.address = "127.0.0.1";
    section.ssdp.address.port = 0;
    if (!manager->configure(&section) || !manager->start()) std::abort();
  }
  ~StartedManager() {
    manager->stop();
    event_base_free(base_);
  }
  StartedManager(const StartedManager&) = delete;
  StartedManager& operator=(const StartedManager&) = delete;

  void feed(const Bytes& datagram, const Bytes& from) {
    manager->processSsdpPacket(datagram.data(), datagram.size(), from.data(), from.size());
  }

  RefPtr<DiscoveryManager> manager = makeRef<DiscoveryManager>();

 private:
  event_base* base_;
  SilentInterrogator interrogator_;
};

// The floor: reading the datagram's fields, nothing else.
void BM_ParseNotify(benchmark::State& state) {
  const Bytes datagram = notify("device-1", "127.0.0.1");
  for (auto _ : state) {
    benchmark::DoNotOptimize(DiscoveryPackets::parseSsdpNotify(datagram.data(), datagram.size()));
  }
}

// A known device announcing itself again, unchanged: its entry's age is renewed.
void BM_DeviceRefreshesItself(benchmark::State& state) {
  StartedManager started;
  const Bytes datagram = notify("device-1", "127.0.0.1");
  const Bytes from = sender("127.0.0.1");
  started.feed(datagram, from);
  if (started.manager->serviceCount() != 1) std::abort();
  for (auto _ : state) started.feed(datagram, from);
}

// A sender that names itself from beyond the link: dropped by the link check.
void BM_SenderOffTheLink(benchmark::State& state) {
  StartedManager started;
  const Bytes datagram = notify("far-1", "192.0.2.1");
  const Bytes from = sender("192.0.2.1");
  for (auto _ : state) started.feed(datagram, from);
  if (started.manager->serviceCount() != 0) std::abort();
}

// New devices while every interrogation awaits its answer: dropped by that bound.
void BM_NewDevicesBeyondTheInFlightBound(benchmark::State& state) {
  StartedManager started;
  const Bytes from = sender("127.0.0.1");
  for (size_t i = 0; i < DiscoveryManager::kMaxInFlight; ++i) {
    started.feed(notify("pending-" + std::to_string(i), "127.0.0.1"), from);
  }
  std::vector<Bytes> datagrams;
  for (int i = 0; i < 1000; ++i) datagrams.push_back(notify("new-" + std::to_string(i), "127.0.0.1"));
  size_t next = 0;
  for (auto _ : state) {
    started.feed(datagrams[next], from);
    next = (next + 1) % datagrams.size();
  }
  if (started.manager->pendingInterrogations() != DiscoveryManager::kMaxInFlight) std::abort();
}

BENCHMARK(BM_ParseNotify);
BENCHMARK(BM_DeviceRefreshesItself);
BENCHMARK(BM_SenderOffTheLink);
BENCHMARK(BM_NewDevicesBeyondTheInFlightBound);

}  // namespace

BENCHMARK_MAIN();
