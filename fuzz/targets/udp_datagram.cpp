// The UDP streaming receive path, for each of the four crypto types: the socket's read
// callback (receive, decryption, header and payload checks) and the task on the main
// queue that follows (the link lookup, the counter checks, the keep-alive reply and the
// hand-over to the fan-out). The link is a real link without a transport that agreed
// to UDP streaming through its hello.
//
// A random datagram almost never decrypts, so the first byte also chooses between the
// bytes as they go on the wire and the bytes as the plaintext of a datagram sealed
// with this run's key by the independent test client (the router makes a fresh
// password each run: the sealed inputs are the ones that stay reproducible).
//  byte 0: bits 0-1 crypto type - 1, bit 2 sealed, bit 3 forget the counter first.

#include <event2/event.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "FakeConnectionHost.h"
#include "FakeLink.h"
#include "FuzzSupport.h"
#include "config/ZentrailServer.h"
#include "net/Connection.h"
#include "net/WireMessage.h"
#include "router/ConnectionMap.h"
#include "router/RoutingMap.h"
#include "router/UdpStreaming.h"
#include "shared/BufferPool.h"
#include "shared/ByteOrder.h"
#include "shared/TaskExecutor.h"
#include "support/FreePorts.h"
#include "testclient/UdpStreamingClient.h"
#include "testclient/WireCodec.h"

namespace {

constexpr uint64_t kLinkId = 1;

class StreamingHost final : public IUdpStreamingHost {
 public:
  StreamingHost() : base_(event_base_new()) {
    queue_.setName("ztMainQ");
    queue_.start(0);
  }
  ~StreamingHost() override {
    queue_.stop();
    event_base_free(base_);
  }

  TaskExecutor& streamingQueue() override { return queue_; }
  bool isStreamingHostRunning() const override { return true; }
  event_base* pickStreamingIoPool() override { return base_; }
  int64_t streamingNowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  BufferPool& primaryBufferPool() override { return primary_; }
  BufferPool& datagramBufferPool() override { return datagrams_; }
  RouterTrafficCounters& trafficCounters() override { return counters_; }
  void forwardStreamedMessage(IConnection&, RefPtr<ReferencedBuffer> message) override {
    // The receive path promises one whole op-9 message with its token, header in host
    // order: the fan-out cuts by that header.
    const std::optional<ProtocolUtils::MessageHeader> header = ProtocolUtils::headerOf(*message);
    if (!header || header->op != 9 ||
        header->payloadSize + ProtocolUtils::kHeaderSize != message->length() ||
        header->payloadSize < ProtocolUtils::kStreamTokenSize) {
      std::abort();
    }
  }
  void countStreamingTaskKind(int) override {}
  void sendServerMediaStreamingInfo(uint64_t) override {}

 private:
  event_base* base_;
  TaskExecutor queue_;
  BufferPool primary_;
  BufferPool datagrams_;
  RouterTrafficCounters counters_;
};

// One router's streaming path of one crypto type, with its link and a client.
struct Path {
  explicit Path(int32_t cryptoType) {
    linkHost.udpStreamingCryptoType = cryptoType;
    ConfigurationObjects::ZentrailServer configuration;
    configuration.udpStreaming.enabled = true;
    configuration.udpStreaming.cryptoType = static_cast<ConfigurationObjects::UdpStreamingCryptoType>(cryptoType);
    configuration.udpStreaming.listenPort = freeUdpPort();
    configuration.udpStreaming.ipv4.enabled = true;
    configuration.udpStreaming.ipv6.enabled = false;
    if (!streaming.settle(configuration) || !streaming.isEncrypted()) std::abort();
    streaming.openSocket();
    if (streaming.boundPort() == 0) std::abort();

    // The offer goes to a recording link first, for the client's key.
    RefPtr<FakeLink> recorder = makeRef<FakeLink>(kLinkId);
    recorder->udpStreaming = true;
    connections.insert(kLinkId, recorder);
    host.streamingQueue().submitAndWait("offer", [this] { streaming.sendServerMediaStreamingInfo(kLinkId); });
    connections.take(kLinkId);
    if (recorder->sent.empty()) std::abort();
    const std::vector<uint8_t>& bytes = recorder->sent.front().bytes;
    TestClient::Message message;
    message.op = Utils::readBigEndian16(bytes.data() + ProtocolUtils::kOpOffset);
    message.payload.assign(bytes.begin() + ProtocolUtils::kHeaderSize, bytes.end());
    std::optional<TestClient::StreamingOffer> offer = TestClient::StreamingOffer::fromMessage(message);
    if (!offer) std::abort();
    // The recording link has no address family, so the offer names no port.
    offer->port = static_cast<uint16_t>(streaming.boundPort());
    if (!client.start(*offer, "127.0.0.1")) std::abort();

    // The real link, agreed to UDP streaming with the type in its hello.
    link = makeRef<Connection>(nullptr, kLinkId, -1, &linkHost, nullptr);
    if (!link->start()) std::abort();
    const char* names[] = {"", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv", "sharedKeyChaCha20FullIv",
                           "sharedKeyChaCha20IdxIv"};
    const TestClient::Bytes hello =
        TestClient::encodeJsonMessage(19, 1, {{"capabilities", {"udpStreaming", names[cryptoType]}}});
    if (!link->processReceivedData(hello.data(), hello.size()) || !link->supportsUdpStreaming()) std::abort();
    connections.insert(kLinkId, link);
  }

  // Declared so that the link outlives nothing it points to: its host goes last.
  FakeConnectionHost linkHost;
  StreamingHost host;
  RoutingMap routing;
  ConnectionMap connections;
  UdpStreaming streaming{routing, connections, host};
  RefPtr<Connection> link;
  TestClient::UdpStreamingClient client;
};

Path& pathFor(int32_t cryptoType) {
  static std::unique_ptr<Path> paths[4];
  std::unique_ptr<Path>& path = paths[cryptoType - 1];
  if (!path) path = std::make_unique<Path>(cryptoType);
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  Fuzz::Input input(data, size);
  const uint8_t setup = input.byte();
  Path& path = pathFor((setup & 3) + 1);
  const std::string_view rest = input.rest();
  const TestClient::Bytes bytes(rest.begin(), rest.end());
  if ((setup & 8) != 0) path.link->setLastUdpRxCtr(0);

  TestClient::Bytes datagram = bytes;
  if ((setup & 4) != 0) datagram = path.client.cipher()->encrypt(bytes);
  if (datagram.empty() || datagram.size() > UdpStreaming::kReceiveBufferLength) return 0;
  if (!path.client.sendRaw(datagram)) std::abort();
  UdpStreaming::cb_udpMediaSocket(-1, EV_READ, &path.streaming);
  // The task it posted has run once this one has.
  path.host.streamingQueue().submitAndWait("drain", [] {});
  // A keep-alive answer waits at the client: read it so the socket never fills.
  while (path.client.receive(std::chrono::milliseconds(0))) {
  }
  return 0;
}
