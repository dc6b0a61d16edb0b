/*
 * Implements the Client. connect() resets all per-link state, opens a TlsStream, exports the
 * keying material and, for WebSocket, runs the HTTP upgrade within the same time-out. Sends encode
 * a message through WireCodec, wrap it in one client frame on a WebSocket link, and go through
 * writeBytes(). Receives call pump(): one read, then decode() feeds the frame reader (WebSocket
 * only) and the deframer, which appends whole messages to inbox_. receive() and receiveOp() take
 * messages from inbox_. closed_ and error_ are shared by every path, and setClosed() keeps the
 * first error text.
 */
#include "testclient/Client.h"

#include <algorithm>
#include <cctype>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace TestClient {

namespace {

struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };

// Most bytes of the upgrade answer buffered while its blank line has not yet arrived; past this
// the upgrade fails.
constexpr std::size_t kMaxUpgradeResponse = 8192;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Strips only spaces and tabs; a text made only of those gives the empty text.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// The value of a header (name compared without case) in an HTTP head; nullopt when absent.
std::optional<std::string> headerValue(const std::string& head, const std::string& name) {
  // The search starts at the end of the status line, so each pass reads one header line; a line
  // with no CRLF runs to the end of the head, and the npos stored in pos then ends the loop.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t colon = line.find(':');
    // Both names are lower-cased after trimming, so "sec-websocket-accept : x" matches
    // "Sec-WebSocket-Accept"; the first matching line wins.
    if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == lower(name)) {
      return trim(line.substr(colon + 1));
    }
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json RegisterStreamRequest::toJson() const {
  return nlohmann::json{
      {"leafId", leafId},
      {"deviceId", deviceId},
      {"nodeId", nodeId},
      {"streamId", streamId},
      {"missionId", missionId},
      {"clientToken", clientToken},
      {"securityLevel", securityLevel},
      {"forwardToUnicastMesh", forwardToUnicastMesh},
      {"multicastReflectRxAddress", multicastReflectRxAddress},
      {"multicastReflectRxPort", multicastReflectRxPort},
      {"multicastReflectTxAddress", multicastReflectTxAddress},
      {"multicastReflectTxPort", multicastReflectTxPort},
  };
}

// Parsing is lenient: only a wrong op or a payload that is not an object rejects the message, and
// a missing or wrongly typed field keeps its default.
std::optional<RegisterStreamAnswer> RegisterStreamAnswer::fromMessage(const Message& m) {
  if (m.op != opRegisterStreamResponse) return std::nullopt;
  auto body = m.json();
  if (!body || !body->is_object()) return std::nullopt;
  RegisterStreamAnswer a;
  a.transaction = m.transaction;
  a.raw = *body;
  if (auto it = body->find("result"); it != body->end() && it->is_string()) a.result = it->get<std::string>();
  // Only non-negative integers are taken, and they are truncated to 16 bits, so 70000 becomes
  // 4464; a negative value leaves the default.
  if (auto it = body->find("clientToken"); it != body->end() && it->is_number_unsigned()) {
    a.clientToken = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  if (auto it = body->find("serverToken"); it != body->end() && it->is_number_unsigned()) {
    a.serverToken = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  if (auto it = body->find("sig"); it != body->end() && it->is_string()) a.sig = it->get<std::string>();
  return a;
}

Client::~Client() { close(); }

bool Client::connect(const ConnectOptions& options) {
  // Every field that belongs to one link is reset here, so leftover frame or message bytes and
  // queued messages of an earlier link never mix with the new one.
  close();
  deframer_.reset();
  frames_ = WebSocket::FrameReader{};
  inbox_.clear();
  closed_ = false;
  error_.clear();
  nextTransaction_ = 1;
  transport_ = options.transport;
  writeTimeout_ = options.timeout;
  // The deadline is taken before the handshake, so the WebSocket upgrade gets only what remains of
  // options.timeout.
  const auto deadline = Clock::now() + options.timeout;

  stream_ = TlsStream::connect(options, error_);
  if (!stream_) return setClosed(error_);
  // The keying material is required on every link because verifyRegisterSignature() signs over it;
  // without it the link is closed at once.
  auto km = stream_->exportKeyingMaterial();
  if (!km) {
    close();
    return setClosed("keying material export failed");
  }
  keyingMaterial_ = *km;
  // upgradeToWebSocket() has already set error_; close() then sets closed_ so isConnected() is
  // false.
  if (transport_ == Transport::webSocket && !upgradeToWebSocket(options, deadline)) {
    close();
    return false;
  }
  return true;
}

bool Client::upgradeToWebSocket(const ConnectOptions& options, Clock::time_point deadline) {
  const std::string key = WebSocket::makeKey();
  const std::string host =
      options.webSocketHost.empty() ? options.host + ":" + std::to_string(options.port) : options.webSocketHost;
  const std::string request = WebSocket::upgradeRequest(host, key);
  if (!stream_->writeAll(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), deadline)) {
    error_ = "sending the upgrade request failed: " + stream_->error();
    return false;
  }
  Bytes received;
  std::size_t headEnd = std::string::npos;
  // TlsStream::read appends to `received`, so the head can arrive split over several reads.
  while (headEnd == std::string::npos) {
    const auto status = stream_->read(received, deadline);
    if (status == TlsStream::ReadStatus::timeout) {
      error_ = "no WebSocket upgrade answer in time";
      return false;
    }
    if (status != TlsStream::ReadStatus::data) {
      error_ = "WebSocket upgrade failed: " + stream_->error();
      return false;
    }
    const std::string_view view(reinterpret_cast<const char*>(received.data()), received.size());
    headEnd = view.find("\r\n\r\n");
    // The limit applies only while the blank line is still missing; a head of any size that
    // arrives in one read passes.
    if (headEnd == std::string::npos && received.size() > kMaxUpgradeResponse) {
      error_ = "WebSocket upgrade answer too long";
      return false;
    }
  }
  // The head keeps the CRLF of the last header line, so headerValue() sees that line terminated.
  const std::string head(reinterpret_cast<const char*>(received.data()), headEnd + 2);
  const std::string statusLine = head.substr(0, head.find("\r\n"));
  // The status line must begin with "HTTP/1.1 101"; "HTTP/1.1 400 Bad Request", for example, is
  // refused and quoted in the error.
  if (statusLine.rfind("HTTP/1.1 101", 0) != 0) {
    error_ = "WebSocket upgrade refused: '" + statusLine + "'";
    return false;
  }
  const auto accept = headerValue(head, "Sec-WebSocket-Accept");
  const std::string expected = WebSocket::acceptValue(key);
  if (!accept || *accept != expected) {
    error_ = "WebSocket upgrade answer has accept '" + accept.value_or("(none)") + "', expected '" + expected + "'";
    return false;
  }
  // Bytes after the blank line are WebSocket frames that came in the same read; decoding them here
  // keeps them from being lost.
  const std::size_t rest = headEnd + 4;
  if (rest < received.size() && !decode(received.data() + rest, received.size() - rest)) return false;
  return true;
}

// close() leaves error_ as it is, so lastError() still explains an earlier failure; only connect()
// clears it.
void Client::close() {
  if (stream_) stream_->close();
  stream_.reset();
  closed_ = true;
}

// Returns false in every case so that callers can write "return setClosed(...)".
bool Client::setClosed(const std::string& why) {
  closed_ = true;
  if (error_.empty()) error_ = why;
  return false;
}

bool Client::writeBytes(const Bytes& bytes) {
  if (!stream_ || closed_) {
    if (error_.empty()) error_ = "not connected";
    return false;
  }
  // Each write gets its own deadline of writeTimeout_ from now; a failure replaces error_ with the
  // stream's text and ends the link.
  if (!stream_->writeAll(bytes.data(), bytes.size(), Clock::now() + writeTimeout_)) {
    error_ = stream_->error();
    closed_ = true;
    return false;
  }
  return true;
}

bool Client::sendRaw(const Bytes& bytes) { return writeBytes(bytes); }

bool Client::sendWire(const Bytes& messageBytes) {
  if (transport_ == Transport::webSocket) return writeBytes(WebSocket::encodeClientFrame(messageBytes));
  return writeBytes(messageBytes);
}

bool Client::sendMessage(std::uint16_t op, std::uint32_t transaction, const nlohmann::json& body) {
  Bytes bytes = encodeJsonMessage(op, transaction, body);
  // encodeJsonMessage gives empty bytes when the payload is over the limit, and nothing is sent
  // then.
  if (bytes.empty()) {
    error_ = "message payload exceeds " + std::to_string(kMaxPayloadSize) + " bytes";
    return false;
  }
  return sendWire(bytes);
}

bool Client::sendHello(const std::vector<std::string>& capabilities) {
  return sendMessage(opHello, 0, nlohmann::json{{"capabilities", capabilities}});
}

std::uint32_t Client::sendRegisterStream(const RegisterStreamRequest& request) {
  // The transaction number is used up even when the send fails, so numbers never repeat on one
  // link.
  const std::uint32_t transaction = nextTransaction_++;
  return sendMessage(opRegisterStream, transaction, request.toJson()) ? transaction : 0;
}

std::uint32_t Client::sendUnregisterStream(std::uint16_t serverToken) {
  const std::uint32_t transaction = nextTransaction_++;
  return sendMessage(opUnregisterStream, transaction, nlohmann::json{{"serverToken", serverToken}}) ? transaction : 0;
}

bool Client::sendStreamData(std::uint16_t token, const Bytes& packet) {
  Bytes bytes = encodeStreamData(token, packet.data(), packet.size());
  if (bytes.empty()) {
    error_ = "stream packet exceeds " + std::to_string(kMaxPayloadSize - 2) + " bytes";
    return false;
  }
  return sendWire(bytes);
}

std::optional<RegisterStreamAnswer> Client::registerStream(const RegisterStreamRequest& request, milliseconds timeout) {
  const std::uint32_t transaction = sendRegisterStream(request);
  if (transaction == 0) return std::nullopt;
  auto m = receiveOp(opRegisterStreamResponse, timeout, transaction);
  if (!m) return std::nullopt;
  auto answer = RegisterStreamAnswer::fromMessage(*m);
  if (!answer) error_ = "unreadable registerStream answer: " + m->describe();
  return answer;
}

// On WebSocket the frame reader first turns frames into message bytes, then the deframer cuts
// those into messages; a failure in either ends the link.
bool Client::decode(const std::uint8_t* data, std::size_t size) {
  if (transport_ == Transport::webSocket) {
    Bytes unframed;
    if (!frames_.feed(data, size, unframed)) return setClosed(frames_.error());
    if (!deframer_.feed(unframed.data(), unframed.size(), inbox_)) return setClosed(deframer_.error());
    return true;
  }
  if (!deframer_.feed(data, size, inbox_)) return setClosed(deframer_.error());
  return true;
}

// A time-out returns false but leaves the link open; only a close or an error sets closed_.
bool Client::pump(Clock::time_point deadline) {
  if (!stream_ || closed_) return false;
  Bytes bytes;
  switch (stream_->read(bytes, deadline)) {
    case TlsStream::ReadStatus::data:
      return decode(bytes.data(), bytes.size());
    case TlsStream::ReadStatus::timeout:
      return false;
    case TlsStream::ReadStatus::closed:
    case TlsStream::ReadStatus::error:
      return setClosed(stream_->error());
  }
  return false;
}

std::optional<Message> Client::receive(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (inbox_.empty()) {
    // A pump can fail after decode() has already queued messages, for example when a later frame
    // is bad, so those are returned before giving up.
    if (!pump(deadline)) {
      if (inbox_.empty()) return std::nullopt;
      break;
    }
  }
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

std::optional<Message> Client::receiveOp(std::uint16_t op, milliseconds timeout,
                                         std::optional<std::uint32_t> transaction) {
  const auto deadline = Clock::now() + timeout;
  // `examined` persists across pumps, so each read scans only the newly queued messages; messages
  // that do not match keep their order for receive().
  std::size_t examined = 0;
  for (;;) {
    for (; examined < inbox_.size(); ++examined) {
      const Message& m = inbox_[examined];
      if (m.op == op && (!transaction || m.transaction == *transaction)) {
        Message found = std::move(inbox_[examined]);
        inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(examined));
        return found;
      }
    }
    if (!pump(deadline)) {
      // A failing pump may still have queued messages before the error, so they are scanned before
      // nullopt is returned.
      if (examined < inbox_.size()) continue;  // the last read also brought messages
      return std::nullopt;
    }
  }
}

// True at once when the link is already closed; a time-out with the link still open gives false,
// and messages read meanwhile stay queued.
bool Client::waitForClose(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!closed_) {
    if (!pump(deadline) && !closed_) return false;
  }
  return true;
}

std::string Client::peerCertificatePem() const {
  if (!stream_) return {};
  // The get0 call borrows the certificate from the session, so it is not freed here.
  X509* cert = SSL_get0_peer_certificate(stream_->ssl());
  if (cert == nullptr) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  // The data pointer refers to the BIO's buffer, so it is copied into the string before the BIO is
  // freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool Client::verifyRegisterSignature(const RegisterStreamAnswer& answer) const {
  // An answer without a server token or signature cannot be checked and counts as not verified.
  if (!stream_ || !answer.serverToken || answer.sig.empty()) return false;
  X509* cert = SSL_get0_peer_certificate(stream_->ssl());
  EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
  const auto sig = fromHex(answer.sig);
  if (key == nullptr || !sig) return false;
  // The signed bytes are the client token and server token, low byte first, then the keying
  // material; clientToken 0x1234 and serverToken 5 give 34 12 05 00 followed by the keying
  // material.
  Bytes data{static_cast<std::uint8_t>(answer.clientToken), static_cast<std::uint8_t>(answer.clientToken >> 8),
             static_cast<std::uint8_t>(*answer.serverToken), static_cast<std::uint8_t>(*answer.serverToken >> 8)};
  data.insert(data.end(), keyingMaterial_.begin(), keyingMaterial_.end());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), data.data(), data.size()) == 1;
  // A failed verification leaves entries on the thread's OpenSSL error queue; clearing them keeps
  // them out of a later drainOpenSslErrors().
  ERR_clear_error();
  return ok;
}

}  // namespace TestClient
