// A client of the router's link protocol for tests and benchmarks: TLS over TCP, optionally
// upgraded to WebSocket, or one QUIC stream (ConnectOptions::quic), with the codec of
// WireCodec.h / WebSocketCodec.h.
//
// Blocking with time-outs: every call returns by its deadline. One thread uses a Client at
// a time (it owns one OpenSSL session). Messages that arrive while a call waits for a
// particular answer are kept, in order, for receive().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testclient/TlsStream.h"
#include "testclient/WebSocketCodec.h"
#include "testclient/WireCodec.h"

namespace TestClient {

using std::chrono::milliseconds;

enum class Transport { tls, webSocket };

struct ConnectOptions : TlsOptions {
  Transport transport = Transport::tls;
  // Host header of the upgrade request; empty gives "host:port".
  std::string webSocketHost;
};

// Payload of registerStream (op 1). Empty texts and zero ports are still sent, so a test
// sees exactly what the router reads.
struct RegisterStreamRequest {
  std::string leafId;
  std::string deviceId;
  std::string nodeId;
  std::string streamId;
  std::string missionId;
  std::uint16_t clientToken = 0;
  std::int32_t securityLevel = 0;
  bool forwardToUnicastMesh = false;
  std::string multicastReflectRxAddress;
  std::uint16_t multicastReflectRxPort = 0;
  std::string multicastReflectTxAddress;
  std::uint16_t multicastReflectTxPort = 0;

  nlohmann::json toJson() const;
};

// Answer to registerStream (op 2).
struct RegisterStreamAnswer {
  std::uint32_t transaction = 0;
  std::string result;  // "OK" on success, else the failure text
  std::uint16_t clientToken = 0;
  std::optional<std::uint16_t> serverToken;  // absent on failure
  std::string sig;                           // upper-case hex; empty when not signed
  nlohmann::json raw;

  bool ok() const { return result == "OK"; }
  // nullopt when the message is not op 2 or its payload is not a JSON object.
  static std::optional<RegisterStreamAnswer> fromMessage(const Message& m);
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // TLS handshake and, for Transport::webSocket, the upgrade; all within options.timeout.
  // False with lastError() on failure.
  bool connect(const ConnectOptions& options);
  bool isConnected() const { return stream_ != nullptr && !closed_; }
  // True once the far end closed the link or the stream failed.
  bool isClosed() const { return closed_; }
  const std::string& lastError() const { return error_; }

  // --- Sending. Each returns once the bytes are handed to TLS (or on failure/time-out). ---
  // One message with a JSON payload (null or {} gives payload size 0).
  bool sendMessage(std::uint16_t op, std::uint32_t transaction, const nlohmann::json& body);
  // Encoded message bytes (one message or several, or deliberately bad ones); on a WebSocket
  // link they travel as one binary frame.
  bool sendWire(const Bytes& messageBytes);
  // Bytes straight onto the TLS stream, never framed: for hand-made WebSocket frames, split
  // writes and garbage.
  bool sendRaw(const Bytes& bytes);
  bool sendHello(const std::vector<std::string>& capabilities);
  // Returns the transaction used (counting up from 1), 0 on failure.
  std::uint32_t sendRegisterStream(const RegisterStreamRequest& request);
  std::uint32_t sendUnregisterStream(std::uint16_t serverToken);
  bool sendStreamData(std::uint16_t token, const Bytes& packet);
  // Sends op 1 and waits for the op 2 with its transaction.
  std::optional<RegisterStreamAnswer> registerStream(const RegisterStreamRequest& request, milliseconds timeout);

  // --- Receiving. ---
  // The next message, or nullopt when none arrives in time or the link is closed.
  std::optional<Message> receive(milliseconds timeout);
  // The first message with this op (and transaction, when given); others stay queued.
  std::optional<Message> receiveOp(std::uint16_t op, milliseconds timeout,
                                   std::optional<std::uint32_t> transaction = std::nullopt);
  // Waits for the far end to close the link, keeping what arrives meanwhile. True when it
  // closed (or already had) before the time-out.
  bool waitForClose(milliseconds timeout);
  // Messages already decoded and not yet returned.
  std::size_t queued() const { return inbox_.size(); }
  // WebSocket frames with an opcode other than binary that were dropped.
  std::size_t droppedFrames() const { return frames_.droppedFrames(); }

  // --- Session facts. ---
  // The 32 bytes exported at connect under the link label.
  const KeyingMaterial& keyingMaterial() const { return keyingMaterial_; }
  // The far end's certificate as PEM; empty when it sent none.
  std::string peerCertificatePem() const;
  // Checks "sig" of a registration answer: SHA-256 signature by the far end's certificate
  // key over clientToken and serverToken (each 16-bit little-endian) and the keying material.
  bool verifyRegisterSignature(const RegisterStreamAnswer& answer) const;
  // The socket, for callers that multiplex many clients with poll(); reading it directly
  // bypasses the codec.
  int nativeHandle() const { return stream_ ? stream_->fd() : -1; }
  TlsStream* stream() const { return stream_.get(); }

  // Sends close_notify and closes the socket; the Client can connect again afterwards.
  void close();
  // QUIC: ends this end's side of the stream while the connection stays up (the router
  // reads the end of the link). False on a TLS link or when it cannot.
  bool concludeStream() { return stream_ != nullptr && stream_->concludeStream(); }

 private:
  bool upgradeToWebSocket(const ConnectOptions& options, Clock::time_point deadline);
  bool writeBytes(const Bytes& bytes);
  // Reads once (waiting until the deadline) and decodes into the inbox. False when the
  // deadline passed with nothing or the link ended.
  bool pump(Clock::time_point deadline);
  bool decode(const std::uint8_t* data, std::size_t size);
  bool setClosed(const std::string& why);

  std::unique_ptr<TlsStream> stream_;
  Transport transport_ = Transport::tls;
  milliseconds writeTimeout_{5000};
  Deframer deframer_;
  WebSocket::FrameReader frames_;
  std::deque<Message> inbox_;
  KeyingMaterial keyingMaterial_{};
  std::uint32_t nextTransaction_ = 1;
  bool closed_ = false;
  std::string error_;
};

}  // namespace TestClient
