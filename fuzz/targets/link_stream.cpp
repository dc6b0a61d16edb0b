// A link's byte stream after TLS: the deframer and the dispatch of every message to its
// op handler, over a link without a transport (it reads what it is given and drops what
// it sends) and a fake router that records the entry points and answers from settings.
//
// The first byte sets the link up (kind, an authentication challenge, the router's
// stream-id privacy and own domain) and splits the rest into reads; the rest is the
// stream, which seeds begin with hello (op 19) or peerHello (op 12) to get past the
// handshake.

#include <cstdlib>

#include "FakeConnectionHost.h"
#include "FuzzSupport.h"
#include "net/Connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  Fuzz::Input input(data, size);
  const uint8_t setup = input.byte();
  const uint8_t split = input.byte();
  const std::string_view stream = input.rest();

  FakeConnectionHost host;
  host.streamIdPrivacyType = (setup >> 2) & 3;
  host.ownDomainId = (setup & 0x10) != 0 ? 7 : 0;
  host.blockedDomains = {"BLOCKED"};
  static constexpr ConnectionType kTypes[] = {ctClient, ctPeerInbound, ctPeerOutbound, ctClient};
  {
    RefPtr<Connection> link = makeRef<Connection>(nullptr, 42, -1, &host, nullptr);
    link->setType(kTypes[setup & 3]);
    if ((setup & 0x20) != 0) {
      static const uint8_t kChallenge[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      link->setAuthChallenge(kChallenge, sizeof kChallenge);
    }
    if (!link->start()) std::abort();
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
    Fuzz::forEachRead(stream.size(), split, [&](size_t offset, size_t count) {
      // False: the link would be closed here, and nothing more is read.
      return link->processReceivedData(bytes + offset, count);
    });
    link->stop();
  }
  return 0;
}
