/*
 * Drives the router with short-lived clients, each item running one scenario picked by its number
 * from a fixed cycle, or one fixed kind when options.onlyKind names one. Scenarios connect, may
 * register and relay packets, misbehave at some stage, then leave by close or reset. Counts and
 * error texts go into a ChurnTally shared across workers. runChurnRound cuts a round into waves
 * measured in clients and lets worker threads pull items by a shared atomic index. Each scenario
 * returns how many clients it stands for, 2 for pairs and 1 otherwise, whether or not it
 * succeeded.
 */
#include "soak/ChurnClients.h"

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "soak/RawSockets.h"
#include "testclient/Client.h"

namespace Soak {

namespace {

using namespace std::chrono_literals;
using TestClient::Bytes;
using TestClient::Client;

// Serves as the connect timeout, the wait for each answer or relayed packet, and the poll limit in
// halfHandshake.
constexpr std::chrono::milliseconds kAnswerWait{10000};
// How long the router may take to drop a link that sent garbage: far more than it needs,
// so only a link it keeps counts.
constexpr std::chrono::milliseconds kCloseWait{10000};
// A pair relays 3 packets from a to b, then 2 from b to a.
constexpr int kPairPacketsOut = 3;
constexpr int kPairPacketsBack = 2;

// The kinds in the order a wave cycles through them; relay pairs come most often because
// they are what real clients do.
constexpr ChurnKind kCycle[] = {
    ChurnKind::relayClean,        ChurnKind::relayReset,     ChurnKind::halfHandshake,   ChurnKind::webSocketRelay,
    ChurnKind::garbageBeforeTls,  ChurnKind::relayClean,     ChurnKind::resetAfterRegister, ChurnKind::partialHello,
    ChurnKind::garbageAfterTls,   ChurnKind::resetMidRelay,  ChurnKind::relayReset,      ChurnKind::garbageAfterHello,
    ChurnKind::pressureVisitor,   ChurnKind::relayClean,     ChurnKind::manyStreams,     ChurnKind::pressureVisitor};

struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };
struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };

TestClient::ConnectOptions connectOptions(const Options& options) {
  TestClient::ConnectOptions c;
  c.host = options.host;
  c.port = options.port;
  c.timeout = kAnswerWait;
  return c;
}

// Seeded from the item, so the same item always yields the same bytes; byte 0 is then forced to
// `first`. Callers pass sizes of 300 and 700, never zero.
Bytes garbage(std::uint64_t item, std::size_t size, std::uint8_t first) {
  std::mt19937_64 random(item * 0x9E3779B97F4A7C15ull + 17);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  bytes[0] = first;
  return bytes;
}

// Length is 64 + (item + n) % 400, so 64 to 463 bytes. Byte i is item*13 + from*101 + n*7 + i
// truncated to 8 bits. For item 0, from 1, n 2, the packet is 66 bytes starting with 115. The
// receiver rebuilds it to compare.
Bytes pairPacket(std::uint64_t item, int from, int n) {
  Bytes packet(64 + static_cast<std::size_t>((item + static_cast<std::uint64_t>(n)) % 400));
  for (std::size_t i = 0; i < packet.size(); ++i) {
    packet[i] = static_cast<std::uint8_t>(item * 13 + static_cast<std::uint64_t>(from) * 101 + static_cast<std::uint64_t>(n) * 7 + i);
  }
  return packet;
}

// A failed connect is counted and noted with `what` as its prefix; TLS unless told otherwise.
bool connectClient(const Options& options, Client& client, ChurnTally& tally, const char* what,
                   TestClient::Transport transport = TestClient::Transport::tls) {
  TestClient::ConnectOptions c = connectOptions(options);
  c.transport = transport;
  if (client.connect(c)) return true;
  ++tally.connectFailures;
  tally.noteError(std::string(what) + ": " + client.lastError());
  return false;
}

// hello, then registerStream; the router's token on success.
std::optional<std::uint16_t> join(Client& client, const std::string& streamId, std::uint16_t clientToken,
                                  ChurnTally& tally) {
  // Both sides of a pair call this with the same stream id and different client tokens.
  TestClient::RegisterStreamRequest request;
  request.leafId = "soak";
  request.streamId = streamId;
  request.clientToken = clientToken;
  if (!client.sendHello({})) {
    ++tally.registerFailures;
    tally.noteError("hello not sent: " + client.lastError());
    return std::nullopt;
  }
  const auto answer = client.registerStream(request, kAnswerWait);
  // Success needs an ok answer that also carries a server token.
  if (!answer || !answer->ok() || !answer->serverToken) {
    ++tally.registerFailures;
    tally.noteError("registerStream of " + streamId + ": " + (answer ? answer->result : "no answer " + client.lastError()));
    return std::nullopt;
  }
  return answer->serverToken;
}

// `to` must get exactly `count` packets of `from`, each byte for byte.
void relay(Client& from, std::uint16_t fromToken, int fromIndex, Client& to, int count, std::uint64_t item,
           ChurnTally& tally) {
  // All packets are sent before any is awaited; send results are not checked.
  for (int n = 0; n < count; ++n) from.sendStreamData(fromToken, pairPacket(item, fromIndex, n));
  for (int n = 0; n < count; ++n) {
    const auto m = to.receiveOp(TestClient::opForwardStreamMessage, kAnswerWait);
    if (!m) {
      // The first missing packet counts the rest as lost, e.g. count 3 with packet 1 missing adds
      // 2, and stops.
      tally.relayLost += static_cast<std::uint64_t>(count - n);
      tally.noteError("relay pair " + std::to_string(item) + ": packet " + std::to_string(n) + " never arrived");
      return;
    }
    // A changed packet is counted but reading goes on.
    if (m->streamPacket() != pairPacket(item, fromIndex, n)) {
      ++tally.relayCorrupt;
      tally.noteError("relay pair " + std::to_string(item) + ": packet " + std::to_string(n) + " arrived changed");
    }
  }
}

// One member over WebSocket when `webSocket`; a pair that leaves by reset resets both.
int relayPair(const Options& options, std::uint64_t item, bool reset, bool webSocket, ChurnTally& tally) {
  // Returns 2 even on failure, so waves stay measured in planned clients. Only `a` can use
  // WebSocket, and `b` is not connected when `a` fails.
  Client a, b;
  ++tally.relayPairs;
  if (reset) ++tally.resets;
  if (webSocket) ++tally.webSocketClients;
  const auto transport = webSocket ? TestClient::Transport::webSocket : TestClient::Transport::tls;
  if (!connectClient(options, a, tally, "relay client", transport) || !connectClient(options, b, tally, "relay client")) {
    return 2;
  }
  const std::string streamId = "soak-churn-" + std::to_string(item);
  const auto tokenA = join(a, streamId, 1, tally);
  const auto tokenB = join(b, streamId, 2, tally);
  // Relaying needs both tokens, but both members leave below either way.
  if (tokenA && tokenB) {
    relay(a, *tokenA, 0, b, kPairPacketsOut, item, tally);
    relay(b, *tokenB, 1, a, kPairPacketsBack, item, tally);
  }
  if (reset) {
    leaveByReset(a);
    leaveByReset(b);
  } else {
    a.close();
    b.close();
  }
  return 2;
}

// The sender resets right after a burst, while the router may still be reading it and
// fanning it out: the other member must see an in-order, intact prefix of the burst.
int resetMidRelay(const Options& options, std::uint64_t item, ChurnTally& tally) {
  Client a, b;
  ++tally.relayPairs;
  ++tally.resets;
  if (!connectClient(options, a, tally, "relay client") || !connectClient(options, b, tally, "relay client")) return 2;
  const std::string streamId = "soak-churn-" + std::to_string(item);
  const auto tokenA = join(a, streamId, 1, tally);
  const auto tokenB = join(b, streamId, 2, tally);
  if (!tokenA || !tokenB) return 2;
  // Stays 40 packets even if the router has forwarded only part of them when the reset lands.
  constexpr int kBurst = 40;
  for (int n = 0; n < kBurst; ++n) a.sendStreamData(*tokenA, pairPacket(item, 0, n));
  leaveByReset(a);
  // Stops quietly at the first 300 ms gap, since a prefix is allowed. Any packet not matching
  // position n counts, e.g. receiving 0, 1, 3 fails at n = 2.
  for (int n = 0; n < kBurst; ++n) {
    const auto m = b.receiveOp(TestClient::opForwardStreamMessage, std::chrono::milliseconds(300));
    if (!m) break;
    if (m->streamPacket() != pairPacket(item, 0, n)) {
      ++tally.relayCorrupt;
      tally.noteError("reset mid-relay " + std::to_string(item) + ": packet " + std::to_string(n) + " out of order or changed");
      break;
    }
  }
  // The router must still serve the member that stayed.
  TestClient::RegisterStreamRequest again;
  again.leafId = "soak";
  again.streamId = streamId + "-after";
  again.clientToken = 3;
  // No new hello, since b already sent one in join.
  const auto answer = b.registerStream(again, kAnswerWait);
  if (!answer || !answer->ok()) {
    ++tally.registerFailures;
    tally.noteError("reset mid-relay " + std::to_string(item) + ": the staying member got no registration");
  }
  b.close();
  return 2;
}

// hello and registerStream, then a reset before the answer can arrive: the router handles
// the registration of a link that is already gone.
int resetAfterRegister(const Options& options, std::uint64_t item, ChurnTally& tally) {
  // Send results are ignored, as only the router's handling of the reset matters. Stream ids
  // repeat every 16 items, so items 3 and 19 share "soak-gone-3".
  Client client;
  ++tally.resets;
  if (!connectClient(options, client, tally, "reset after register")) return 1;
  TestClient::RegisterStreamRequest request;
  request.leafId = "soak";
  request.streamId = "soak-gone-" + std::to_string(item % 16);  // shared, so others' registrations meet it
  request.clientToken = 5;
  client.sendHello({});
  client.sendRegisterStream(request);
  leaveByReset(client);
  return 1;
}

// Joins the busy stream while its fan-out runs, reads a few packets (each intact and later
// than the one before), then leaves by close, reset or unregisterStream.
int pressureVisitor(const Options& options, std::uint64_t item, ChurnTally& tally) {
  // Uses client token 9 on the stream named by pressureStreamId. intactSequence checks each packet
  // against the configured payload, and sequences must rise strictly.
  Client client;
  ++tally.pressureVisitors;
  if (!connectClient(options, client, tally, "pressure visitor")) return 1;
  const auto token = join(client, pressureStreamId(options), 9, tally);
  if (!token) return 1;
  std::uint32_t last = 0;
  for (int n = 0; n < 20; ++n) {
    const auto m = client.receiveOp(TestClient::opForwardStreamMessage, std::chrono::milliseconds(500));
    if (!m) break;  // the sender may be waiting for its readers
    const std::optional<std::uint32_t> sequence = intactSequence(m->streamPacket(), options.payload);
    if (!sequence || *sequence <= last) {
      ++tally.relayCorrupt;
      tally.noteError("pressure visitor " + std::to_string(item) + ": a packet out of order or changed");
      break;
    }
    last = *sequence;
    ++tally.visitorPackets;
  }
  // Items from the cycle land on 12, 15, 28, 31, 44 and so on, so items 12, 28 and 44 leave by
  // close, reset and unregisterStream.
  switch (item % 3) {
    case 0: client.close(); break;
    case 1: leaveByReset(client); break;
    default: {
      // A transaction of 0 is read as not sent and counts like a missing answer.
      const std::uint32_t transaction = client.sendUnregisterStream(*token);
      if (transaction == 0 ||
          !client.receiveOp(TestClient::opUnregisterStreamResponse, kAnswerWait, transaction)) {
        ++tally.registerFailures;
        tally.noteError("pressure visitor " + std::to_string(item) + ": no answer to unregisterStream");
      }
      client.close();
    }
  }
  return 1;
}

// One link registered on many streams at once, then gone by reset: every one of its
// streams must be settled.
int manyStreams(const Options& options, std::uint64_t item, ChurnTally& tally) {
  // Registers streams 0 to 23 with client tokens 100 to 123, stopping at the first failed one,
  // then always resets.
  Client client;
  ++tally.resets;
  if (!connectClient(options, client, tally, "many streams")) return 1;
  if (!client.sendHello({})) return 1;
  for (int n = 0; n < 24; ++n) {
    TestClient::RegisterStreamRequest request;
    request.leafId = "soak";
    request.streamId = "soak-many-" + std::to_string(item) + "-" + std::to_string(n);
    request.clientToken = static_cast<std::uint16_t>(100 + n);
    const auto answer = client.registerStream(request, kAnswerWait);
    if (!answer || !answer->ok()) {
      ++tally.registerFailures;
      tally.noteError("many streams " + std::to_string(item) + ": stream " + std::to_string(n) + " not registered");
      break;
    }
  }
  leaveByReset(client);
  return 1;
}

// Built once on first call and shared by every thread. Peer checks are off because the handshake
// is never finished. A failed creation stays null for later calls.
SSL_CTX* handshakeContext() {
  static const std::unique_ptr<SSL_CTX, SslCtxFree> context = [] {
    std::unique_ptr<SSL_CTX, SslCtxFree> c(SSL_CTX_new(TLS_client_method()));
    if (c) SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return context.get();
}

// Connects plain TCP, sends only a ClientHello and waits for a reply before leaving.
int halfHandshake(const Options& options, ChurnTally& tally) {
  ++tally.halfHandshakes;
  std::string error;
  Socket s = tcpConnect(options, error);
  if (!s.valid()) {
    ++tally.connectFailures;
    tally.noteError("half handshake: " + error);
    return 1;
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(handshakeContext()));
  if (!ssl || SSL_set_fd(ssl.get(), s.fd()) != 1) {
    tally.noteError("half handshake: no SSL object");
    return 1;
  }
  (void)::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
  // Sends the ClientHello and stops, wanting to read the server's first flight.
  (void)SSL_connect(ssl.get());
  // No readable reply within kAnswerWait, or a poll error, counts as a connect failure.
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kAnswerWait.count())) != 1) {
    ++tally.connectFailures;
    tally.noteError("half handshake: the router never answered the ClientHello");
  }
  // Applied while the descriptor is still open. Freeing the SSL object does not close a descriptor
  // given by SSL_set_fd, so the Socket closes it on return.
  armReset(s.fd());
  ssl.reset();
  return 1;
}

// Counted with half handshakes, and returns 1 even when the connect fails.
int partialHello(const Options& options, ChurnTally& tally) {
  ++tally.halfHandshakes;
  std::string error;
  Socket s = tcpConnect(options, error);
  if (!s.valid()) {
    ++tally.connectFailures;
    tally.noteError("partial hello: " + error);
    return 1;
  }
  // A handshake record announcing 512 bytes, of which only the start arrives.
  const std::uint8_t start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03, 0x5A, 0x5A};
  (void)writeAll(s.fd(), start, sizeof start);
  // Holds the link briefly with the record unfinished before the close.
  std::this_thread::sleep_for(20ms);
  return 1;  // the socket's close sends FIN
}

// Even items send the HTTP upgrade text and odd items 700 random bytes starting 0x42. A link
// counts as kept only if the write succeeded and no close came within kCloseWait.
int garbageBeforeTls(const Options& options, std::uint64_t item, ChurnTally& tally) {
  ++tally.garbageBeforeTls;
  std::string error;
  Socket s = tcpConnect(options, error);
  if (!s.valid()) {
    ++tally.connectFailures;
    tally.noteError("garbage before TLS: " + error);
    return 1;
  }
  // Alternately a plain-text request to the TLS port and random bytes.
  Bytes bytes;
  if (item % 2 == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n";
    bytes.assign(request.begin(), request.end());
  } else {
    bytes = garbage(item, 700, 0x42);
  }
  if (writeAll(s.fd(), bytes.data(), bytes.size()) && !waitForPeerClose(s.fd(), kCloseWait)) {
    ++tally.garbageNotClosed;
    tally.noteError("garbage before TLS: the router kept the link");
  }
  return 1;
}

// With afterHello the client joins first, and a failed join returns without sending garbage. Even
// items then reset; odd items leave when the client goes out of scope.
int garbageAfterTls(const Options& options, std::uint64_t item, bool afterHello, ChurnTally& tally) {
  ++tally.garbageAfterTls;
  Client client;
  if (!connectClient(options, client, tally, "garbage after TLS")) return 1;
  if (afterHello && !join(client, "soak-garbage-" + std::to_string(item), 7, tally)) return 1;
  // A first byte that is no protocol version: the link cannot be read past it.
  if (client.sendRaw(garbage(item, 300, 0x7F)) && !client.waitForClose(kCloseWait)) {
    ++tally.garbageNotClosed;
    tally.noteError(std::string("garbage after ") + (afterHello ? "registerStream" : "TLS") + ": the router kept the link");
  }
  if (item % 2 == 0) leaveByReset(client);
  return 1;
}

}  // namespace

// The cycle has 16 entries, and each round starts at a multiple of 1'000'000, which is divisible
// by 16. Item 1'000'005 thus maps to index 5, relayClean.
ChurnKind churnKindOf(std::uint64_t item) { return kCycle[item % std::size(kCycle)]; }

// Every kind appears in the cycle, so every name from churnKindName is found. An unknown name
// gives nullopt, which runChurnRound treats as using the cycle.
std::optional<ChurnKind> churnKindNamed(const std::string& name) {
  for (const ChurnKind kind : kCycle) {
    if (name == churnKindName(kind)) return kind;
  }
  return std::nullopt;
}

// Must match what each scenario returns, since waves are planned with these counts and counted
// with the returns.
int churnKindClients(ChurnKind kind) {
  switch (kind) {
    case ChurnKind::relayClean:
    case ChurnKind::relayReset:
    case ChurnKind::webSocketRelay:
    case ChurnKind::resetMidRelay: return 2;
    default: return 1;
  }
}

const char* churnKindName(ChurnKind kind) {
  switch (kind) {
    case ChurnKind::relayClean: return "relayClean";
    case ChurnKind::relayReset: return "relayReset";
    case ChurnKind::webSocketRelay: return "webSocketRelay";
    case ChurnKind::resetMidRelay: return "resetMidRelay";
    case ChurnKind::resetAfterRegister: return "resetAfterRegister";
    case ChurnKind::pressureVisitor: return "pressureVisitor";
    case ChurnKind::manyStreams: return "manyStreams";
    case ChurnKind::halfHandshake: return "halfHandshake";
    case ChurnKind::partialHello: return "partialHello";
    case ChurnKind::garbageBeforeTls: return "garbageBeforeTls";
    case ChurnKind::garbageAfterTls: return "garbageAfterTls";
    case ChurnKind::garbageAfterHello: return "garbageAfterHello";
  }
  return "?";
}

// Adds each item's client count to tally.clients as well as returning it.
int runChurnItem(const Options& options, ChurnKind kind, std::uint64_t item, ChurnTally& tally) {
  int used = 0;
  switch (kind) {
    case ChurnKind::relayClean: used = relayPair(options, item, false, false, tally); break;
    case ChurnKind::relayReset: used = relayPair(options, item, true, false, tally); break;
    // WebSocket pairs reset on odd items and close cleanly on even ones.
    case ChurnKind::webSocketRelay: used = relayPair(options, item, item % 2 == 1, true, tally); break;
    case ChurnKind::resetMidRelay: used = resetMidRelay(options, item, tally); break;
    case ChurnKind::resetAfterRegister: used = resetAfterRegister(options, item, tally); break;
    case ChurnKind::pressureVisitor: used = pressureVisitor(options, item, tally); break;
    case ChurnKind::manyStreams: used = manyStreams(options, item, tally); break;
    case ChurnKind::halfHandshake: used = halfHandshake(options, tally); break;
    case ChurnKind::partialHello: used = partialHello(options, tally); break;
    case ChurnKind::garbageBeforeTls: used = garbageBeforeTls(options, item, tally); break;
    case ChurnKind::garbageAfterTls: used = garbageAfterTls(options, item, false, tally); break;
    case ChurnKind::garbageAfterHello: used = garbageAfterTls(options, item, true, tally); break;
  }
  tally.clients += static_cast<std::uint64_t>(used);
  return used;
}

// Item numbers start at round * 1'000'000, which keeps stream ids distinct between rounds while a
// round uses fewer items than that.
std::uint64_t runChurnRound(const Options& options, std::uint64_t round, ChurnTally& tally,
                            const std::function<bool()>& stop) {
  const std::optional<ChurnKind> only = churnKindNamed(options.onlyKind);
  const auto kindOf = [&](std::uint64_t item) { return only ? *only : churnKindOf(item); };
  const std::uint64_t firstItem = round * 1'000'000;
  std::uint64_t next = firstItem;
  std::uint64_t clients = 0;
  while (clients < static_cast<std::uint64_t>(options.clientsPerRound) && !stop()) {
    // A wave: items up to waveSize clients (a relay pair counts two), shared by the workers.
    std::vector<std::uint64_t> wave;
    std::uint64_t waveClients = 0;
    // The last item may push a wave past waveSize. For clientsPerRound 10 and waveSize 4, the
    // cycle gives waves of 4 (two pairs), 4 (1+2+1) and 2 (one pair).
    while (waveClients < static_cast<std::uint64_t>(options.waveSize) &&
           clients + waveClients < static_cast<std::uint64_t>(options.clientsPerRound)) {
      const ChurnKind kind = kindOf(next);
      waveClients += static_cast<std::uint64_t>(churnKindClients(kind));
      wave.push_back(next++);
    }
    // Each worker fetches and increments `taken`, so every item runs once. A worker stops when the
    // index passes the wave's end or stop() turns true.
    std::atomic<std::size_t> taken{0};
    std::atomic<std::uint64_t> used{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < options.churnThreads; ++t) {
      workers.emplace_back([&] {
        for (std::size_t i = taken++; i < wave.size() && !stop(); i = taken++) {
          used += static_cast<std::uint64_t>(runChurnItem(options, kindOf(wave[i]), wave[i], tally));
        }
      });
    }
    for (auto& w : workers) w.join();
    // Counts only the clients the run items reported, which is fewer than planned when stop() cut
    // a wave short.
    clients += used.load();
    // The pause comes only between waves and is skipped once stop() is true.
    if (options.wavePauseMs > 0 && !stop()) std::this_thread::sleep_for(std::chrono::milliseconds(options.wavePauseMs));
  }
  return clients;
}

}  // namespace Soak
