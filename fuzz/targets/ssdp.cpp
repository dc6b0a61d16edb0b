// An SSDP datagram as the discovery manager receives it.

#include <cstdlib>

#include "FuzzSupport.h"
#include "discovery/DiscoveryPackets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  // The datagram in a buffer of its own size, so any read past it is caught.
  std::vector<uint8_t> datagram(data, data + size);
  const auto notify = DiscoveryPackets::parseSsdpNotify(datagram.data(), datagram.size());
  if (notify) {
    if (notify->validAgeSecs < 1 || notify->validAgeSecs > DiscoveryPackets::kSsdpMaxAgeCapSecs) std::abort();
    if (notify->configurationVersion <= 0 || notify->id.empty() || notify->location.empty()) std::abort();
  }
  DiscoveryPackets::leadingNumberSaturated32(std::string(datagram.begin(), datagram.end()));
  return 0;
}
