// The test client against a scripted TLS far end on loopback, with certificates made here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "TlsTestPeer.h"
#include "support/RefusingPort.h"
#include "support/TestPki.h"
#include "testclient/Client.h"

using namespace TestClient;
using namespace std::chrono_literals;

namespace {

// How long the client waits for what must come (a handshake, a message, a close): a
// wait ends as soon as it is satisfied, and a loaded machine under a sanitizer can take
// seconds for what is quick alone.
constexpr milliseconds kArrivalLimit = 20000ms;

// Fixture for the client tests: one TestPki serves every test of the suite, made in SetUpTestSuite
// and destroyed in TearDownTestSuite, and tests may issue more certificates from it through the
// static pki_.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  // The far end presents the leaf followed by the intermediate, so a client that trusts only the
  // root can still build the path; tests change single fields of the copy it returns.
  static TlsTestPeerOptions serverOptions() {
    TlsTestPeerOptions o;
    o.certificateChainPem = TestPki::chainPem({&pki_->leaf(), &pki_->intermediate()});
    o.keyPem = pki_->leaf().keyPem;
    return o;
  }

  // Connects to loopback over TLS unless told otherwise, with kArrivalLimit as the timeout; a test
  // that needs a shorter bound overwrites the field.
  static ConnectOptions clientOptions(uint16_t port, Transport transport = Transport::tls) {
    ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.transport = transport;
    o.timeout = kArrivalLimit;
    return o;
  }

  static Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

  static std::unique_ptr<TestPki> pki_;
};

// Out-of-line definition of the static holder; it stays empty until SetUpTestSuite runs.
std::unique_ptr<TestPki> ClientTest::pki_;

// Signs like the router does: SHA-256 over clientToken and serverToken (little-endian) and
// the session's keying material, with the server key.
std::string signRegistration(const std::string& keyPem, uint16_t clientToken, uint16_t serverToken,
                             const std::vector<uint8_t>& keyingMaterial) {
  // The memory BIO is needed only to parse the key, so it is freed before signing.
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Both tokens go in low byte first: clientToken 41 gives 29 00 and serverToken 666 (0x029A)
  // gives 9A 02, and the keying material follows unchanged.
  std::vector<uint8_t> data{static_cast<uint8_t>(clientToken), static_cast<uint8_t>(clientToken >> 8),
                            static_cast<uint8_t>(serverToken), static_cast<uint8_t>(serverToken >> 8)};
  data.insert(data.end(), keyingMaterial.begin(), keyingMaterial.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::vector<uint8_t> sig;
  // The first EVP_DigestSign call, with a null buffer, only reports the largest signature length;
  // the second writes the signature and sig is shrunk to its real length. If any step fails, sig
  // stays empty and the result is an empty string.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1) sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // Upper-case hex, the form this test puts in the sig field of the register answer.
  std::string hex = toHex(sig);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Ten bytes: 0x01 0x00 (the version byte, which BadStreamFromFarEndClosesWithItsReason sets to 2),
// then the op in two bytes, the transaction in four and the payload size in two, all big-endian.
// header(19, 0, 39) gives 01 00 00 13 00 00 00 00 00 27.
std::vector<uint8_t> header(uint16_t op, uint32_t transaction, uint16_t size) {
  return {0x01, 0x00, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op), static_cast<uint8_t>(transaction >> 24),
          static_cast<uint8_t>(transaction >> 16), static_cast<uint8_t>(transaction >> 8),
          static_cast<uint8_t>(transaction), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
}

// The size field is the body length cut to 16 bits, so bodies must stay below 65536 bytes; a
// 15-byte body gives a 25-byte message.
std::vector<uint8_t> jsonMessage(uint16_t op, uint32_t transaction, const std::string& body) {
  auto m = header(op, transaction, static_cast<uint16_t>(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

}  // namespace

// Parameterised by the TLS version number that both ends pin, so the export is checked under TLS
// 1.2 and TLS 1.3.
class ClientKeyingMaterial : public ClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(ClientKeyingMaterial, BothEndsExportTheSameBytes) {
  std::vector<uint8_t> serverSide;
  TlsTestPeerOptions so = serverOptions();
  so.tlsVersion = GetParam();
  // The peer stores its export, then waits for the client's close, so serverSide is complete once
  // join returns.
  TlsTestPeer peer(so, [&](PeerSession& s) {
    serverSide = s.keyingMaterial();
    s.waitForEof();
  });
  ConnectOptions co = clientOptions(peer.port());
  co.tlsVersion = GetParam();
  Client client;
  ASSERT_TRUE(client.connect(co)) << client.lastError();
  // Confirms that the pinned version was really negotiated, so each instance tests what its name
  // says.
  EXPECT_EQ(SSL_version(client.stream()->ssl()), GetParam());
  client.close();
  ASSERT_TRUE(peer.join());
  ASSERT_EQ(serverSide.size(), kKeyingMaterialSize);
  EXPECT_EQ(Bytes(client.keyingMaterial().begin(), client.keyingMaterial().end()), serverSide);
  // Two zero-filled buffers would also compare equal, so the bytes must not be all zero.
  EXPECT_NE(serverSide, Bytes(kKeyingMaterialSize, 0));
}

// Names the instances Tls12 and Tls13 after the parameter.
INSTANTIATE_TEST_SUITE_P(ClientTest, ClientKeyingMaterial, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13"; });

TEST_F(ClientTest, ReceiveReturnsNothingWithinItsBoundWhenNothingComes) {
  TlsTestPeer peer(serverOptions(), [](PeerSession& s) { s.waitForEof(); });
  Client client;
  ASSERT_TRUE(client.connect(clientOptions(peer.port()))) << client.lastError();
  // receive(300ms) must wait out its whole bound and return nothing; the 10 s ceiling only catches
  // a bound that is not kept. An empty wait does not close the link, and receive(0ms) returns at
  // once.
  const auto start = Clock::now();
  EXPECT_FALSE(client.receive(300ms).has_value());
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 10s) << "the bound was not kept";
  EXPECT_FALSE(client.isClosed());
  EXPECT_FALSE(client.receive(0ms).has_value());
}

TEST_F(ClientTest, HelloRegisterAndStreamDataAsTheFarEndSeesThem) {
  TlsTestPeerOptions so = serverOptions();
  const std::string keyPem = pki_->leaf().keyPem;
  TlsTestPeer peer(so, [&](PeerSession& s) {
    auto hello = s.readMessage();
    ASSERT_TRUE(hello);
    // The hello takes transaction 0, and 39 is the length of the JSON body checked next.
    EXPECT_EQ(hello->header, header(19, 0, 39));
    EXPECT_EQ(hello->payloadText(), R"({"capabilities":["udpStreaming","api"]})");

    auto reg = s.readMessage();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->op(), 1);
    const auto body = nlohmann::json::parse(reg->payloadText());
    EXPECT_EQ(body["leafId"], "leaf-1");
    EXPECT_EQ(body["streamId"], "talkgroup-9");
    EXPECT_EQ(body["clientToken"], 41);
    EXPECT_EQ(body["securityLevel"], 0);
    EXPECT_EQ(body["forwardToUnicastMesh"], false);
    // Only five fields are checked by value, but the count pins the register body to exactly 12
    // keys.
    EXPECT_EQ(body.size(), 12u);
    // Stream data before the answer must wait in the client's queue.
    ASSERT_TRUE(s.write(std::vector<uint8_t>{0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, 0x9A, 0x5C}));
    // The answer echoes the request's transaction and signs tokens 41 and 666 with this session's
    // keying material. The stream message written just before carries token 666 (02 9A) and one
    // packet byte 0x5C, so it reaches the client ahead of the answer.
    const std::string sig = signRegistration(keyPem, 41, 666, s.keyingMaterial());
    ASSERT_TRUE(s.write(jsonMessage(2, reg->transaction(),
                                    R"({"clientToken":41,"result":"OK","serverToken":666,"sig":")" + sig + "\"}")));

    auto data = s.readMessage();
    ASSERT_TRUE(data);
    // sendStreamData(666, {DE AD 01}) puts the token before the packet: size 5 is 2 token bytes
    // plus 3 packet bytes.
    EXPECT_EQ(data->header, header(9, 0, 5));
    EXPECT_EQ(data->payload, (std::vector<uint8_t>{0x02, 0x9A, 0xDE, 0xAD, 0x01}));
    s.waitForEof();
  });

  Client client;
  ASSERT_TRUE(client.connect(clientOptions(peer.port()))) << client.lastError();
  ASSERT_TRUE(client.sendHello({"udpStreaming", "api"})) << client.lastError();
  RegisterStreamRequest request;
  request.leafId = "leaf-1";
  request.streamId = "talkgroup-9";
  request.clientToken = 41;
  auto answer = client.registerStream(request, kArrivalLimit);
  ASSERT_TRUE(answer) << client.lastError();
  // Transaction 1: the hello used 0, so the register request took the next number.
  EXPECT_EQ(answer->transaction, 1u);
  EXPECT_TRUE(answer->ok());
  EXPECT_EQ(answer->clientToken, 41);
  EXPECT_EQ(answer->serverToken, 666);
  EXPECT_TRUE(client.verifyRegisterSignature(*answer));
  // Changing serverToken changes the signed bytes, so the same sig must no longer verify.
  RegisterStreamAnswer forged = *answer;
  forged.serverToken = 667;
  EXPECT_FALSE(client.verifyRegisterSignature(forged));

  // The stream message that came before the answer was held, not lost: exactly one waits, and
  // receive(0ms) hands it out without blocking.
  ASSERT_EQ(client.queued(), 1u);
  auto early = client.receive(0ms);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->op, opForwardStreamMessage);
  EXPECT_EQ(early->streamToken(), 666);
  EXPECT_EQ(early->streamPacket(), Bytes{0x5C});

  ASSERT_TRUE(client.sendStreamData(666, {0xDE, 0xAD, 0x01})) << client.lastError();
  client.close();
  EXPECT_TRUE(peer.join());
}

TEST_F(ClientTest, MessageSplitAcrossReadsIsDecodedOnceComplete) {
  TlsTestPeer peer(serverOptions(), [](PeerSession& s) {
    // 25 bytes in three records: the first 3 cut the header, bytes 3 to 12 finish it and start the
    // body, and the rest ends the body.
    const auto m = jsonMessage(4, 9, R"({"result":"OK"})");
    // Separate TLS records, so the client sees the header split and the payload late.
    ASSERT_TRUE(s.write(std::vector<uint8_t>(m.begin(), m.begin() + 3)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(s.write(std::vector<uint8_t>(m.begin() + 3, m.begin() + 12)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(s.write(std::vector<uint8_t>(m.begin() + 12, m.end())));
    s.waitForEof();
  });
  Client client;
  ASSERT_TRUE(client.connect(clientOptions(peer.port()))) << client.lastError();
  // Waits for that op with transaction 9; the client must keep the pieces and decode only once all
  // 25 bytes are in.
  auto m = client.receiveOp(opUnregisterStreamResponse, kArrivalLimit, 9);
  ASSERT_TRUE(m) << client.lastError();
  EXPECT_EQ((*m->json())["result"], "OK");
}

TEST_F(ClientTest, SendsServerNameAndClientCertificate) {
  TlsTestPeerOptions so = serverOptions();
  // The peer asks for a client certificate, so clientCommonName has one to report.
  so.requestClientCertificate = true;
  std::string serverName, clientName;
  TlsTestPeer peer(so, [&](PeerSession& s) {
    serverName = s.serverName();
    clientName = s.clientCommonName();
    s.waitForEof();
  });
  ConnectOptions co = clientOptions(peer.port());
  co.sni = "router.test";
  TestCertificateOptions clientCert;
  clientCert.commonName = "client-1.test";
  // Issued by the shared intermediate; the client sends it together with the intermediate so that
  // the peer can chain it.
  const TestIdentity client1 = pki_->issue("client-1", clientCert, pki_->intermediate());
  co.certificatePem = TestPki::chainPem({&client1, &pki_->intermediate()});
  co.privateKeyPem = client1.keyPem;
  // Verification against the root alone succeeds because serverOptions sends the intermediate.
  co.verifyPeer = true;
  co.caPem = pki_->root().certificatePem;
  Client client;
  ASSERT_TRUE(client.connect(co)) << client.lastError();
  EXPECT_NE(client.peerCertificatePem().find("BEGIN CERTIFICATE"), std::string::npos);
  client.close();
  ASSERT_TRUE(peer.join());
  EXPECT_EQ(serverName, "router.test");
  EXPECT_EQ(clientName, "client-1.test");
}

TEST_F(ClientTest, WithoutOptionsSendsNoServerNameNorCertificate) {
  TlsTestPeerOptions so = serverOptions();
  so.requestClientCertificate = true;
  // Both start as "unset", so empty strings show that the peer read them and found neither.
  std::string serverName = "unset", clientName = "unset";
  TlsTestPeer peer(so, [&](PeerSession& s) {
    serverName = s.serverName();
    clientName = s.clientCommonName();
  });
  Client client;
  ASSERT_TRUE(client.connect(clientOptions(peer.port()))) << client.lastError();
  // The session function returns without waiting for EOF, so join can finish while the client is
  // still connected.
  ASSERT_TRUE(peer.join());
  EXPECT_EQ(serverName, "");
  EXPECT_EQ(clientName, "");
}

TEST_F(ClientTest, VerificationRefusesAnUntrustedServer) {
  TlsTestPeerOptions so;
  // rogueLeaf bears the same name as leaf but chains to rogueCa, which the client does not trust.
  so.certificateChainPem = pki_->rogueLeaf().certificatePem;
  so.keyPem = pki_->rogueLeaf().keyPem;
  TlsTestPeer peer(so, [](PeerSession&) {});
  ConnectOptions co = clientOptions(peer.port());
  co.verifyPeer = true;
  co.caPem = pki_->root().certificatePem;
  Client client;
  EXPECT_FALSE(client.connect(co));
  EXPECT_NE(client.lastError().find("TLS handshake"), std::string::npos) << client.lastError();
  // The peer's handshake fails as well; join only lets the peer thread end, and its result is not
  // checked.
  peer.join();
}

TEST_F(ClientTest, FarEndCloseEndsReceiving) {
  // The peer writes one op 17 message with an empty body and returns, so the link closes right
  // after.
  TlsTestPeer peer(serverOptions(), [](PeerSession& s) { ASSERT_TRUE(s.write(jsonMessage(17, 0, ""))); });
  Client client;
  ASSERT_TRUE(client.connect(clientOptions(peer.port()))) << client.lastError();
  EXPECT_TRUE(client.waitForClose(kArrivalLimit)) << client.lastError();
  EXPECT_TRUE(client.isClosed());
  // What arrived before the close is still handed out.
  auto m = client.receive(0ms);
  // After the close the queued message is still handed out; then receive returns nothing, and
  // sending fails.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->op, opUdpStreamingRxOk);
  EXPECT_FALSE(client.receive(100ms).has_value());
  EXPECT_FALSE(client.sendHello({}));
}

TEST_F(ClientTest, BadStreamFromFarEndClosesWithItsReason) {
  TlsTestPeer peer(serverOptions(), [](PeerSession& s) {
    // Byte 0 is the version byte, set to 2 in place of 1.
    auto bad = header(17, 0, 0);
    bad[0] = 2;
    ASSERT_TRUE(s.write(bad));
    s.waitForEof();
  });
  Client client;
  ASSERT_TRUE(client.connect(clientOptions(peer.port()))) << client.lastError();
  // The close ends the wait early, so this returns nothing well before kArrivalLimit and records
  // the reason.
  EXPECT_FALSE(client.receive(kArrivalLimit).has_value());
  EXPECT_TRUE(client.isClosed());
  EXPECT_EQ(client.lastError(), "invalid protocol version");
}

TEST_F(ClientTest, ConnectToAClosedPortFails) {
  // A port of 0 means the refusing port could not be made, so the test stops before dialling it.
  RefusingTcpPort closed;
  ASSERT_NE(closed.port(), 0);
  Client client;
  EXPECT_FALSE(client.connect(clientOptions(closed.port())));
  EXPECT_FALSE(client.lastError().empty());
  EXPECT_FALSE(client.isConnected());
}

TEST_F(ClientTest, RawBytesGoOutUnchanged) {
  std::optional<std::vector<uint8_t>> seen;
  TlsTestPeer peer(serverOptions(), [&](PeerSession& s) {
    seen = s.readExact(5);
    s.waitForEof();
  });
  Client client;
  ASSERT_TRUE(client.connect(clientOptions(peer.port(), Transport::tls))) << client.lastError();
  // sendRaw writes the bytes without framing, so the peer reads exactly these five.
  ASSERT_TRUE(client.sendRaw({'G', 'E', 'T', ' ', '/'}));
  client.close();
  ASSERT_TRUE(peer.join());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<uint8_t>{'G', 'E', 'T', ' ', '/'}));
}

// The far end of a WebSocket link: answers the upgrade, then speaks in frames whose payload
// is the complement of the message, masked, as the router does.
TEST_F(ClientTest, WebSocketUpgradeAndFramesBothWays) {
  std::string request;
  TlsTestPeer peer(serverOptions(), [&](PeerSession& s) {
    auto head = s.readUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    request = *head;
    const auto keyAt = request.find("Sec-WebSocket-Key: ");
    ASSERT_NE(keyAt, std::string::npos);
    // 19 is the length of "Sec-WebSocket-Key: "; the value runs to the end of that header line.
    const std::string key = request.substr(keyAt + 19, request.find("\r\n", keyAt) - keyAt - 19);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + peerWebSocketAccept(key) + "\r\n\r\n";
    // In the same write: a ping (dropped) and a masked binary frame with op 17.
    std::vector<uint8_t> bytes(answer.begin(), answer.end());
    for (uint8_t b : {0x89, 0x00}) bytes.push_back(b);
    // 16 bytes: two header bytes, a 4-byte mask key and 10 masked payload bytes, the length of a
    // bare message header.
    const std::vector<uint8_t> frame{0x82, 0x8A, 0x11, 0x22, 0x33, 0x44, 0xEF, 0xDD, 0xCC, 0xAA,
                                     0xEE, 0xDD, 0xCC, 0xBB, 0xEE, 0xDD};
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    ASSERT_TRUE(s.write(bytes));

    // What the client sends: one masked frame per message, payload complemented.
    auto h = s.readExact(2);
    ASSERT_TRUE(h);
    // The client sends one masked binary frame carrying a 13-byte message: 10 header bytes and a
    // 3-byte body.
    EXPECT_EQ((*h)[0], 0x82);
    EXPECT_EQ((*h)[1], 0x80 | 13);
    auto key4 = s.readExact(4);
    auto payload = s.readExact(13);
    ASSERT_TRUE(key4 && payload);
    // Undoes the mask with key byte i % 4, then complements, which gives back the message as the
    // client encoded it.
    for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<uint8_t>(~((*payload)[i] ^ (*key4)[i % 4]));
    // Op 9 with size 3: token 5 (00 05) and packet byte 0x77, as sendStreamData(5, {0x77}) encodes
    // them.
    EXPECT_EQ(*payload, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x77}));

    // A frame split inside its header, in two records.
    const auto m = jsonMessage(4, 3, R"({"result":"OK"})");
    // An unmasked frame whose one-byte length is the 25-byte message; the cut after its first byte
    // leaves the length byte for the second record.
    std::vector<uint8_t> f{0x82, static_cast<uint8_t>(m.size())};
    for (uint8_t b : m) f.push_back(static_cast<uint8_t>(~b));
    ASSERT_TRUE(s.write(std::vector<uint8_t>(f.begin(), f.begin() + 1)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(s.write(std::vector<uint8_t>(f.begin() + 1, f.end())));
    s.waitForEof();
  });

  Client client;
  ConnectOptions co = clientOptions(peer.port(), Transport::webSocket);
  ASSERT_TRUE(client.connect(co)) << client.lastError();
  // The peer stored the request before it wrote the 101 answer that connect waits for, so it is
  // filled once connect returns.
  EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
  auto first = client.receive(kArrivalLimit);
  ASSERT_TRUE(first) << client.lastError();
  EXPECT_EQ(first->op, opUdpStreamingRxOk);
  EXPECT_TRUE(first->payload.empty());
  // The ping came in the same write as the first frame and counts as the one dropped frame.
  EXPECT_EQ(client.droppedFrames(), 1u);

  ASSERT_TRUE(client.sendStreamData(5, {0x77})) << client.lastError();
  auto second = client.receiveOp(opUnregisterStreamResponse, kArrivalLimit, 3);
  ASSERT_TRUE(second) << client.lastError();
  EXPECT_EQ((*second->json())["result"], "OK");
}

TEST_F(ClientTest, WebSocketUpgradeWithAWrongAcceptIsRefused) {
  TlsTestPeer peer(serverOptions(), [](PeerSession& s) {
    ASSERT_TRUE(s.readUntil("\r\n\r\n"));
    // A fixed accept value, not the one computed from this request's key, so the client must
    // refuse the upgrade.
    ASSERT_TRUE(s.write(std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
                                    "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")));
    s.waitForEof();
  });
  Client client;
  EXPECT_FALSE(client.connect(clientOptions(peer.port(), Transport::webSocket)));
  EXPECT_NE(client.lastError().find("accept"), std::string::npos) << client.lastError();
}

TEST_F(ClientTest, WebSocketUpgradeRefusedByStatus) {
  TlsTestPeer peer(serverOptions(), [](PeerSession& s) {
    ASSERT_TRUE(s.readUntil("\r\n\r\n"));
    ASSERT_TRUE(s.write(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")));
    s.waitForEof();
  });
  Client client;
  EXPECT_FALSE(client.connect(clientOptions(peer.port(), Transport::webSocket)));
  // The refused status code must appear in the error text.
  EXPECT_NE(client.lastError().find("400"), std::string::npos) << client.lastError();
}

TEST_F(ClientTest, LargestMessageSurvivesManyTlsRecords) {
  TlsTestPeer peer(serverOptions(), [](PeerSession& s) {
    auto m = s.readMessage();
    ASSERT_TRUE(m);
    // The echo repeats the received header and payload byte for byte, so the client gets back what
    // it sent; it goes out in 7001-byte pieces whose ends fall inside the message.
    std::vector<uint8_t> echo = m->header;
    echo.insert(echo.end(), m->payload.begin(), m->payload.end());
    // Written in uneven pieces, so records and reads do not line up with the message.
    for (size_t at = 0; at < echo.size(); at += 7001) {
      ASSERT_TRUE(s.write(std::vector<uint8_t>(echo.begin() + static_cast<long>(at),
                                               echo.begin() + static_cast<long>(std::min(echo.size(), at + 7001)))));
    }
    s.waitForEof();
  });
  Client client;
  ASSERT_TRUE(client.connect(clientOptions(peer.port()))) << client.lastError();
  // Two payload bytes go to the stream token, so this packet fills the payload to kMaxPayloadSize;
  // the pattern i ^ (i >> 8) makes misplaced bytes show.
  Bytes packet(kMaxPayloadSize - 2);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i ^ (i >> 8));
  ASSERT_TRUE(client.sendStreamData(0xBEEF, packet)) << client.lastError();
  auto echo = client.receive(kArrivalLimit);
  ASSERT_TRUE(echo) << client.lastError();
  EXPECT_EQ(echo->payload.size(), kMaxPayloadSize);
  EXPECT_EQ(echo->streamToken(), 0xBEEF);
  EXPECT_TRUE(echo->streamPacket() == packet);
}

TEST_F(ClientTest, SendToAFarEndThatStopsReadingEndsAtTheTimeOut) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The peer never reads; it waits until it is released or 20 s pass, so the client's writes end
  // up filling the socket buffers.
  TlsTestPeer peer(serverOptions(), [released](PeerSession&) { released.wait_for(20s); });
  // The limit of the handshake too: room for a slow machine, a wait the test can afford.
  ConnectOptions co = clientOptions(peer.port());
  // Each send gives up after 2 s once the buffers are full.
  co.timeout = 2000ms;
  Client client;
  ASSERT_TRUE(client.connect(co)) << client.lastError();
  const Bytes packet(kMaxPayloadSize - 2, 0x11);
  const Bytes message = encodeStreamData(1, packet.data(), packet.size());
  bool ok = true;
  int sent = 0;
  for (; ok && sent < 8192; ++sent) ok = client.sendWire(message);  // 8192 x 31 KiB is far past any socket buffer
  // The loop stops at the first failed send; releasing then lets the peer's function return
  // instead of waiting out its 20 s.
  release.set_value();
  EXPECT_FALSE(ok) << "sent " << sent << " messages without blocking";
  // A send that timed out closes the client, so later sends fail too.
  EXPECT_NE(client.lastError().find("timed out"), std::string::npos) << client.lastError();
  EXPECT_TRUE(client.isClosed());
  EXPECT_FALSE(client.sendHello({}));
}
