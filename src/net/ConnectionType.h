#pragma once

#include <cstdint>

// The kind of a link. Every accepted link starts as a client; a client link that
// says peerHello becomes an inbound peer link; the dialler makes outbound peer links.
enum ConnectionType : int32_t {
  ctClient = 1,
  ctPeerOutbound = 2,
  ctPeerInbound = 3,
};

// The transport of a link, numbered as in the peering file.
enum LinkProtocol : int32_t {
  lpTls = 0,        // TLS over TCP
  lpWebSocket = 1,  // WebSocket binary frames inside TLS over TCP
  lpQuic = 2,       // one QUIC stream
};
