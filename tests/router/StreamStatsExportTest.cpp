// The stream statistics export: the snapshot and its reset, the CSV and JSON files, and
// a started router whose numbered files go on after a restart and whose empty
// snapshots are still uploaded.

#include "router/reports/StreamStatsExport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

using RouterReports::StreamStatsEntry;

// Allocates a token for key, creates its entry and sets the counters from base: rx blobs are base,
// rx bytes base×10, tx blobs base×2 and tx bytes base×20. For example, base 3 gives 3, 30, 6 and
// 60.
void addStream(RoutingMap& routing, const std::string& key, uint64_t base) {
  bool isNew = false;
  const uint16_t token = *routing.allocateStreamToken(key, isNew);
  RoutingMapEntry& entry = routing.createEntry(token, key, 0);
  entry.rxBlobs = base;
  entry.rxBytes = base * 10;
  entry.txBlobs = base * 2;
  entry.txBytes = base * 20;
}

TEST(StreamStatsExportTest, SnapshotWithAndWithoutReset) {
  RoutingMap routing;
  addStream(routing, "alpha", 1);
  addStream(routing, "", 5);  // no stream key: not exported
  addStream(routing, "gamma", 3);
  // The entry with the empty key is left out, so two entries remain in allocation order: "alpha",
  // then "gamma" with txBytes 3×20=60.
  std::vector<StreamStatsEntry> kept = RouterReports::takeStreamStatsSnapshot(routing, false);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "alpha");
  EXPECT_EQ(kept[1].txBytes, 60u);
  // Without reset the counters keep growing; with it each snapshot holds what came since.
  EXPECT_EQ(RouterReports::takeStreamStatsSnapshot(routing, true)[1].rxBlobs, 3u);
  const std::vector<StreamStatsEntry> after = RouterReports::takeStreamStatsSnapshot(routing, true);
  EXPECT_EQ(after[0].rxBlobs, 0u);
  EXPECT_EQ(after[1].txBytes, 0u);
}

TEST(StreamStatsExportTest, FileNamesAndContents) {
  CapturingLogger log;
  // Each ${file_num} becomes the number padded to six digits. A longer number is written in full,
  // and a name without the placeholder stays as it is.
  EXPECT_EQ(RouterReports::streamStatsFileName("s-${file_num}.csv", 1), "s-000001.csv");
  EXPECT_EQ(RouterReports::streamStatsFileName("${file_num}/${file_num}", 1234567), "1234567/1234567");
  EXPECT_EQ(RouterReports::streamStatsFileName("plain.csv", 3), "plain.csv");

  const std::string directory = ::testing::TempDir();
  const std::vector<StreamStatsEntry> entries = {{"talk \"1\"", 1, 2, 3, 4}, {"b", 5, 6, 7, 8}};
  const std::string csv = directory + "zt-streams-" + std::to_string(getpid()) + ".csv";
  // In format 0 (CSV), the id and name arguments do not appear, and every row starts with the
  // export timestamp.
  ASSERT_TRUE(RouterReports::writeStreamStatsFile(csv, 0, entries, "ZT", "n", 1700000000123));
  // The id goes into the CSV in its quotes, a quote in it doubled.
  EXPECT_EQ(readWholeFile(csv),
            "exportTimestampMs,id,rxBlobs,rxBytes,txBlobs,txBytes\n"
            "1700000000123,\"talk \"\"1\"\"\",1,2,3,4\n"
            "1700000000123,\"b\",5,6,7,8\n");
  EXPECT_TRUE(log.contains("successfully exported 2 stream stats entries to file: " + csv + " (format: 0)"));

  const std::string json = directory + "zt-streams-" + std::to_string(getpid()) + ".json";
  ASSERT_TRUE(RouterReports::writeStreamStatsFile(json, 1, entries, "ZT", "n", 42));
  const std::string text = readWholeFile(json);
  // The raw text is searched because parsing would hide the layout: the JSON is indented by four
  // spaces and has entryCount at the top level.
  EXPECT_NE(text.find("\n    \"entryCount\": 2,"), std::string::npos) << text;
  const nlohmann::json document = nlohmann::json::parse(text);
  EXPECT_EQ(document["id"], "ZT");
  EXPECT_EQ(document["name"], "n");
  EXPECT_EQ(document["version"], "1.0");
  EXPECT_EQ(document["exportTimestampMs"], 42);
  EXPECT_EQ(document["streamStats"][0]["id"], "talk \"1\"");
  EXPECT_EQ(document["streamStats"][1]["txBytes"], 8);

  // An unknown format fails and logs an error. An unopenable path fails too, but without an error
  // line.
  EXPECT_FALSE(RouterReports::writeStreamStatsFile(json, 7, entries, "ZT", "n", 42));
  EXPECT_TRUE(log.contains("E/Zentrail: unsupported export format: 7"));
  log.clear();
  EXPECT_FALSE(RouterReports::writeStreamStatsFile("/nonexistent-dir/x.csv", 0, entries, "ZT", "n", 42));
  EXPECT_EQ(log.countLevel('E'), 0u);  // a file that cannot be opened is skipped quietly
  std::remove(csv.c_str());
  std::remove(json.c_str());
}

// A stream id is the far end's text: with a quote and a line end in it, it ended its
// field and added a row of counters of its own to the CSV.
TEST(StreamStatsExportTest, CsvStreamIdCannotForgeFieldsOrRows) {
  struct Case {
    std::string id;
    std::string field;  // as written between the field's quotes
  };
  // Inside the field's quotes, quotes are doubled while commas, CR LF and NUL are written
  // unchanged, so the whole id stays in one quoted field.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\",9,9,9,9\n1,\"forged", "a\"\",9,9,9,9\n1,\"\"forged"},
      {"\"", "\"\""},
      {"x,y\r\nz", "x,y\r\nz"},
      {std::string("nul\0after", 9), std::string("nul\0after", 9)},
  };
  const std::string csv = ::testing::TempDir() + "zt-streams-forge-" + std::to_string(getpid()) + ".csv";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Each case rewrites the same file, and the exact match shows the earlier content was replaced
    // rather than added to.
    ASSERT_TRUE(RouterReports::writeStreamStatsFile(csv, 0, {{c.id, 1, 2, 3, 4}}, "ZT", "n", 5));
    EXPECT_EQ(readWholeFile(csv), "exportTimestampMs,id,rxBlobs,rxBytes,txBlobs,txBytes\n5,\"" + c.field +
                                      "\",1,2,3,4\n");
  }
  std::remove(csv.c_str());
}

// A started router exporting every second into a folder of the test, uploading to a
// local server.
class StreamStatsRouterTest : public ::testing::Test {
 protected:
  // A folder per process id receives one numbered CSV each second. The result of mkdir is ignored,
  // so an existing folder is reused.
  void SetUp() override {
    directory_ = std::string(::testing::TempDir()) + "zt-stats-" + std::to_string(getpid());
    ::mkdir(directory_.c_str(), 0700);
    configuration_.tls.verifyPeers = false;
    configuration_.streamStatsExport.enabled = true;
    configuration_.streamStatsExport.intervalSecs = 1;
    configuration_.streamStatsExport.format = ConfigurationObjects::ssfCsv;
    configuration_.streamStatsExport.fileName = directory_ + "/streams-${file_num}.csv";
  }
  // The client goes before the router stops. The process poster is shut down before log_ is
  // destroyed with the fixture, and then the folder is removed.
  void TearDown() override {
    client_.reset();
    if (router_) router_->stop();
    router_.reset();
    StatusReportPoster::shutdownProcessPoster();
    std::system(("rm -rf '" + directory_ + "'").c_str());
  }

  // Returns the path the router writes for file number n, built from the same pattern.
  std::string file(uint32_t number) const { return RouterReports::streamStatsFileName(configuration_.streamStatsExport.fileName, number); }
  static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  // One registered stream makes each snapshot hold exactly one entry.
  void connectAndRegister() {
    client_ = std::make_unique<TestClient::Client>();
    // Waits for a loaded machine running a sanitizer build.
    TestClient::ConnectOptions options;
    options.port = static_cast<uint16_t>(router_->listenPort());
    options.timeout = std::chrono::milliseconds(20000);
    ASSERT_TRUE(client_->connect(options)) << client_->lastError();
    TestClient::RegisterStreamRequest request;
    request.leafId = "LEAF";
    request.streamId = "stats-stream";
    request.clientToken = 9;
    const auto answer = client_->registerStream(request, std::chrono::milliseconds(20000));
    ASSERT_TRUE(answer.has_value() && answer->ok());
  }

  CapturingLogger log_;
  TestPki pki_;
  ConfigurationObjects::ZentrailServer configuration_ = RouterTest::defaultConfiguration(pki_);
  std::string directory_;
  std::unique_ptr<Zentrail> router_;
  std::unique_ptr<TestClient::Client> client_;
};

TEST_F(StreamStatsRouterTest, FilesAreNumberedFromOneAndContinueAfterARestart) {
  router_ = std::make_unique<Zentrail>(configuration_);
  ASSERT_TRUE(router_->start());
  EXPECT_TRUE(log_.contains("started stream stats export timer with 1 second interval"));
  connectAndRegister();
  // The file with number 2 existing shows the router has moved past file 1.
  ASSERT_TRUE(waitUntil([&] { return exists(file(2)); }));
  EXPECT_TRUE(exists(file(1)));
  // The header and the one registered stream.
  const std::string first = readWholeFile(file(1));
  EXPECT_EQ(first.rfind("exportTimestampMs,id,rxBlobs,rxBytes,txBlobs,txBytes\n", 0), 0u) << first;
  // The file holds two line ends: the header and one row for the registered stream.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2) << first;

  client_.reset();
  router_->stop();
  EXPECT_TRUE(log_.contains("stopped stream stats export timer"));
  EXPECT_FALSE(router_->hasStreamStatsExportTimer());
  // The counter is read after the stop, so a later file above it shows the numbering goes on after
  // a restart rather than starting again from 1.
  const uint32_t before = router_->streamStatsFileCounter();
  ASSERT_TRUE(router_->start());
  connectAndRegister();
  ASSERT_TRUE(waitUntil([&] { return router_->streamStatsFileCounter() > before; }));
  EXPECT_TRUE(waitUntil([&] { return exists(file(before + 1)); }));
}

// No client registers, so every snapshot is empty. It is still uploaded to "/zt-streams" under the
// base, and the next-update value of 1 matches the one-second interval. No file is written, and
// the counter stays at 0.
TEST_F(StreamStatsRouterTest, EmptySnapshotWritesNoFileButIsUploaded) {
  TestHttpServer server([](const TestHttpRequest&) { return TestHttpServer::response(200, ""); });
  configuration_.statusUpload.baseUrl = server.baseUrl() + "/reports";
  router_ = std::make_unique<Zentrail>(configuration_);
  ASSERT_TRUE(router_->start());
  ASSERT_TRUE(waitUntil([&] { return server.requestCount() >= 1; }));
  const TestHttpRequest upload = server.requests().front();
  EXPECT_EQ(upload.path, "/reports/zt-streams");
  EXPECT_EQ(upload.headers.at("x-ombrel-next-update"), "1");
  const nlohmann::json document = nlohmann::json::parse(upload.body);
  EXPECT_EQ(document["entryCount"], 0);
  EXPECT_TRUE(document["streamStats"].empty());
  EXPECT_EQ(document["id"], "ROUTER-TEST");
  EXPECT_FALSE(exists(file(1)));
  EXPECT_EQ(router_->streamStatsFileCounter(), 0u);
}

}  // namespace
