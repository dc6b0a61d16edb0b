// The churn: short-lived clients of the router in waves, each of one kind - a pair that
// says hello, registers on a stream of its own, relays a few packets both ways and leaves
// cleanly or by TCP reset (over TLS or WebSocket, or resetting in the middle of a burst);
// a client that resets right after registering; a visitor of the stream under pressure
// (its fan-out running while it joins and leaves); a link on many streams; a client that leaves in the middle of the TLS handshake; one
// that sends garbage instead of TLS; one that sends garbage inside TLS. Every client
// checks what it must see (each relayed packet intact, the router closing on garbage) and
// counts a fault otherwise.
//
// Threads: runRound() is called by one thread and runs each wave on `churnThreads`
// workers of its own, joined before the next wave; the tally is shared and atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "soak/SoakTypes.h"

namespace Soak {

enum class ChurnKind {
  relayClean,        // two clients, close_notify then FIN
  relayReset,        // two clients, TCP reset without close_notify
  webSocketRelay,    // two clients, one upgraded to WebSocket; leaving cleanly or by reset
  resetMidRelay,     // the sender resets right after a burst; the receiver stays on
  resetAfterRegister,  // hello and registerStream, then a reset before the answer
  pressureVisitor,   // joins the stream under pressure, reads a little, leaves three ways
  manyStreams,       // one link on many streams, leaving by reset
  halfHandshake,     // ClientHello sent, the server's answer awaited, then a reset
  partialHello,      // the first bytes of a ClientHello record, then FIN
  garbageBeforeTls,  // bytes that are no TLS record; the router must close
  garbageAfterTls,   // after the handshake, bytes that are no message; the router must close
  garbageAfterHello, // the same once hello and registerStream were answered
};

// The kind of the n-th work item of a round, so every wave mixes all kinds.
ChurnKind churnKindOf(std::uint64_t item);
const char* churnKindName(ChurnKind kind);
// The kind of this name; nullopt for any other text.
std::optional<ChurnKind> churnKindNamed(const std::string& name);
// Clients an item of this kind connects.
int churnKindClients(ChurnKind kind);

// Runs one item (one client, two for a relay pair); returns the clients it used.
int runChurnItem(const Options& options, ChurnKind kind, std::uint64_t item, ChurnTally& tally);

// One round of `options.clientsPerRound` clients in waves; stops early (between items)
// once `stop` returns true. Returns the clients it ran.
std::uint64_t runChurnRound(const Options& options, std::uint64_t round, ChurnTally& tally,
                            const std::function<bool()>& stop);

}  // namespace Soak
