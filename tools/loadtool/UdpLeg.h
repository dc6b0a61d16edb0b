// The datagram side of a load-tool receiver on the router's UDP streaming path: opening its
// socket from the router's offer, keep-alives, and reading the router's datagrams. The
// crypto itself (key derivation, IV table, AES/ChaCha20) is the test client's.
//
// Threads: every function but StreamingCipherCache::get works on one Conn and is called by
// the worker thread that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "loadtool/LoadTypes.h"
#include "testclient/UdpStreamingClient.h"

namespace LoadTool {

// The router runs one streaming password, so the key (PBKDF2 of 15000 rounds) and the IV
// table are made once per run rather than once per receiver. Any thread.
class StreamingCipherCache {
 public:
  // The cipher of an offer; null with `error` when the offer cannot be used. Null without an
  // error when the router runs the path unencrypted (crypto type 0).
  std::shared_ptr<const TestClient::StreamingCipher> get(const TestClient::StreamingOffer& offer, std::string& error);

 private:
  std::mutex mutex_;
  // Keyed by crypto type, table length and password; guarded by mutex_.
  std::map<std::string, std::shared_ptr<const TestClient::StreamingCipher>> ciphers_;
};

// Opens conn.udp.fd (non-blocking, connected to the offered address, or `fallbackHost` when
// the offer names none) and sets the session from conn.udp.offer. False with `error`.
bool openUdpLeg(Conn& conn, StreamingCipherCache& cache, const std::string& fallbackHost, std::string& error);

void closeUdpLeg(Conn& conn);

// Sends one keep-alive datagram and notes its time. False with `error` when send fails.
bool sendUdpKeepAlive(Conn& conn, std::int64_t nowNs, std::string& error);

// What one datagram from the router held.
enum class DatagramContent { media, keepAliveReply, other, unreadable };

// Decrypts and parses one datagram. For media, `packet` and `packetSize` are the stream
// packet inside the op-9 message (pointing into `scratch`). A datagram of another session,
// another version, or media that is not one whole op-9 message with the stream's token is
// unreadable.
DatagramContent readUdpDatagram(const Conn& conn, const std::uint8_t* data, std::size_t size,
                                TestClient::Bytes& scratch, const std::uint8_t*& packet, std::size_t& packetSize);

}  // namespace LoadTool
