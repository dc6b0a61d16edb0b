// The peering file as the router's watcher reads it: the loader's checks, the document
// the peer hello embeds (private keys removed), and the accepted list written back.

#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "config/JsonConvert.h"
#include "router/mesh/PeeringLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  const std::string text(reinterpret_cast<const char*>(data), size);
  PeeringLoader loader;
  ConfigurationObjects::PeeringConfiguration peering;
  if (loader.load(text, peering)) {
    for (const ConfigurationObjects::ZentrailPeer& peer : peering.peers) {
      if (peer.id.empty() || peer.host.address.empty() || peer.host.port < 1 || peer.host.port > 65535) std::abort();
    }
    const nlohmann::json hello = loader.documentForHello();
    ConfigurationObjects::JsonConvert::dumpOrEmptyObject(hello, -1);
    nlohmann::json written;
    ConfigurationObjects::to_json(written, peering);
    ConfigurationObjects::JsonConvert::dumpOrEmptyObject(written, 2);
    // The same text again is no change.
    ConfigurationObjects::PeeringConfiguration again;
    if (loader.load(text, again)) std::abort();
  }
  return 0;
}
