// One small adapter per protocol: the set-up messages after the TLS handshake (join a
// stream, subscribe so that the client never gets its own packets back), the framing of one
// packet, and the parsing of what the server sends. All three keep their per-link state in
// the Conn, are stateless themselves, and are called by the worker thread that owns the Conn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "loadtool/LoadTypes.h"

namespace LoadTool {

// Receives each data packet a link delivers (the application bytes only).
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void onPacket(Conn& conn, const std::uint8_t* packet, std::size_t size) = 0;
};

class ProtocolAdapter {
 public:
  virtual ~ProtocolAdapter() = default;
  // True when the server speaks one clear-text line before the TLS handshake (NATS INFO).
  virtual bool clearTextGreeting() const { return false; }
  // Appends the set-up messages to conn.out right after the handshake.
  virtual void begin(Conn& conn) = 0;
  // Parses every complete frame of conn's input, moves conn.state to ready once set-up is
  // answered and hands data packets to the sink. False with conn.error on a protocol error.
  virtual bool consume(Conn& conn, PacketSink& sink) = 0;
  // Appends one packet, framed for publishing on conn's stream, to conn.out.
  virtual void appendPublish(Conn& conn, const std::uint8_t* packet, std::size_t size) = 0;
};

// `udpStreaming` (the router only): receivers that want the UDP path (Conn::udp.wanted)
// also ask for it in their hello and wait for its set-up before they count as ready.
std::unique_ptr<ProtocolAdapter> makeAdapter(Protocol protocol, bool udpStreaming = false);
const char* protocolName(Protocol protocol);

}  // namespace LoadTool
