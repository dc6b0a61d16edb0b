#include "soak/ChurnClients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "testclient/Client.h"

namespace Soak {

namespace {

using namespace std::chrono_literals;
using TestClient::Bytes;
using TestClient::Client;

constexpr std::chrono::milliseconds kAnswerWait{10000};
// How long the router may take to drop a link that sent garbage: far more than it needs,
// so only a link it keeps counts.
constexpr std::chrono::milliseconds kCloseWait{10000};
constexpr int kPairPacketsOut = 3;
constexpr int kPairPacketsBack = 2;

// The kinds in the order a wave cycles through them; relay pairs come most often because
// they are what real clients do.
constexpr ChurnKind kCycle[] = {ChurnKind::relayClean,     ChurnKind::relayReset,      ChurnKind::halfHandshake,
                                ChurnKind::relayClean,     ChurnKind::garbageBeforeTls, ChurnKind::relayReset,
                                ChurnKind::partialHello,   ChurnKind::garbageAfterTls,  ChurnKind::relayClean,
                                ChurnKind::garbageAfterHello};

struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { closeNow(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// SO_LINGER with a zero time-out turns the close into a TCP reset.
void armReset(int fd) {
  const linger hard{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// A connected TCP socket (blocking) or an invalid one with `error` set.
Socket tcpConnect(const Options& options, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0 || !found) {
    error = "bad address " + options.host;
    return Socket();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  Socket s(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    error = std::string("socket: ") + std::strerror(errno);
    return s;
  }
  const timeval bound{10, 0};
  (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  (void)::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (::connect(s.fd(), found->ai_addr, found->ai_addrlen) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    s.closeNow();
  }
  return s;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads and discards until the far end closes (end of stream or reset); false when it
// still holds the link at the deadline.
bool waitForPeerClose(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

// Leaves a connected client by TCP reset, without close_notify: the socket is swapped for
// a fresh unconnected one so the client's own close later touches nothing on the wire.
void leaveByReset(Client& client) {
  const int fd = client.nativeHandle();
  if (fd >= 0) {
    armReset(fd);
    const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare >= 0) {
      (void)::dup2(spare, fd);  // drops the last reference to the connected socket: a reset
      ::close(spare);
    }
  }
  client.close();
}

TestClient::ConnectOptions connectOptions(const Options& options) {
  TestClient::ConnectOptions c;
  c.host = options.host;
  c.port = options.port;
  c.timeout = kAnswerWait;
  return c;
}

Bytes garbage(std::uint64_t item, std::size_t size, std::uint8_t first) {
  std::mt19937_64 random(item * 0x9E3779B97F4A7C15ull + 17);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  bytes[0] = first;
  return bytes;
}

Bytes pairPacket(std::uint64_t item, int from, int n) {
  Bytes packet(64 + static_cast<std::size_t>((item + static_cast<std::uint64_t>(n)) % 400));
  for (std::size_t i = 0; i < packet.size(); ++i) {
    packet[i] = static_cast<std::uint8_t>(item * 13 + static_cast<std::uint64_t>(from) * 101 + static_cast<std::uint64_t>(n) * 7 + i);
  }
  return packet;
}

bool connectClient(const Options& options, Client& client, ChurnTally& tally, const char* what) {
  if (client.connect(connectOptions(options))) return true;
  ++tally.connectFailures;
  tally.noteError(std::string(what) + ": " + client.lastError());
  return false;
}

// hello, then registerStream; the router's token on success.
std::optional<std::uint16_t> join(Client& client, const std::string& streamId, std::uint16_t clientToken,
                                  ChurnTally& tally) {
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
  for (int n = 0; n < count; ++n) from.sendStreamData(fromToken, pairPacket(item, fromIndex, n));
  for (int n = 0; n < count; ++n) {
    const auto m = to.receiveOp(TestClient::opForwardStreamMessage, kAnswerWait);
    if (!m) {
      tally.relayLost += static_cast<std::uint64_t>(count - n);
      tally.noteError("relay pair " + std::to_string(item) + ": packet " + std::to_string(n) + " never arrived");
      return;
    }
    if (m->streamPacket() != pairPacket(item, fromIndex, n)) {
      ++tally.relayCorrupt;
      tally.noteError("relay pair " + std::to_string(item) + ": packet " + std::to_string(n) + " arrived changed");
    }
  }
}

int relayPair(const Options& options, std::uint64_t item, bool reset, ChurnTally& tally) {
  Client a, b;
  ++tally.relayPairs;
  if (reset) ++tally.resets;
  if (!connectClient(options, a, tally, "relay client") || !connectClient(options, b, tally, "relay client")) return 2;
  const std::string streamId = "soak-churn-" + std::to_string(item);
  const auto tokenA = join(a, streamId, 1, tally);
  const auto tokenB = join(b, streamId, 2, tally);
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

SSL_CTX* handshakeContext() {
  static const std::unique_ptr<SSL_CTX, SslCtxFree> context = [] {
    std::unique_ptr<SSL_CTX, SslCtxFree> c(SSL_CTX_new(TLS_client_method()));
    if (c) SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return context.get();
}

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
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kAnswerWait.count())) != 1) {
    ++tally.connectFailures;
    tally.noteError("half handshake: the router never answered the ClientHello");
  }
  armReset(s.fd());
  ssl.reset();
  return 1;
}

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
  std::this_thread::sleep_for(20ms);
  return 1;  // the socket's close sends FIN
}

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

ChurnKind churnKindOf(std::uint64_t item) { return kCycle[item % std::size(kCycle)]; }

const char* churnKindName(ChurnKind kind) {
  switch (kind) {
    case ChurnKind::relayClean: return "relayClean";
    case ChurnKind::relayReset: return "relayReset";
    case ChurnKind::halfHandshake: return "halfHandshake";
    case ChurnKind::partialHello: return "partialHello";
    case ChurnKind::garbageBeforeTls: return "garbageBeforeTls";
    case ChurnKind::garbageAfterTls: return "garbageAfterTls";
    case ChurnKind::garbageAfterHello: return "garbageAfterHello";
  }
  return "?";
}

int runChurnItem(const Options& options, ChurnKind kind, std::uint64_t item, ChurnTally& tally) {
  int used = 0;
  switch (kind) {
    case ChurnKind::relayClean: used = relayPair(options, item, false, tally); break;
    case ChurnKind::relayReset: used = relayPair(options, item, true, tally); break;
    case ChurnKind::halfHandshake: used = halfHandshake(options, tally); break;
    case ChurnKind::partialHello: used = partialHello(options, tally); break;
    case ChurnKind::garbageBeforeTls: used = garbageBeforeTls(options, item, tally); break;
    case ChurnKind::garbageAfterTls: used = garbageAfterTls(options, item, false, tally); break;
    case ChurnKind::garbageAfterHello: used = garbageAfterTls(options, item, true, tally); break;
  }
  tally.clients += static_cast<std::uint64_t>(used);
  return used;
}

std::uint64_t runChurnRound(const Options& options, std::uint64_t round, ChurnTally& tally,
                            const std::function<bool()>& stop) {
  const std::uint64_t firstItem = round * 1'000'000;
  std::uint64_t next = firstItem;
  std::uint64_t clients = 0;
  while (clients < static_cast<std::uint64_t>(options.clientsPerRound) && !stop()) {
    // A wave: items up to waveSize clients (a relay pair counts two), shared by the workers.
    std::vector<std::uint64_t> wave;
    std::uint64_t waveClients = 0;
    while (waveClients < static_cast<std::uint64_t>(options.waveSize) &&
           clients + waveClients < static_cast<std::uint64_t>(options.clientsPerRound)) {
      const ChurnKind kind = churnKindOf(next);
      waveClients += (kind == ChurnKind::relayClean || kind == ChurnKind::relayReset) ? 2 : 1;
      wave.push_back(next++);
    }
    std::atomic<std::size_t> taken{0};
    std::atomic<std::uint64_t> used{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < options.churnThreads; ++t) {
      workers.emplace_back([&] {
        for (std::size_t i = taken++; i < wave.size() && !stop(); i = taken++) {
          used += static_cast<std::uint64_t>(runChurnItem(options, churnKindOf(wave[i]), wave[i], tally));
        }
      });
    }
    for (auto& w : workers) w.join();
    clients += used.load();
    if (options.wavePauseMs > 0 && !stop()) std::this_thread::sleep_for(std::chrono::milliseconds(options.wavePauseMs));
  }
  return clients;
}

}  // namespace Soak
