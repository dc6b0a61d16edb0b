// The WebSocket side of a server link: the upgrade request, then binary frames whose
// payloads go on, as the link hands them, to a link's deframer and op dispatch.
//
// Input: a byte that splits the stream into reads, two bytes (big-endian) giving the
// length of the first read (the upgrade request, so frames can follow in later reads),
// then the stream. Reads are offered to the upgrade while the session wants them,
// exactly as the link's read path does; after the upgrade they are frames; a refused
// upgrade's bytes go to the deframer, which refuses them.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "FakeConnectionHost.h"
#include "FuzzSupport.h"
#include "net/Connection.h"
#include "net/WebSocket.h"

namespace {

class LinkSink final : public IWebSocketMessageSink {
 public:
  explicit LinkSink(Connection& link) : link_(link) {}
  bool onWebSocketMessage(const uint8_t* bytes, size_t length) override {
    if (length > WebSocketSession::kMaxFramePayload) std::abort();
    return link_.processReceivedData(bytes, length);
  }

 private:
  Connection& link_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  Fuzz::Input input(data, size);
  const uint8_t split = input.byte();
  const size_t firstRead = input.u16();
  const std::string_view stream = input.rest();

  FakeConnectionHost host;
  RefPtr<Connection> link = makeRef<Connection>(nullptr, 43, -1, &host, nullptr);
  if (!link->start()) std::abort();
  LinkSink sink(*link);
  WebSocketSession session(link.get());
  session.reset();

  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  auto onRead = [&](const uint8_t* read, size_t count) {
    if (session.isUpgraded()) {
      const bool ok = session.processFrames(read, count, sink) == WebSocketSession::ReadResult::ok;
      if (session.pendingBytes() > WebSocketSession::kMaxReassembly) std::abort();
      return ok;
    }
    if (link->partialMessageBytes() == 0 && session.wantsUpgradeBytes(read, count)) {
      const WebSocketSession::UpgradeResult result = session.offerUpgrade(read, count);
      switch (result.outcome) {
        case WebSocketSession::UpgradeOutcome::needMore:
          return true;
        case WebSocketSession::UpgradeOutcome::upgraded:
          if (result.response.empty()) std::abort();
          return true;
        case WebSocketSession::UpgradeOutcome::refused:
          return link->processReceivedData(reinterpret_cast<const uint8_t*>(result.refusedBytes.data()),
                                           result.refusedBytes.size());
      }
    }
    return link->processReceivedData(read, count);
  };
  const size_t first = std::min(firstRead, stream.size());
  if (first == 0 || onRead(bytes, first)) {
    Fuzz::forEachRead(stream.size() - first, split,
                      [&](size_t offset, size_t count) { return onRead(bytes + first + offset, count); });
  }

  // Our own frames: whatever we build must unframe to the same bytes.
  if (!stream.empty()) {
    const size_t length = std::min(stream.size(), ProtocolUtils::kMaxMessageSize);
    SmartBuffer<unsigned char> frame;
    WebSocketSession::buildFrame(bytes, length, 0x5A5A1234u, frame);
    if (frame.length() != WebSocketSession::frameSize(length)) std::abort();
    struct Check final : IWebSocketMessageSink {
      const uint8_t* expected;
      size_t length;
      bool seen = false;
      bool onWebSocketMessage(const uint8_t* got, size_t n) override {
        if (n != length || std::memcmp(got, expected, n) != 0) std::abort();
        seen = true;
        return true;
      }
    } check;
    check.expected = bytes;
    check.length = length;
    WebSocketSession reader(nullptr);
    reader.reset();
    const char kUpgrade[] =
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\n\r\n";
    if (reader.offerUpgrade(reinterpret_cast<const uint8_t*>(kUpgrade), sizeof kUpgrade - 1).outcome !=
        WebSocketSession::UpgradeOutcome::upgraded) {
      std::abort();
    }
    if (reader.processFrames(frame.data(), frame.length(), check) != WebSocketSession::ReadResult::ok || !check.seen) {
      std::abort();
    }
  }
  link->stop();
  return 0;
}
