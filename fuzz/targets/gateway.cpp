// A Cistech gateway datagram as the discovery manager receives it.

#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/DiscoveryPackets.h"

// Feeds one datagram to the Cistech signature check and field reader, and aborts when any field
// read is longer than kCistechMaxFieldLength or the port text converts to a value outside 0 to
// 65535.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  std::vector<uint8_t> datagram(data, data + size);
  DiscoveryPackets::hasCistechSignature(datagram.data(), datagram.size());
  const auto fields = DiscoveryPackets::readCistechFields(datagram.data(), datagram.size());
  if (fields) {
    for (const std::string* field : {&fields->name, &fields->address, &fields->port}) {
      if (field->size() > DiscoveryPackets::kCistechMaxFieldLength) std::abort();
    }
    const int32_t port = DiscoveryPackets::cistechPort(fields->port);
    if (port < 0 || port > 65535) std::abort();
  }
  return 0;
}
