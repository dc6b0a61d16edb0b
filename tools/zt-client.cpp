// zt-client: a thin command-line front end to the test client library. Connects once, then
// runs the actions in the order given and prints every received message as one JSON line.
//
//   zt-client --connect HOST:PORT [--ws|--quic] [--sni NAME] [--cert FILE --key FILE] [--ca FILE]
//             [--tls 1.2|1.3] [--timeout-ms N] [--leaf ID] [--client-token N] ACTION...
//   ACTION: --hello CAP,CAP  --register STREAMID  --unregister TOKEN  --send TOKEN:HEX
//           --wire HEX  --raw HEX  --recv MS  --keying  --udp  --usend TOKEN:HEX  --urecv MS
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testclient/Client.h"
#include "testclient/UdpStreamingClient.h"

namespace {

using namespace TestClient;

constexpr char kUsage[] =
    "usage: zt-client --connect HOST:PORT [--ws|--quic] [--sni NAME] [--cert FILE --key FILE] [--ca FILE]\n"
    "                 [--tls 1.2|1.3] [--timeout-ms N] [--leaf ID] [--client-token N] ACTION...\n"
    "--quic: the link runs over QUIC (UDP port, ALPN qvx-zentrail-v1) instead of TLS on TCP\n"
    "actions, run in order:\n"
    "  --hello CAP,CAP     send hello with these capabilities (\"\" for none)\n"
    "  --register STREAMID register a stream and print the answer\n"
    "  --unregister TOKEN  unregister a server token and print the answer\n"
    "  --send TOKEN:HEX    send stream data (op 9) with this token and packet; TOKEN '@'\n"
    "                      is the server token of this client's last registration\n"
    "  --wire HEX          send encoded message bytes (one frame on a WebSocket link)\n"
    "  --raw HEX           send bytes unchanged on the TLS stream\n"
    "  --recv MS           print each message that arrives within MS milliseconds\n"
    "  --keying            print the session's exported keying material\n"
    "  --udp               take the UDP streaming offer (say --hello udpStreaming,<crypto> first),\n"
    "                      exchange a keep-alive and confirm receiving datagrams on the link\n"
    "  --usend TOKEN:HEX   send stream data as a UDP streaming datagram (after --udp)\n"
    "  --urecv MS          print each UDP streaming datagram that arrives within MS milliseconds\n";

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Base 0 lets strtoul accept "0x10" as 16 and "010" as 8; "-1" and overflowing input come back as
// ULONG_MAX, which is above every max used here and so is rejected.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtoul(text.c_str(), &end, 0);
  return *end == '\0' && out <= max;
}

// Stream data "TOKEN:HEX" with TOKEN '@' for the last registration's server token.
bool parseTokenAndPacket(const std::string& v, const std::optional<std::uint16_t>& registered, std::uint16_t& token,
                         Bytes& packet, std::string& error) {
  // Without a colon, both the token text and the hex are empty, so "12" on its own is rejected;
  // "@:" gives the registered token and an empty packet.
  const auto colon = v.find(':');
  const auto bytes = fromHex(colon == std::string::npos ? std::string() : v.substr(colon + 1));
  const std::string text = colon == std::string::npos ? std::string() : v.substr(0, colon);
  unsigned long n = 0;
  // '@' is resolved before the hex is checked, so a missing registration is reported even when the
  // hex is also bad.
  if (text == "@" && registered) {
    n = *registered;
  } else if (text == "@") {
    error = "TOKEN '@' needs a successful --register before it";
    return false;
  } else if (!parseNumber(text, 65535, n)) {
    error = "bad TOKEN:HEX '" + v + "'";
    return false;
  }
  if (!bytes) {
    error = "bad TOKEN:HEX '" + v + "'";
    return false;
  }
  token = static_cast<std::uint16_t>(n);
  packet = *bytes;
  return true;
}

// "host:port" or "[v6]:port".
bool parseHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
  std::string portText;
  // "[::1]:443" gives host "::1"; otherwise the split is at the last colon, so "router:8443" gives
  // host "router" and port 8443; port 0 is rejected.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  unsigned long value = 0;
  if (host.empty() || !parseNumber(portText, 65535, value) || value == 0) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) {
    // Empty pieces are dropped, so "" gives no capabilities and "a,,b" gives two.
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Fatal errors exit with status 1, while usage errors return 2 directly.
int fail(const std::string& why) {
  std::cerr << "zt-client: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ConnectOptions options;
  std::string leafId = "zt-client";
  std::uint16_t clientToken = 1;
  std::vector<std::pair<std::string, std::string>> actions;
  bool haveTarget = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // value() consumes the next argument, so options without a value must be tested above the
    // !value(v) branch; an unknown option that has a following argument reaches the final else
    // instead.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    unsigned long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--ws") {
      options.transport = Transport::webSocket;
    } else if (arg == "--quic") {
      options.quic = true;
    } else if (arg == "--keying" || arg == "--udp") {
      actions.emplace_back(arg, "");
    } else if (!value(v)) {
      std::cerr << "zt-client: missing or unknown argument '" << arg << "'\n" << kUsage;
      return 2;
    } else if (arg == "--connect") {
      if (!parseHostPort(v, options.host, options.port)) return fail("bad HOST:PORT '" + v + "'");
      haveTarget = true;
    } else if (arg == "--sni") {
      options.sni = v;
    } else if (arg == "--cert") {
      if (!readFile(v, options.certificatePem)) return fail("cannot read " + v);
    } else if (arg == "--key") {
      if (!readFile(v, options.privateKeyPem)) return fail("cannot read " + v);
    } else if (arg == "--ca") {
      if (!readFile(v, options.caPem)) return fail("cannot read " + v);
      // Supplying a CA file is what turns on peer verification.
      options.verifyPeer = true;
    } else if (arg == "--tls") {
      if (v == "1.2") {
        options.tlsVersion = TLS1_2_VERSION;
      } else if (v == "1.3") {
        options.tlsVersion = TLS1_3_VERSION;
      } else {
        return fail("--tls takes 1.2 or 1.3");
      }
    } else if (arg == "--timeout-ms") {
      // The timeout may be from 1 ms to one hour (3600000 ms); it is also the wait for each answer
      // the actions expect.
      if (!parseNumber(v, 3600000, n) || n == 0) return fail("bad --timeout-ms '" + v + "'");
      options.timeout = milliseconds(n);
    } else if (arg == "--leaf") {
      leafId = v;
    } else if (arg == "--client-token") {
      if (!parseNumber(v, 65535, n)) return fail("bad --client-token '" + v + "'");
      clientToken = static_cast<std::uint16_t>(n);
    } else if (arg == "--hello" || arg == "--register" || arg == "--unregister" || arg == "--send" ||
               arg == "--wire" || arg == "--raw" || arg == "--recv" || arg == "--usend" || arg == "--urecv") {
      actions.emplace_back(arg, v);
    } else {
      std::cerr << "zt-client: unknown argument '" << arg << "'\n" << kUsage;
      return 2;
    }
  }
  // The target is checked after all parsing, so --connect may appear anywhere among the arguments.
  if (!haveTarget) {
    std::cerr << kUsage;
    return 2;
  }

  Client client;
  if (!client.connect(options)) return fail("connect failed: " + client.lastError());
  // Each --register that returns a server token replaces this, so '@' in a later --send or --usend
  // refers to the most recent one.
  std::optional<std::uint16_t> registeredToken;
  UdpStreamingClient udp;
  // The first action that fails ends the program with status 1, so later actions do not run.
  for (const auto& [action, v] : actions) {
    unsigned long n = 0;
    // Actions that report their own failure through fail() leave ok at true.
    bool ok = true;
    if (action == "--hello") {
      ok = client.sendHello(splitCommas(v));
    } else if (action == "--register") {
      RegisterStreamRequest request;
      request.leafId = leafId;
      request.streamId = v;
      request.clientToken = clientToken;
      auto answer = client.registerStream(request, options.timeout);
      if (!answer) return fail("no registerStream answer: " + client.lastError());
      nlohmann::json line = answer->raw;
      // sigValid is added only when there is a server token and a non-empty signature to check.
      if (answer->serverToken && !answer->sig.empty()) line["sigValid"] = client.verifyRegisterSignature(*answer);
      if (answer->serverToken) registeredToken = *answer->serverToken;
      std::cout << line.dump() << std::endl;
    } else if (action == "--unregister") {
      if (!parseNumber(v, 65535, n)) return fail("bad token '" + v + "'");
      const std::uint32_t transaction = client.sendUnregisterStream(static_cast<std::uint16_t>(n));
      // A transaction of 0 means the request was not sent, so there is no answer to wait for.
      auto answer = transaction != 0 ? client.receiveOp(opUnregisterStreamResponse, options.timeout, transaction)
                                     : std::nullopt;
      if (!answer) return fail("no unregisterStream answer: " + client.lastError());
      std::cout << answer->describe() << std::endl;
    } else if (action == "--send" || action == "--usend") {
      std::uint16_t token = 0;
      Bytes packet;
      std::string error;
      if (!parseTokenAndPacket(v, registeredToken, token, packet, error)) return fail(action + ": " + error);
      if (action == "--send") {
        ok = client.sendStreamData(token, packet);
      } else {
        ok = udp.sendStreamData(token, packet);
        if (!ok) return fail("--usend failed: " + udp.lastError());
      }
    } else if (action == "--udp") {
      // The sequence waits for the op-16 offer, starts UDP, requires one datagram back for a
      // keep-alive within the timeout, then reports reception to the router with op 17 and a
      // roundtrip carrying udpRxOk true.
      auto message = client.receiveOp(opServerMediaStreamingInfo, options.timeout);
      auto offer = message ? StreamingOffer::fromMessage(*message) : std::nullopt;
      if (!offer) return fail("no UDP streaming offer: " + client.lastError());
      if (!udp.start(*offer, options.host)) return fail("UDP streaming: " + udp.lastError());
      if (!udp.sendKeepAlive({}) || !udp.receive(options.timeout)) return fail("no keep-alive answer");
      // The router's op 17 is optional here: if it does not arrive in time, routerReceivesUs stays
      // false in the printed line instead of failing the action.
      if (auto rxOk = client.receiveOp(opUdpStreamingRxOk, options.timeout)) udp.onLinkMessage(*rxOk);
      ok = client.sendMessage(opUdpStreamingRxOk, 0, nullptr) &&
           client.sendMessage(opRoundtrip, 0, roundtripBody(0, true));
      nlohmann::json line = offer->raw;
      // The offer is echoed without its password.
      line.erase("streamingPwd");
      line["routerReceivesUs"] = udp.routerReceivesUs();
      std::cout << nlohmann::json{{"udp", line}}.dump() << std::endl;
    } else if (action == "--urecv") {
      if (!parseNumber(v, 3600000, n)) return fail("bad --urecv '" + v + "'");
      const auto deadline = Clock::now() + milliseconds(n);
      for (;;) {
        // The remaining time is recomputed on every pass, so the whole action stays within MS;
        // with 500 ms and datagrams at 100 and 300 ms, both are printed and the last wait lasts
        // about 200 ms.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() < 0) break;
        auto datagram = udp.receive(left);
        if (!datagram) break;
        std::cout << nlohmann::json{{"kind", datagram->kind},
                                    {"session", datagram->sessionId},
                                    {"counter", datagram->counter},
                                    {"payload", toHex(datagram->payload)}}
                         .dump()
                  << std::endl;
      }
    } else if (action == "--wire" || action == "--raw") {
      const auto bytes = fromHex(v);
      if (!bytes) return fail("bad hex '" + v + "'");
      ok = action == "--wire" ? client.sendWire(*bytes) : client.sendRaw(*bytes);
    } else if (action == "--recv") {
      if (!parseNumber(v, 3600000, n)) return fail("bad --recv '" + v + "'");
      const auto deadline = Clock::now() + milliseconds(n);
      for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() < 0) break;
        auto m = client.receive(left);
        if (!m) break;
        std::cout << m->describe() << std::endl;
      }
      // A link the router closed is reported as a JSON line carrying the last error, and the
      // remaining actions still run.
      if (client.isClosed()) std::cout << nlohmann::json{{"closed", client.lastError()}}.dump() << std::endl;
    } else if (action == "--keying") {
      std::cout << toHex(client.keyingMaterial().data(), client.keyingMaterial().size()) << std::endl;
    }
    if (!ok) return fail(action + " failed: " + client.lastError());
  }
  // Reaching this point means every action succeeded; the link is closed before exiting with 0.
  client.close();
  return 0;
}
