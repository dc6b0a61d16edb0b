// A shortened churn-and-soak run against the real daemon: waves of clients that relay, leave
// by reset, leave mid-handshake or send garbage, beside a stream with receivers that never
// read; afterwards every reading receiver must have got every packet, the daemon's
// descriptors must be back where they started, and SIGTERM must end it with status 0.
// Nothing here depends on how fast the machine is.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loadtool/ProcessProbe.h"
#include "soak/ChurnClients.h"
#include "support/ChildProcess.h"
#include "support/FreePorts.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

class SoakSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeLoopbackPort();
    ASSERT_NE(port_, 0);
    const nlohmann::json configuration = {
        {"id", "soak-smoke"},
        {"interfaceName", "lo"},
        {"listenPort", port_},
        {"certificate", {{"certificate", pki_.leaf().certificatePem}, {"key", pki_.leaf().keyPem}}},
        {"tls", {{"verifyPeers", false}}},
        // Neither a busy test machine nor the main queue full of the sender's fan-out may
        // turn churn clients away: admission is not what this run checks.
        {"limits",
         {{"denyNewConnectionCpuThreshold", 101},
          {"maxInboundBacklog", 1024},
          {"lowPriorityQueueThreshold", 1000000},
          {"normalPriorityQueueThreshold", 1000000}}},
        {"watchdog", {{"abortOnHang", false}}}};
    const std::string path = pki_.writeFile("soak-smoke.json", configuration.dump(2));
    ASSERT_TRUE(daemon_.start({ZT_ZENTRAILD_PATH, "-cfg:" + path, "-nosyslog"}));
    ASSERT_TRUE(waitUntil([&] { return daemon_.output().find("reached non-interactive running state") != std::string::npos; }))
        << daemon_.output();
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::string out = daemon_.output();
      std::cerr << "---- zentraild output (tail) ----\n"
                << (out.size() > 8000 ? out.substr(out.size() - 8000) : out) << "\n---- end ----\n";
    }
    daemon_.kill();
  }

  int openDescriptors() const {
    return LoadTool::processOpenDescriptors(daemon_.pid()).value_or(-1);
  }

  TestPki pki_;
  uint16_t port_ = 0;
  ChildProcess daemon_{pki_.directory() + "/zentraild.log"};
};

TEST_F(SoakSmokeTest, ChurnBesideNonReadersLosesNothingForReadersLeaksNoDescriptorAndStopsCleanly) {
  ChildProcess tool(pki_.directory() + "/zt-soak.out");
  ASSERT_TRUE(tool.start({ZT_SOAK_PATH, "--port", std::to_string(port_), "--server-pid", std::to_string(daemon_.pid()),
                          "--duration", "15", "--clients", "200", "--wave", "40", "--churn-threads", "4",
                          "--non-readers", "10", "--readers", "3", "--sample-interval", "5"}));
  const auto toolStatus = tool.waitForExit(100s);
  ASSERT_TRUE(toolStatus.has_value()) << "zt-soak did not end in time:\n" << tool.output();
  const std::string output = tool.output();
  // The result is the last line; the samples before it went to standard error.
  const auto start = output.rfind("\n{\"", output.size() - 2);
  const auto r = nlohmann::json::parse(output.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
  ASSERT_TRUE(r.is_object() && !r.contains("error")) << output;

  const auto& checks = r["checks"];
  EXPECT_TRUE(checks.value("readersGotEverything", false)) << r["fanOut"].dump();
  EXPECT_TRUE(checks.value("churnWithoutFaults", false)) << r["churn"].dump();
  EXPECT_TRUE(checks.value("descriptorsBackToBaseline", false)) << r["process"].dump();
  EXPECT_TRUE(checks.value("descriptorsFlatBetweenRounds", false)) << r["process"].dump();
  EXPECT_TRUE(checks.value("serverAlive", false));
  EXPECT_GT(r["fanOut"].value("sent", 0), 0) << r["fanOut"].dump();
  EXPECT_GT(r["churn"].value("clients", 0), 0) << r["churn"].dump();
  EXPECT_TRUE(WIFEXITED(*toolStatus) && WEXITSTATUS(*toolStatus) == 0) << output;

  ASSERT_TRUE(daemon_.signal(SIGTERM));
  const auto daemonStatus = daemon_.waitForExit(30s);
  ASSERT_TRUE(daemonStatus.has_value()) << "zentraild did not end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*daemonStatus)) << "zentraild ended by signal " << WTERMSIG(*daemonStatus);
  EXPECT_EQ(WEXITSTATUS(*daemonStatus), 0);
}

// Stopped in the middle of the churn, with the non-readers' output at the bound: the daemon
// must still end with status 0 well within its stop time-out.
TEST_F(SoakSmokeTest, SigtermInTheMiddleOfTheChurnStillExitsZero) {
  ChildProcess tool(pki_.directory() + "/zt-soak.out");
  ASSERT_TRUE(tool.start({ZT_SOAK_PATH, "--port", std::to_string(port_), "--duration", "60", "--clients", "200",
                          "--wave", "40", "--churn-threads", "4", "--non-readers", "10", "--readers", "3"}));
  ASSERT_TRUE(waitUntil([&] { return daemon_.output().find("reached the bound") != std::string::npos; }, 45s))
      << "no non-reader reached the output bound";
  ASSERT_TRUE(daemon_.signal(SIGTERM));
  const auto daemonStatus = daemon_.waitForExit(30s);
  ASSERT_TRUE(daemonStatus.has_value()) << "zentraild did not end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*daemonStatus)) << "zentraild ended by signal " << WTERMSIG(*daemonStatus);
  EXPECT_EQ(WEXITSTATUS(*daemonStatus), 0);
  tool.kill();
}

// Each kind of churn client alone against the daemon, so a fault is pinned to its kind:
// none may meet a fault, and the daemon must be left with no more descriptors than before.
class ChurnKindTest : public SoakSmokeTest, public ::testing::WithParamInterface<Soak::ChurnKind> {};

TEST_P(ChurnKindTest, MeetsNoFaultAndLeavesNoDescriptorBehind) {
  const auto descriptorsBefore = openDescriptors();
  ASSERT_GT(descriptorsBefore, 0);
  Soak::Options options;
  options.port = port_;
  Soak::ChurnTally tally;
  // Items of one kind sit this far apart in the cycle of kinds.
  std::vector<std::uint64_t> items;
  for (std::uint64_t item = 0; items.size() < 6 && item < 1000; ++item) {
    if (Soak::churnKindOf(item) == GetParam()) items.push_back(item);
  }
  ASSERT_EQ(items.size(), 6u);
  for (const std::uint64_t item : items) Soak::runChurnItem(options, GetParam(), item, tally);
  EXPECT_EQ(tally.faults(), 0u) << tally.firstError();
  EXPECT_EQ(tally.clients.load(), 6u * static_cast<std::uint64_t>(Soak::churnKindClients(GetParam())));
  EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= descriptorsBefore; }, 15s))
      << openDescriptors() << " descriptors, " << descriptorsBefore << " before";
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ChurnKindTest,
                         ::testing::Values(Soak::ChurnKind::relayClean, Soak::ChurnKind::relayReset,
                                           Soak::ChurnKind::webSocketRelay, Soak::ChurnKind::resetMidRelay,
                                           Soak::ChurnKind::resetAfterRegister, Soak::ChurnKind::halfHandshake,
                                           Soak::ChurnKind::partialHello, Soak::ChurnKind::garbageBeforeTls,
                                           Soak::ChurnKind::garbageAfterTls, Soak::ChurnKind::garbageAfterHello,
                                           Soak::ChurnKind::pressureVisitor, Soak::ChurnKind::manyStreams),
                         [](const auto& info) { return std::string(Soak::churnKindName(info.param)); });

}  // namespace
