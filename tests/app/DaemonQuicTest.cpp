// The built daemon with its QUIC listener: OpenSSL's own command-line client and the
// independent test client over QUIC and TLS. Each test spawns zentraild on free loopback
// ports and always kills it in teardown; a failing test prints its output.
#include <sys/wait.h>

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "support/ChildProcess.h"
#include "support/FreePorts.h"
#include "testclient/Client.h"

namespace {

// The daemon with its QUIC listener on a free UDP port.
class DaemonQuicTest : public DaemonProcessTest {
 protected:
  void SetUp() override {
    DaemonProcessTest::SetUp();
    quicPort_ = freeUdpPort();
    ASSERT_NE(quicPort_, 0);
    nlohmann::json document = configuration();
    document["quic"] = {{"enabled", true}, {"listenPort", quicPort_}};
    ASSERT_TRUE(startWith(document));
    ASSERT_TRUE(waitUntilRunning());
    ASSERT_TRUE(daemon_.waitForOutput("QUIC listener started on UDP port " + std::to_string(quicPort_), kAnswerLimit));
  }

  bool connectOverQuic(TestClient::Client& client) {
    TestClient::ConnectOptions options;
    options.quic = true;
    options.port = quicPort_;
    options.timeout = kAnswerLimit;
    return client.connect(options);
  }

  // OpenSSL's own command-line client over QUIC, offering `alpn`; its standard input is
  // empty, so it ends after the handshake. Returns its output; `status` its exit status.
  std::string runOpenSslClient(const std::string& alpn, std::optional<int>& status) {
    static int sequence = 0;
    ChildProcess client(pki_.directory() + "/s_client-" + std::to_string(++sequence) + ".log");
    if (!client.start({ZT_OPENSSL_BIN, "s_client", "-quic", "-alpn", alpn, "-connect",
                       "127.0.0.1:" + std::to_string(quicPort_), "-servername", "leaf.test"})) {
      return "(could not start " ZT_OPENSSL_BIN ")";
    }
    status = client.waitForExit(kAnswerLimit);
    return client.output();
  }

  uint16_t quicPort_ = 0;
};

TEST_F(DaemonQuicTest, OpenSslCommandLineClientCompletesTheHandshakeAndAnotherAlpnIsRefused) {
  std::optional<int> status;
  const std::string good = runOpenSslClient("qvx-zentrail-v1", status);
  ASSERT_TRUE(status.has_value()) << good;
  EXPECT_NE(good.find("ALPN protocol: qvx-zentrail-v1"), std::string::npos) << good;
  EXPECT_NE(good.find("TLSv1.3"), std::string::npos) << good;

  const std::string other = runOpenSslClient("other-protocol", status);
  ASSERT_TRUE(status.has_value()) << other;
  EXPECT_EQ(other.find("ALPN protocol: qvx-zentrail-v1"), std::string::npos) << other;
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << other;

  // The daemon runs on and still takes a QUIC client.
  TestClient::Client client;
  ASSERT_TRUE(connectOverQuic(client)) << client.lastError();
}

TEST_F(DaemonQuicTest, QuicAndTlsClientsRelayThroughTheDaemonByteForByte) {
  TestClient::Client quic;
  ASSERT_TRUE(connectOverQuic(quic)) << quic.lastError();
  TestClient::Client tls;
  ASSERT_TRUE(connect(tls)) << tls.lastError();
  uint16_t tokens[2] = {};
  TestClient::Client* clients[2] = {&quic, &tls};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i]->sendHello({}));
    const TestClient::RegisterStreamRequest request =
        streamRequest("leaf-" + std::to_string(i), "quic-and-tls", static_cast<uint16_t>(7 + i));
    const auto answer = clients[i]->registerStream(request, kAnswerLimit);
    ASSERT_TRUE(answer.has_value()) << clients[i]->lastError();
    ASSERT_TRUE(answer->ok()) << answer->raw.dump();
    EXPECT_TRUE(clients[i]->verifyRegisterSignature(*answer)) << "client " << i;
    tokens[i] = *answer->serverToken;
  }
  ASSERT_EQ(tokens[0], tokens[1]);
  for (int sender = 0; sender < 2; ++sender) {
    TestClient::Bytes packet;
    for (int b = 0; b < 5000 + sender; ++b) packet.push_back(static_cast<uint8_t>(b * 13 + sender));
    ASSERT_TRUE(clients[sender]->sendStreamData(tokens[0], packet));
    const auto message = clients[1 - sender]->receiveOp(9, kAnswerLimit);
    ASSERT_TRUE(message.has_value()) << "nothing reached client " << 1 - sender;
    EXPECT_EQ(message->streamPacket(), packet);
  }
}

}  // namespace
