// Smoke runs of the benchmark load tool against the real daemon: a second or two of
// traffic through zentraild, checked packet by packet by zt-load itself (sequence, stream,
// padding) and asserted here to arrive complete, in order and intact.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/FreePorts.h"
#include "support/RefusingPort.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

class LoadToolSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeLoopbackPort();
    ASSERT_NE(port_, 0);
    // The UDP port is free when picked; should another process take it before the daemon
    // binds it, the daemon runs without the UDP path and the next port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      udpPort_ = freeUdpPort();
      ASSERT_NE(udpPort_, 0);
      ASSERT_NO_FATAL_FAILURE(startDaemon());
      if (daemon_.output().find("UDP streaming listening locally on " + std::to_string(udpPort_)) != std::string::npos) {
        return;
      }
      daemon_.kill();
    }
    FAIL() << "zentraild did not open its UDP streaming socket:\n" << tail(daemon_.output());
  }

  void startDaemon() {
    const nlohmann::json configuration = {
        {"id", "load-smoke"},
        {"interfaceName", "lo"},
        {"listenPort", port_},
        {"ioPools", 2},
        {"certificate", {{"certificate", pki_.leaf().certificatePem}, {"key", pki_.leaf().keyPem}}},
        {"tls", {{"verifyPeers", false}}},
        {"udpStreaming",
         {{"enabled", true}, {"listenPort", udpPort_}, {"ipv4", {{"external", {{"address", "127.0.0.1"}}}}}}},
        // A busy test machine must not turn the load tool's clients away.
        {"limits", {{"denyNewConnectionCpuThreshold", 101}, {"maxInboundBacklog", 1024}}},
        {"watchdog", {{"abortOnHang", false}}}};
    const std::string path = pki_.writeFile("load-smoke.json", configuration.dump(2));
    ASSERT_TRUE(daemon_.start({ZT_ZENTRAILD_PATH, "-cfg:" + path, "-nosyslog"}));
    ASSERT_TRUE(waitUntil([&] { return daemon_.output().find("reached non-interactive running state") != std::string::npos; }))
        << daemon_.output();
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "---- zentraild output (tail) ----\n" << tail(daemon_.output()) << "\n---- end ----\n";
    daemon_.kill();
  }

  static std::string tail(const std::string& text) {
    return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
  }

  // Runs zt-load with these arguments against the daemon; the JSON result line, or a null
  // value (with a test failure) when the tool did not end in time or printed no JSON.
  nlohmann::json runLoad(const std::vector<std::string>& arguments) {
    ChildProcess tool(pki_.directory() + "/zt-load.out");
    std::vector<std::string> argv{ZT_LOAD_PATH, "--protocol", "zt", "--port", std::to_string(port_)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    EXPECT_TRUE(tool.start(argv));
    const auto status = tool.waitForExit(60s);
    EXPECT_TRUE(status.has_value()) << "zt-load did not end in time";
    const std::string output = tool.output();
    const auto lastLine = output.substr(output.find_last_of('\n', output.size() - 2) == std::string::npos
                                            ? 0
                                            : output.find_last_of('\n', output.size() - 2) + 1);
    auto result = nlohmann::json::parse(lastLine, nullptr, false);
    EXPECT_FALSE(result.is_discarded()) << "zt-load printed no result:\n" << output;
    return result.is_discarded() ? nlohmann::json() : result;
  }

  static void expectCompleteDelivery(const nlohmann::json& r) {
    ASSERT_TRUE(r.is_object());
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_GT(r.value("sent", 0), 0) << r.dump();
    EXPECT_EQ(r.value("delivered", 0), r.value("expected", -1)) << r.dump();
    EXPECT_EQ(r.value("lost", -1), 0) << r.dump();
    EXPECT_EQ(r.value("reordered", -1), 0) << r.dump();
    EXPECT_EQ(r.value("corrupt", -1), 0) << r.dump();
    EXPECT_EQ(r.value("failedClients", -1), 0) << r.dump();
  }

  TestPki pki_;
  uint16_t port_ = 0;
  uint16_t udpPort_ = 0;
  ChildProcess daemon_{pki_.directory() + "/zentraild.log"};
};

TEST_F(LoadToolSmokeTest, ClosedLoopFanOutDeliversEveryPacketToEveryReceiver) {
  const auto r = runLoad({"--streams", "1", "--receivers", "8", "--payload", "200", "--window", "8", "--duration", "1",
                          "--max-packets", "3000", "--threads", "2"});
  expectCompleteDelivery(r);
  if (r.is_object() && r.contains("sent")) {
    EXPECT_EQ(r["expected"].get<uint64_t>(), r["sent"].get<uint64_t>() * 8);
  }
}

TEST_F(LoadToolSmokeTest, OpenLoopStreamsDeliverWithoutLossAtVoiceRate) {
  const auto r = runLoad({"--streams", "4", "--senders", "2", "--receivers", "3", "--payload", "1200", "--rate", "100",
                          "--duration", "1", "--threads", "2"});
  expectCompleteDelivery(r);
  // Each packet reaches the other sender of its stream and the three receivers.
  if (r.is_object() && r.contains("sent")) {
    EXPECT_EQ(r["expected"].get<uint64_t>(), r["sent"].get<uint64_t>() * 4);
  }
}

// Receivers on the encrypted UDP streaming path: every packet must come by datagram (none
// over the receivers' TLS links), decrypt, and arrive complete and in order.
TEST_F(LoadToolSmokeTest, UdpStreamingReceiversGetEveryPacketByDatagram) {
  const auto r = runLoad({"--udp", "--streams", "2", "--receivers", "4", "--payload", "200", "--window", "8",
                          "--duration", "1", "--max-packets", "2000", "--threads", "2"});
  expectCompleteDelivery(r);
  if (r.is_object() && r.contains("sent")) {
    EXPECT_EQ(r["expected"].get<uint64_t>(), r["sent"].get<uint64_t>() * 4);
    EXPECT_EQ(r.value("udpDelivered", uint64_t{0}), r["expected"].get<uint64_t>()) << r.dump();
    EXPECT_EQ(r.value("udpReceiversDeliveredByLink", -1), 0) << r.dump();
    EXPECT_EQ(r.value("udpUnreadable", -1), 0) << r.dump();
  }
}

TEST_F(LoadToolSmokeTest, IdleClientsAreMeasuredAgainstTheServerProcess) {
  const auto r = runLoad({"--idle", "20", "--threads", "2", "--server-pid", std::to_string(daemon_.pid())});
  ASSERT_TRUE(r.is_object());
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r.value("clients", 0), 20) << r.dump();
  EXPECT_GT(r.value("serverRssAfterKb", 0.0), 0.0) << r.dump();
  EXPECT_TRUE(r.contains("bytesPerIdleClient")) << r.dump();
}

// Nothing listens on the port: the tool must say so and fail, not hang.
TEST(LoadToolFailureTest, UnreachableServerEndsWithAnError) {
  TestPki pki;
  RefusingTcpPort nobody;
  ASSERT_NE(nobody.port(), 0);
  ChildProcess tool(pki.directory() + "/zt-load.out");
  ASSERT_TRUE(tool.start({ZT_LOAD_PATH, "--protocol", "nats", "--port", std::to_string(nobody.port()),
                          "--setup-timeout", "5"}));
  const auto status = tool.waitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << tool.output();
  EXPECT_NE(tool.output().find("\"error\""), std::string::npos) << tool.output();
  EXPECT_NE(tool.output().find("connect"), std::string::npos) << tool.output();
}

}  // namespace
