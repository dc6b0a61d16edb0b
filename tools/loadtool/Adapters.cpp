/*
 * Turns a load client's byte stream into packets for three kinds of server: the router's binary
 * link protocol, MQTT 3.1.1 or 5, and NATS. Each has its own adapter behind one interface. begin
 * queues the set-up messages in conn.out. consume walks the buffered input one frame at a time,
 * hands data to the sink and moves conn.state to ready once the set-up is answered. appendPublish
 * frames one outgoing packet. A partial frame is left in the input for the next call, and a
 * protocol error fills conn.error and returns false.
 */
#include "loadtool/Adapters.h"

#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testclient/WireCodec.h"

namespace LoadTool {

namespace {

// Copies raw bytes onto the end of a send buffer; the text overload below does the same for NATS
// lines and MQTT strings.
void append(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
  out.insert(out.end(), data, data + size);
}

void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// ---------------------------------------------------------------------------------------
// The router's link protocol: hello, registerStream (answered by op 2 with our server
// token), then op 9 both ways. The router never echoes a packet to its sender.
class ZtAdapter final : public ProtocolAdapter {
 public:
  explicit ZtAdapter(bool udpStreaming) : udpStreaming_(udpStreaming) {}

  void begin(Conn& conn) override {
    // "noMessageSigning": the registration answer's signature costs the router a
    // signature per client, which only slows the set-up of a few hundred links.
    nlohmann::json capabilities = nlohmann::json::array({"noMessageSigning"});
    if (wantsUdp(conn)) {
      // Every crypto type the datagram side can speak: the router's offer names the one
      // it runs with.
      for (const char* name : {"udpStreaming", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv",
                               "sharedKeyChaCha20FullIv", "sharedKeyChaCha20IdxIv"}) {
        capabilities.push_back(name);
      }
    }
    // The hello and the registration are queued together without waiting; the registration's
    // answer is handled in consume as opRegisterStreamResponse.
    const auto hello = TestClient::encodeJsonMessage(TestClient::opHello, 0, {{"capabilities", capabilities}});
    append(conn.out, hello.data(), hello.size());
    // Both names come from the connection index and the stream number, so all participants of one
    // stream register the same streamId.
    const nlohmann::json request = {{"leafId", "load-" + std::to_string(conn.index)},
                                    {"deviceId", ""},
                                    {"nodeId", ""},
                                    {"streamId", "load-stream-" + std::to_string(conn.stream)},
                                    {"missionId", ""},
                                    {"clientToken", 1},
                                    {"securityLevel", 0},
                                    {"forwardToUnicastMesh", false}};
    const auto registration = TestClient::encodeJsonMessage(TestClient::opRegisterStream, 1, request);
    append(conn.out, registration.data(), registration.size());
  }

  bool consume(Conn& conn, PacketSink& sink) override {
    // Loops while at least one whole header is buffered; a frame whose payload is still incomplete
    // breaks out and keeps its bytes for the next call.
    while (conn.inputSize() >= TestClient::kHeaderSize) {
      const std::uint8_t* h = conn.input();
      if (h[0] != TestClient::kProtocolVersion) return fail(conn, "invalid protocol version from the router");
      // The payload length is the big-endian field at bytes 8 and 9 and the op is at bytes 2 and
      // 3, the same layout appendPublish writes.
      const std::size_t size = readBigEndian16(h + 8);
      if (conn.inputSize() < TestClient::kHeaderSize + size) break;
      const std::uint16_t op = readBigEndian16(h + 2);
      const std::uint8_t* payload = h + TestClient::kHeaderSize;
      if (op == TestClient::opForwardStreamMessage) {
        // Stream data opens with the sender's two-byte token, which is stripped before the sink
        // sees it; a payload of 0 or 1 bytes cannot hold the token and ends the link.
        if (size < 2) return fail(conn, "stream data without a token");
        sink.onPacket(conn, payload + 2, size - 2);
      } else if (op == TestClient::opRegisterStreamResponse) {
        // Parsed without exceptions: a bad body gives a discarded value, which fails is_object and
        // is reported with its raw text.
        const auto answer = nlohmann::json::parse(payload, payload + size, nullptr, false);
        if (!answer.is_object() || answer.value("result", std::string()) != "OK" || !answer.contains("serverToken")) {
          return fail(conn, "registration refused: " + std::string(payload, payload + size));
        }
        // Stored for appendPublish, which puts this token in front of every packet the link sends.
        conn.token = answer["serverToken"].get<std::uint16_t>();
        // A receiver on the UDP path is ready once its datagram side is live.
        if (wantsUdp(conn)) conn.udp.registered = true;
        else conn.state = Conn::State::ready;
      } else if (wantsUdp(conn)) {
        if (op == TestClient::opServerMediaStreamingInfo) {
          TestClient::Message message;
          message.op = op;
          message.payload.assign(payload, payload + size);
          // fromMessage reads a Message, so the frame is copied into one first; an empty result
          // ends the link.
          auto offer = TestClient::StreamingOffer::fromMessage(message);
          if (!offer) return fail(conn, "unreadable UDP streaming offer: " + std::string(payload, payload + size));
          conn.udp.offer = std::move(offer);
        } else if (op == TestClient::opUdpStreamingRxOk) {
          conn.udp.routerReceivesUs = true;
        } else if (op == TestClient::opRoundtripResponse) {
          conn.udp.roundtripAnswered = true;
        } else if (op == TestClient::opUdpStreamingUnavailable) {
          // Clearing routerReceivesUs means an earlier rx-ok no longer counts once the router
          // reports the datagram path unavailable.
          conn.udp.unavailable = true;
          conn.udp.routerReceivesUs = false;
        }
      }
      // Anything else (UDP streaming offers to a client that did not ask, round trips) is
      // not ours to answer.
      conn.consumeInput(TestClient::kHeaderSize + size);
    }
    return true;
  }

  void appendPublish(Conn& conn, const std::uint8_t* packet, std::size_t size) override {
    // The payload is the token plus the packet, so a 100-byte packet gives payloadSize 102,
    // written as 0x00 0x66.
    const std::size_t payloadSize = size + 2;
    // Layout as consume reads it: the version in byte 0, the op in byte 3 with byte 2 zero, the
    // payload length in bytes 8 and 9, then the token in bytes 10 and 11 as the start of the
    // payload.
    const std::uint8_t header[12] = {TestClient::kProtocolVersion, 0, 0, TestClient::opForwardStreamMessage, 0, 0, 0, 0,
                                     static_cast<std::uint8_t>(payloadSize >> 8), static_cast<std::uint8_t>(payloadSize),
                                     static_cast<std::uint8_t>(conn.token >> 8), static_cast<std::uint8_t>(conn.token)};
    append(conn.out, header, sizeof(header));
    append(conn.out, packet, size);
  }

 private:
  // A link takes the UDP path only when the adapter was built with udpStreaming and this Conn
  // wants it.
  bool wantsUdp(const Conn& conn) const { return udpStreaming_ && conn.udp.wanted; }
  // Records the reason and returns false, so consume can return fail(...) directly.
  static bool fail(Conn& conn, std::string why) {
    conn.error = std::move(why);
    return false;
  }

  bool udpStreaming_;
};

// ---------------------------------------------------------------------------------------
// MQTT over TLS, QoS 0. Version 5 subscribes with "No Local" so a publisher never gets its
// own packets; 3.1.1 has no such option, so the broker echoes and the receiver drops the
// echo (counted, not delivered).
class MqttAdapter final : public ProtocolAdapter {
 public:
  // version5_ selects the protocol level byte, the empty property-length bytes and the No Local
  // subscription option.
  explicit MqttAdapter(bool version5) : version5_(version5) {}

  // CONNECT and SUBSCRIBE are queued together; the SUBACK handled in consume is what makes the
  // link ready.
  void begin(Conn& conn) override {
    std::vector<std::uint8_t> body;
    putString(body, "MQTT");
    body.push_back(version5_ ? 5 : 4);
    body.push_back(0x02);      // clean start, no will, no credentials
    putBigEndian16(body, 0);   // no keep-alive: runs are short and always busy or closed
    if (version5_) body.push_back(0);  // no properties
    putString(body, "load-" + std::to_string(conn.index));
    // 0x10 is the CONNECT fixed header; appendPacket puts the encoded remaining length between it
    // and the body.
    appendPacket(conn.out, 0x10, body);

    body.clear();
    putBigEndian16(body, 1);  // packet identifier
    if (version5_) body.push_back(0);
    putString(body, topic(conn));
    body.push_back(version5_ ? 0x04 : 0x00);  // QoS 0, No Local on version 5
    // 0x82 is SUBSCRIBE with the flag bits 0010 that the standard requires.
    appendPacket(conn.out, 0x82, body);
  }

  bool consume(Conn& conn, PacketSink& sink) override {
    for (;;) {
      const std::uint8_t* p = conn.input();
      const std::size_t available = conn.inputSize();
      // At least the type byte and one length byte must be present before parsing starts.
      if (available < 2) return true;
      std::size_t length = 0;
      std::size_t used = 1;
      int shift = 0;
      // Decodes the remaining length at 7 bits per byte, low group first, in at most four bytes;
      // input ending mid-length waits for more. The bytes 0xC1 0x02 give 0x41 + (2 << 7) = 321.
      for (;;) {
        if (used >= available) return true;
        if (used > 4) return fail(conn, "malformed remaining length");
        const std::uint8_t b = p[used++];
        length |= static_cast<std::size_t>(b & 0x7F) << shift;
        shift += 7;
        if ((b & 0x80) == 0) break;
      }
      // used now covers the fixed header, so a whole packet is used + length bytes; a partial
      // packet stays buffered.
      if (available < used + length) return true;
      const std::uint8_t type = p[0] >> 4;
      const std::uint8_t* body = p + used;
      if (type == 3) {  // PUBLISH
        if (length < 2) return fail(conn, "short PUBLISH");
        // offset skips the topic's two-byte length and the topic itself; a packet identifier
        // follows only when the QoS bits are nonzero.
        std::size_t offset = 2 + readBigEndian16(body);
        if ((p[0] & 0x06) != 0) offset += 2;  // a packet identifier with QoS > 0
        // MQTT 5 puts a property block before the payload, prefixed by its own variable-length
        // integer; the check below catches a block that runs past the body.
        if (version5_) {
          std::size_t propertiesLength = 0;
          int s = 0;
          while (offset < length) {
            const std::uint8_t b = body[offset++];
            propertiesLength |= static_cast<std::size_t>(b & 0x7F) << s;
            s += 7;
            if ((b & 0x80) == 0) break;
          }
          offset += propertiesLength;
        }
        if (offset > length) return fail(conn, "malformed PUBLISH");
        sink.onPacket(conn, body + offset, length - offset);
      } else if (type == 2) {  // CONNACK
        // Byte 1 of the CONNACK body is the return or reason code; a body shorter than two bytes
        // counts as refused, with 0xFF.
        const std::uint8_t reason = length >= 2 ? body[1] : 0xFF;
        if (reason != 0) return fail(conn, "CONNACK refused with code " + std::to_string(reason));
      } else if (type == 9) {  // SUBACK: the last byte is the granted QoS or a failure code
        // A SUBACK needs at least the two-byte packet identifier and one code; codes of 0x80 and
        // above are failures in both versions.
        if (length < 3 || body[length - 1] >= 0x80) return fail(conn, "subscription refused");
        conn.state = Conn::State::ready;
      } else if (type == 14) {
        return fail(conn, "broker sent DISCONNECT");
      }
      // Packets of other types are skipped whole.
      conn.consumeInput(used + length);
    }
  }

  void appendPublish(Conn& conn, const std::uint8_t* packet, std::size_t size) override {
    const std::string& name = topic(conn);
    // Remaining length of a QoS 0 PUBLISH, which has no packet identifier. Topic "load/3" with a
    // 100-byte packet on version 5 gives 2 + 6 + 1 + 100 = 109.
    std::size_t length = 2 + name.size() + (version5_ ? 1 : 0) + size;
    conn.out.push_back(0x30);
    putLength(conn.out, length);
    putString(conn.out, name);
    if (version5_) conn.out.push_back(0);
    append(conn.out, packet, size);
  }

 private:
  // Builds the name from the stream number once and caches it in conn.channel, so every
  // participant of stream 3 uses load/3.
  static const std::string& topic(Conn& conn) {
    if (conn.channel.empty()) conn.channel = "load/" + std::to_string(conn.stream);
    return conn.channel;
  }

  static void putString(std::vector<std::uint8_t>& out, const std::string& text) {
    putBigEndian16(out, static_cast<std::uint16_t>(text.size()));
    append(out, text);
  }

  // Writes a variable-length integer with the high bit set while more bytes follow: 321 becomes
  // 0xC1 0x02, and 0 becomes a single 0x00.
  static void putLength(std::vector<std::uint8_t>& out, std::size_t length) {
    do {
      std::uint8_t b = length & 0x7F;
      length >>= 7;
      if (length > 0) b |= 0x80;
      out.push_back(b);
    } while (length > 0);
  }

  static void appendPacket(std::vector<std::uint8_t>& out, std::uint8_t first, const std::vector<std::uint8_t>& body) {
    out.push_back(first);
    putLength(out, body.size());
    append(out, body.data(), body.size());
  }

  static bool fail(Conn& conn, std::string why) {
    conn.error = std::move(why);
    return false;
  }

  bool version5_;
};

// ---------------------------------------------------------------------------------------
// NATS over TLS: the server's INFO line comes in clear text, then TLS. CONNECT with echo
// false keeps a publisher's own messages away from it; the PONG that answers our PING
// after SUB confirms the subscription.
class NatsAdapter final : public ProtocolAdapter {
 public:
  // The caller must read the server's INFO line before starting the TLS handshake.
  bool clearTextGreeting() const override { return true; }

  void begin(Conn& conn) override {
    append(conn.out, R"(CONNECT {"verbose":false,"pedantic":false,"tls_required":true,"echo":false,"protocol":1,"name":"load-)" +
                         std::to_string(conn.index) + "\"}\r\n");
    // Each link has one subscription, sid 1, so consume never looks at the sid in a MSG line.
    append(conn.out, "SUB " + subject(conn) + " 1\r\nPING\r\n");
  }

  bool consume(Conn& conn, PacketSink& sink) override {
    for (;;) {
      const auto* p = reinterpret_cast<const char*>(conn.input());
      const std::string_view available(p, conn.inputSize());
      // NATS frames everything with CRLF; without one the line waits, unless more than 4096 bytes
      // have piled up.
      const std::size_t lineEnd = available.find("\r\n");
      if (lineEnd == std::string_view::npos) {
        if (available.size() > 4096) return fail(conn, "protocol line too long");
        return true;
      }
      const std::string_view line = available.substr(0, lineEnd);
      if (line.starts_with("MSG ")) {
        // MSG <subject> <sid> [reply-to] <#bytes>
        const std::size_t lastSpace = line.rfind(' ');
        std::size_t size = 0;
        for (char c : line.substr(lastSpace + 1)) {
          if (c < '0' || c > '9') return fail(conn, "malformed MSG line");
          size = size * 10 + static_cast<std::size_t>(c - '0');
        }
        // A message is the line, its CRLF, the payload and a closing CRLF. "MSG load.0 1 5" with 5
        // payload bytes needs 14 + 2 + 5 + 2 = 23 bytes before the payload is passed on.
        const std::size_t total = lineEnd + 2 + size + 2;
        if (available.size() < total) return true;
        sink.onPacket(conn, conn.input() + lineEnd + 2, size);
        conn.consumeInput(total);
        continue;
      }
      if (line == "PING") {
        append(conn.out, "PONG\r\n");
      } else if (line == "PONG") {
        // Any PONG marks the link ready; this client's only PING is the one sent after SUB.
        conn.state = Conn::State::ready;
      } else if (line.starts_with("-ERR")) {
        return fail(conn, std::string(line));
      }
      // +OK and INFO updates need nothing.
      conn.consumeInput(lineEnd + 2);
    }
  }

  void appendPublish(Conn& conn, const std::uint8_t* packet, std::size_t size) override {
    // The framing mirrors what consume reads: PUB with the subject and exact size, then the bytes,
    // then CRLF.
    append(conn.out, "PUB " + subject(conn) + " " + std::to_string(size) + "\r\n");
    append(conn.out, packet, size);
    append(conn.out, "\r\n");
  }

 private:
  // Cached like MQTT's topic, but dotted: stream 3 uses load.3.
  static const std::string& subject(Conn& conn) {
    if (conn.channel.empty()) conn.channel = "load." + std::to_string(conn.stream);
    return conn.channel;
  }

  static bool fail(Conn& conn, std::string why) {
    conn.error = std::move(why);
    return false;
  }
};

}  // namespace

// udpStreaming reaches only the router adapter.
std::unique_ptr<ProtocolAdapter> makeAdapter(Protocol protocol, bool udpStreaming) {
  switch (protocol) {
    case Protocol::zt: return std::make_unique<ZtAdapter>(udpStreaming);
    case Protocol::mqtt5: return std::make_unique<MqttAdapter>(true);
    case Protocol::mqtt311: return std::make_unique<MqttAdapter>(false);
    case Protocol::nats: return std::make_unique<NatsAdapter>();
  }
  // Only a value outside the four enumerators gets here.
  return nullptr;
}

const char* protocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::zt: return "zt";
    case Protocol::mqtt5: return "mqtt5";
    case Protocol::mqtt311: return "mqtt311";
    case Protocol::nats: return "nats";
  }
  return "?";
}

}  // namespace LoadTool
