// A started router with every report on, writing into a folder of the test and
// uploading to a local HTTP server, while test clients register and relay.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "router/reports/StatusReportPoster.h"
#include "support/CapturingLogger.h"
#include "support/FreePorts.h"
#include "support/TestHttpServer.h"
#include "support/TestPki.h"
#include "testclient/Client.h"

namespace {

using std::chrono::milliseconds;

class ReportsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::string(::testing::TempDir()) + "zt-reports-" + std::to_string(getpid());
    ::mkdir(directory_.c_str(), 0700);
    configuration_.name = "reporting router";
    configuration_.tls.verifyPeers = false;
    configuration_.statusReport.enabled = true;
    configuration_.statusReport.intervalSecs = 1;
    configuration_.statusReport.includeLinks = true;
    configuration_.statusReport.fileName = directory_ + "/status.json";
    configuration_.statusReport.runCmd = "cp '${fn}' '" + directory_ + "/status-copy.json'";
    configuration_.routeMap.enabled = true;
    configuration_.routeMap.minRefreshSecs = 1;
    configuration_.routeMap.fileName = directory_ + "/routes.json";
    configuration_.linkGraph.enabled = true;
    configuration_.linkGraph.minRefreshSecs = 1;
    configuration_.linkGraph.includeClients = true;
    configuration_.linkGraph.fileName = directory_ + "/links.dot";
    configuration_.statusUpload.baseUrl = server_.baseUrl() + "/up/";
    configuration_.statusUpload.apiKey = "secret";
  }
  void TearDown() override {
    clients_.clear();
    if (router_) router_->stop();
    router_.reset();
    StatusReportPoster::shutdownProcessPoster();
    std::system(("rm -rf '" + directory_ + "'").c_str());
  }

  TestClient::Client& connectAndRegister(uint16_t clientToken) {
    auto client = std::make_unique<TestClient::Client>();
    TestClient::ConnectOptions options;
    options.port = static_cast<uint16_t>(router_->listenPort());
    EXPECT_TRUE(client->connect(options)) << client->lastError();
    TestClient::RegisterStreamRequest request;
    request.leafId = "LEAF";
    request.streamId = "reported";
    request.clientToken = clientToken;
    const auto answer = client->registerStream(request, milliseconds(5000));
    EXPECT_TRUE(answer.has_value() && answer->ok());
    if (answer && answer->serverToken) token_ = *answer->serverToken;
    clients_.push_back(std::move(client));
    return *clients_.back();
  }

  std::vector<TestHttpRequest> uploadsTo(const std::string& path) const {
    std::vector<TestHttpRequest> found;
    for (const TestHttpRequest& request : server_.requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }

  static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  CapturingLogger log_;
  TestHttpServer server_{[](const TestHttpRequest&) { return TestHttpServer::response(200, ""); }};
  TestPki pki_;
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
  std::string directory_;
  std::unique_ptr<Zentrail> router_;
  std::vector<std::unique_ptr<TestClient::Client>> clients_;
  uint16_t token_ = 0;
};

TEST_F(ReportsEndToEndTest, RouterWritesAndUploadsEveryReportWhileClientsRelay) {
  router_ = std::make_unique<Zentrail>(configuration_);
  router_->setProcessFacts("feedfacefeedfacefeedfacefeedface", 1);
  ASSERT_TRUE(router_->start());
  TestClient::Client& sender = connectAndRegister(1);
  connectAndRegister(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.sendStreamData(token_, TestClient::Bytes(32, 0x5a)));

  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string routes = readWholeFile(directory_ + "/routes.json");
        return routes.find("\"rxTraffic\":{\"blobs\":5,") != std::string::npos;
      },
      milliseconds(10000)))
      << readWholeFile(directory_ + "/routes.json");
  ASSERT_TRUE(waitUntil([&] { return exists(directory_ + "/status-copy.json"); }, milliseconds(10000)));

  const nlohmann::json status = nlohmann::json::parse(readWholeFile(directory_ + "/status.json"));
  EXPECT_EQ(status["id"], "ROUTER-TEST");
  EXPECT_EQ(status["name"], "reporting router");
  EXPECT_EQ(status["instanceId"], "feedfacefeedfacefeedfacefeedface");
  EXPECT_EQ(status["version"], "1.264.9125");
  EXPECT_EQ(status["tsNext"].get<uint64_t>(), status["ts"].get<uint64_t>() + 1);
  EXPECT_TRUE(status.contains("links"));

  const std::string graph = readWholeFile(directory_ + "/links.dot");
  EXPECT_EQ(graph.rfind("strict digraph \"ROUTER-TEST\"\n{\n", 0), 0u) << graph;
  // Clients are drawn once linked; a TLS client's link is not marked linked (only QUIC
  // handshakes and peer hellos mark it), so this graph holds the router alone.
  EXPECT_EQ(graph.find("->"), std::string::npos) << graph;
  const std::string svg = directory_ + "/links.svg";
  EXPECT_EQ(std::system(("dot -Tsvg '" + directory_ + "/links.dot' -o '" + svg + "'").c_str()), 0);

  ASSERT_TRUE(waitUntil(
      [&] { return !uploadsTo("/up/zt").empty() && !uploadsTo("/up/zt-routes").empty() && !uploadsTo("/up/zt-links").empty(); },
      milliseconds(10000)));
  const TestHttpRequest statusUpload = uploadsTo("/up/zt").front();
  EXPECT_EQ(statusUpload.headers.at("content-type"), "application/json");
  EXPECT_EQ(statusUpload.headers.at("x-ombrel-api-key"), "secret");
  EXPECT_EQ(statusUpload.headers.at("x-ombrel-next-update"), "1");
  EXPECT_EQ(nlohmann::json::parse(statusUpload.body)["id"], "ROUTER-TEST");
  const TestHttpRequest graphUpload = uploadsTo("/up/zt-links").front();
  EXPECT_EQ(graphUpload.headers.at("content-type"), "text/vnd.graphviz");
  EXPECT_EQ(graphUpload.body.rfind("strict digraph", 0), 0u);
  EXPECT_EQ(log_.countLevel('E'), 0u);
}

// Without uploads or a command the route map is redone only after a change: a stream's
// registration is one, even when no data follows it.
TEST_F(ReportsEndToEndTest, RouteMapShowsARegistrationThatNoDataFollows) {
  configuration_.statusUpload.baseUrl.clear();
  router_ = std::make_unique<Zentrail>(configuration_);
  ASSERT_TRUE(router_->start());
  auto client = std::make_unique<TestClient::Client>();
  TestClient::ConnectOptions options;
  options.port = static_cast<uint16_t>(router_->listenPort());
  ASSERT_TRUE(client->connect(options)) << client->lastError();
  // The admission's own refresh is done before the registration comes.
  ASSERT_TRUE(waitUntil([&] { return exists(directory_ + "/routes.json"); }, milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(2500));
  ASSERT_EQ(readWholeFile(directory_ + "/routes.json").find("\"REPORTED\""), std::string::npos);

  TestClient::RegisterStreamRequest request;
  request.leafId = "LEAF";
  request.streamId = "reported";
  request.clientToken = 1;
  const auto answer = client->registerStream(request, milliseconds(5000));
  ASSERT_TRUE(answer.has_value() && answer->ok());
  EXPECT_TRUE(waitUntil(
      [&] { return readWholeFile(directory_ + "/routes.json").find("\"REPORTED\"") != std::string::npos; },
      milliseconds(5000)))
      << readWholeFile(directory_ + "/routes.json");
}

// The report files used to be truncated and then written in place, so a monitoring
// agent or `dot` reading them at the wrong moment found them empty or cut short. A
// reader polls all four while the router rewrites each of them every second.
TEST_F(ReportsEndToEndTest, ReaderPollingTheReportFilesNeverFindsOneEmptyOrPartial) {
  configuration_.statusReport.runCmd.clear();
  configuration_.streamStatsExport.enabled = true;
  configuration_.streamStatsExport.intervalSecs = 1;
  configuration_.streamStatsExport.format = ConfigurationObjects::ssfJson;
  configuration_.streamStatsExport.fileName = directory_ + "/streams.json";  // the same file every time
  router_ = std::make_unique<Zentrail>(configuration_);
  ASSERT_TRUE(router_->start());
  // Many streams make the route map and the statistics long enough to take several writes.
  auto client = std::make_unique<TestClient::Client>();
  TestClient::ConnectOptions options;
  options.port = static_cast<uint16_t>(router_->listenPort());
  ASSERT_TRUE(client->connect(options)) << client->lastError();
  for (uint16_t i = 1; i <= 120; ++i) {
    TestClient::RegisterStreamRequest request;
    request.leafId = "LEAF";
    request.streamId = "polled-stream-" + std::to_string(i);
    request.clientToken = i;
    const auto answer = client->registerStream(request, milliseconds(5000));
    ASSERT_TRUE(answer.has_value() && answer->ok()) << i;
  }

  const std::vector<std::string> jsonFiles = {directory_ + "/status.json", directory_ + "/routes.json",
                                              directory_ + "/streams.json"};
  const std::string graphFile = directory_ + "/links.dot";
  ASSERT_TRUE(waitUntil(
      [&] {
        return exists(jsonFiles[0]) && exists(graphFile) &&
               readWholeFile(jsonFiles[1]).find("POLLED-STREAM-120") != std::string::npos &&
               readWholeFile(jsonFiles[2]).find("POLLED-STREAM-120") != std::string::npos;
      },
      milliseconds(10000)))
      << readWholeFile(jsonFiles[1]);

  struct Findings {
    uint64_t reads = 0;
    uint64_t changes = 0;
    std::vector<std::string> bad;  // what each bad read found, clipped
  } findings;
  std::thread reader([&] {
    std::vector<std::string> last(jsonFiles.size() + 1);
    const auto end = std::chrono::steady_clock::now() + milliseconds(4500);
    while (std::chrono::steady_clock::now() < end && findings.bad.size() < 10) {
      for (size_t i = 0; i <= jsonFiles.size(); ++i) {
        const bool graph = i == jsonFiles.size();
        const std::string text = readWholeFile(graph ? graphFile : jsonFiles[i]);
        ++findings.reads;
        const bool whole = graph ? text.rfind("strict digraph ", 0) == 0 && text.size() > 2 &&
                                       text.compare(text.size() - 2, 2, "}\n") == 0
                                 : !nlohmann::json::parse(text, nullptr, false).is_discarded();
        if (!whole) findings.bad.push_back((graph ? graphFile : jsonFiles[i]) + ": '" + text.substr(0, 80) + "'");
        if (text != last[i]) ++findings.changes;
        last[i] = text;
      }
    }
  });
  reader.join();
  EXPECT_TRUE(findings.bad.empty()) << findings.bad.size() << " of " << findings.reads << " reads, first "
                                    << findings.bad.front();
  EXPECT_GE(findings.changes, 8u) << "the files were not rewritten while read";

  // Nothing of the writing is left beside the reports.
  router_->stop();
  router_.reset();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"links.dot", "routes.json", "status.json", "streams.json"}));
}

TEST_F(ReportsEndToEndTest, UnwritableStatusFileLogsAnErrorAndSkipsItsUpload) {
  configuration_.statusReport.fileName = directory_ + "/missing-folder/status.json";
  router_ = std::make_unique<Zentrail>(configuration_);
  ASSERT_TRUE(router_->start());
  ASSERT_TRUE(waitUntil([&] { return log_.count("failed to write status report to '" + directory_ +
                                                "/missing-folder/status.json'") >= 2; },
                        milliseconds(10000)));
  ASSERT_TRUE(waitUntil([&] { return !uploadsTo("/up/zt-routes").empty(); }, milliseconds(10000)));
  EXPECT_TRUE(uploadsTo("/up/zt").empty());
  EXPECT_FALSE(exists(directory_ + "/status-copy.json"));  // nor its command
}

}  // namespace
