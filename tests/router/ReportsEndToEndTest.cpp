// A started router with every report on, writing into a folder of the test and
// uploading to a local HTTP server, while test clients register and relay.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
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
// What a client waits for a connect or an answer: a loaded machine running a sanitizer
// build can take seconds for what is quick alone.
constexpr milliseconds kWait{20000};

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

  TestClient::ConnectOptions clientOptions() const {
    TestClient::ConnectOptions options;
    options.port = static_cast<uint16_t>(router_->listenPort());
    options.timeout = kWait;
    return options;
  }

  TestClient::Client& connectAndRegister(uint16_t clientToken) {
    auto client = std::make_unique<TestClient::Client>();
    EXPECT_TRUE(client->connect(clientOptions())) << client->lastError();
    TestClient::RegisterStreamRequest request;
    request.leafId = "LEAF";
    request.streamId = "reported";
    request.clientToken = clientToken;
    const auto answer = client->registerStream(request, kWait);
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
      }))
      << readWholeFile(directory_ + "/routes.json");
  ASSERT_TRUE(waitUntil([&] { return exists(directory_ + "/status-copy.json"); }));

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
      [&] { return !uploadsTo("/up/zt").empty() && !uploadsTo("/up/zt-routes").empty() && !uploadsTo("/up/zt-links").empty(); }));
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
  ASSERT_TRUE(client->connect(clientOptions())) << client->lastError();
  // The admission's own refresh is done before the registration comes: the link is in the
  // map (its admission marked the change) and no change waits for a refresh any more.
  ASSERT_TRUE(waitUntil([&] {
    bool settled = false;
    router_->mainQueue().submitAndWait("testRouteMapSettled", [&] {
      settled = router_->connectionMap().links().size() == 1 && !router_->reportSchedule().routeMapDirty;
    });
    return settled;
  }));
  ASSERT_TRUE(waitUntil([&] { return exists(directory_ + "/routes.json"); }));
  ASSERT_EQ(readWholeFile(directory_ + "/routes.json").find("\"REPORTED\""), std::string::npos);

  TestClient::RegisterStreamRequest request;
  request.leafId = "LEAF";
  request.streamId = "reported";
  request.clientToken = 1;
  const auto answer = client->registerStream(request, kWait);
  ASSERT_TRUE(answer.has_value() && answer->ok());
  EXPECT_TRUE(waitUntil(
      [&] { return readWholeFile(directory_ + "/routes.json").find("\"REPORTED\"") != std::string::npos; }))
      << readWholeFile(directory_ + "/routes.json");
}

// The report files used to be truncated and then written in place, so a monitoring
// agent or `dot` reading them at the wrong moment found them empty or cut short. A
// watcher of the report folder sees each step of every rewrite: a report file must only
// ever be replaced whole (renamed into place), never created or written under its own
// name, and all four read whole at every step, while the router rewrites each of them
// every second.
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
  ASSERT_TRUE(client->connect(clientOptions())) << client->lastError();
  for (uint16_t i = 1; i <= 120; ++i) {
    TestClient::RegisterStreamRequest request;
    request.leafId = "LEAF";
    request.streamId = "polled-stream-" + std::to_string(i);
    request.clientToken = i;
    const auto answer = client->registerStream(request, kWait);
    ASSERT_TRUE(answer.has_value() && answer->ok()) << i;
  }

  const std::vector<std::string> reports = {"status.json", "routes.json", "streams.json", "links.dot"};
  auto path = [&](const std::string& name) { return directory_ + "/" + name; };
  ASSERT_TRUE(waitUntil([&] {
    return exists(path("status.json")) && exists(path("links.dot")) &&
           readWholeFile(path("routes.json")).find("POLLED-STREAM-120") != std::string::npos &&
           readWholeFile(path("streams.json")).find("POLLED-STREAM-120") != std::string::npos;
  })) << readWholeFile(path("routes.json"));

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << "errno " << errno;
  ASSERT_GE(inotify_add_watch(watch, directory_.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0)
      << "errno " << errno;
  struct Findings {
    uint64_t reads = 0;
    std::map<std::string, int> replaced;  // renamed into place, by name
    std::vector<std::string> bad;         // what each bad step or read found, clipped
  } findings;
  auto replacedEnough = [&] {
    return std::all_of(reports.begin(), reports.end(), [&](const std::string& name) { return findings.replaced[name] >= 3; });
  };
  // Three replacements of each take three seconds or so; the deadline is for a slow machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!replacedEnough() && findings.bad.size() < 10 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    alignas(inotify_event) char events[16384];
    const ssize_t length = ::read(watch, events, sizeof(events));
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name = event->len > 0 ? event->name : "";
      if ((event->mask & IN_Q_OVERFLOW) != 0) findings.bad.push_back("the watch missed events");
      if (std::find(reports.begin(), reports.end(), name) == reports.end()) continue;
      if ((event->mask & IN_MOVED_TO) != 0) {
        ++findings.replaced[name];
      } else {
        findings.bad.push_back(name + " written in place (inotify mask " + std::to_string(event->mask) + ")");
      }
    }
    // A step of some rewrite has just happened, most often of a temporary beside them.
    for (const std::string& name : reports) {
      const std::string text = readWholeFile(path(name));
      ++findings.reads;
      const bool graph = name == "links.dot";
      const bool whole = graph ? text.rfind("strict digraph ", 0) == 0 && text.size() > 2 &&
                                     text.compare(text.size() - 2, 2, "}\n") == 0
                               : !nlohmann::json::parse(text, nullptr, false).is_discarded();
      if (!whole) findings.bad.push_back(name + " read as '" + text.substr(0, 80) + "'");
    }
  }
  ::close(watch);
  EXPECT_TRUE(findings.bad.empty()) << findings.bad.size() << " bad steps or reads (of " << findings.reads
                                    << " reads), first " << findings.bad.front();
  EXPECT_TRUE(replacedEnough()) << "status.json " << findings.replaced["status.json"] << ", routes.json "
                                << findings.replaced["routes.json"] << ", streams.json "
                                << findings.replaced["streams.json"] << ", links.dot "
                                << findings.replaced["links.dot"] << " replacements";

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
                                                "/missing-folder/status.json'") >= 2; }));
  ASSERT_TRUE(waitUntil([&] { return !uploadsTo("/up/zt-routes").empty(); }));
  EXPECT_TRUE(uploadsTo("/up/zt").empty());
  EXPECT_FALSE(exists(directory_ + "/status-copy.json"));  // nor its command
}

}  // namespace
