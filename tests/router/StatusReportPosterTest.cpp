// Uploads received by a local HTTP server the test runs: URLs, headers, the outcome of
// each status, and the queue's replacement and cap while the worker is held by a
// stalling server.

#include "router/reports/StatusReportPoster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/CapturingLogger.h"
#include "support/TestHttpServer.h"
#include "support/WaitUntil.h"

namespace {

using StatusReportPoster::AsyncPoster;
using StatusReportPoster::Outcome;
using StatusReportPoster::UploadJob;

TEST(StatusReportPosterTest, UploadUrlFromTheBaseAndTheName) {
  struct Case {
    const char* base;
    const char* name;
    const char* url;
  };
  const Case cases[] = {
      {"https://h/up//", "zt", "https://h/up/zt"},   {"https://h/up\\/", "zt-routes", "https://h/up/zt-routes"},
      {"http://h:8080", "zt-links", "http://h:8080/zt-links"}, {"/", "zt", ""},
      {"", "zt", ""},                                 {"http://h", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusReportPoster::makeUploadUrl(c.base, c.name), c.url) << c.base;
}

// The cases show how uploadBudgetMs turns an interval in seconds into a budget in milliseconds.
// Zero or a negative interval gives 3000. A positive interval is multiplied by 1000 and cut at
// 30000, so 7 gives 7000, while 45 gives the same 30000 as 30.
TEST(StatusReportPosterTest, UploadBudget) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 3000}, {-4, 3000}, {45, 30000}, {7, 7000}, {30, 30000}};
  for (const auto& [secs, ms] : cases) EXPECT_EQ(StatusReportPoster::uploadBudgetMs(secs), ms) << secs;
}

// One server answers 200 to every request. The first post sends a key, a JSON type and a 60-second
// interval, and the second sends none of these. Both captured requests are then checked in the
// order they arrived.
TEST(StatusReportPosterTest, PostNowSendsTheDocumentWithItsHeaders) {
  CapturingLogger log;
  TestHttpServer server([](const TestHttpRequest&) { return TestHttpServer::response(200, ""); });
  ConfigurationObjects::StatusUploadConfiguration configuration;
  // The trailing slash of this base is trimmed by makeUploadUrl, so the request path is "/up/zt"
  // and not "/up//zt".
  configuration.baseUrl = server.baseUrl() + "/up/";
  configuration.apiKey = "k3y";
  Outcome outcome;
  const std::string url = StatusReportPoster::makeUploadUrl(configuration.baseUrl, "zt");
  EXPECT_TRUE(StatusReportPoster::postNow(&log, "Zentrail", url, "{\"a\":1}", "application/json", configuration,
                                          &outcome, 60));
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.httpStatus, 200);
  // The debug line carries the tag passed in and counts the body: "{\"a\":1}" is 7 bytes, the same
  // figure the content-length header shows below.
  EXPECT_TRUE(log.contains("D/Zentrail: status upload POST ok (http=200, bytes=7)"));

  configuration.apiKey.clear();
  // A null logger and a null outcome are both accepted, and the call still reports success.
  EXPECT_TRUE(StatusReportPoster::postNow(nullptr, "", url, "digraph", "", configuration, nullptr, 0));

  const std::vector<TestHttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/up/zt");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("x-ombrel-api-key"), "k3y");
  // The last argument of postNow, 60 here, travels as the next-update header in seconds.
  EXPECT_EQ(requests[0].headers.at("x-ombrel-next-update"), "60");
  EXPECT_EQ(requests[0].headers.at("content-length"), "7");
  // No key, no interval: neither header; no type: octet stream.
  EXPECT_EQ(requests[1].headers.count("x-ombrel-api-key"), 0u);
  EXPECT_EQ(requests[1].headers.count("x-ombrel-next-update"), 0u);
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/octet-stream");

  // An empty URL is success without a request.
  EXPECT_TRUE(StatusReportPoster::postNow(nullptr, "", "", "x", "", configuration, &outcome, 0));
  EXPECT_TRUE(outcome.success);
  // The count staying at 2 shows that the empty-URL post sent nothing.
  EXPECT_EQ(server.requestCount(), 2u);
}

// Each status gets its own server. The outcome records the status whether the post succeeds or
// fails, and the return value agrees with outcome.success.
TEST(StatusReportPosterTest, OnlyTwoHundredsCountAsSuccess) {
  CapturingLogger log;
  struct Case {
    int status;
    bool success;
  };
  for (const Case& c : {Case{204, true}, Case{200, true}, Case{302, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    TestHttpServer server([status = c.status](const TestHttpRequest&) {
      // The 302 answer points at port 1, where nothing listens (see below), so following it would
      // never reach this server; the request count of 1 shows it is not followed.
      return TestHttpServer::response(status, "", "X", status == 302 ? "Location: http://127.0.0.1:1/\r\n" : "");
    });
    ConfigurationObjects::StatusUploadConfiguration configuration;
    Outcome outcome;
    log.clear();
    EXPECT_EQ(StatusReportPoster::postNow(&log, "Zentrail", server.baseUrl() + "/zt", "body", "", configuration,
                                          &outcome, 0),
              c.success);
    EXPECT_EQ(outcome.success, c.success);
    EXPECT_EQ(outcome.httpStatus, c.status);
    EXPECT_EQ(server.requestCount(), 1u);  // a redirect is not followed
    if (!c.success) {
      // A failure that got an HTTP answer logs at warning level with reason none, and counts the 4
      // bytes of "body".
      EXPECT_TRUE(log.contains("W/Zentrail: status upload POST failed (http=" + std::to_string(c.status) +
                               ", reason=none, bytes=4)"));
    }
  }
  // Nothing listening: no status, the retriever's reason.
  ConfigurationObjects::StatusUploadConfiguration configuration;
  log.clear();
  EXPECT_FALSE(StatusReportPoster::postNow(&log, "Zentrail", "http://127.0.0.1:1/zt", "body", "", configuration,
                                           nullptr, 0));
  // With no connection there is no HTTP status, so http=0 is logged, along with the failure
  // reason.
  EXPECT_TRUE(log.contains("status upload POST failed (http=0, reason=connect_failure, bytes=4)"));
}

// Each test gets a server that answers 204, and job() builds an upload aimed at that server.
class AsyncPosterTest : public ::testing::Test {
 protected:
  UploadJob job(const std::string& path, const std::string& body) const {
    UploadJob j;
    j.url = server_.baseUrl() + path;
    j.body = body;
    j.contentType = "application/json";
    j.configuration.timeoutSecs = 30;  // the held upload must not time out
    return j;
  }

  // The paths come back in the order the server received them, which tests use to check send order
  // and dropped jobs.
  std::vector<std::string> receivedPaths() const {
    std::vector<std::string> paths;
    for (const TestHttpRequest& request : server_.requests()) paths.push_back(request.path);
    return paths;
  }

  CapturingLogger log_;
  TestHttpServer server_{[](const TestHttpRequest&) { return TestHttpServer::response(204, ""); }};
};

// The server holds the first upload, so the single worker stays busy and later jobs wait in the
// queue. A job whose URL is already queued replaces the waiting job's body but keeps its place, so
// "/zt-routes" stays ahead of "/zt-links" and is finally sent with "third".
TEST_F(AsyncPosterTest, PendingJobForTheSameUrlIsReplacedInItsPlace) {
  AsyncPoster poster;
  server_.hold();
  poster.enqueue(job("/zt", "busy"));
  // Waiting until the server holds the request ensures "/zt" has left the queue, so queuedUrls
  // below lists only the jobs that wait.
  ASSERT_TRUE(waitUntil([&] { return server_.heldCount() == 1; }));
  poster.enqueue(job("/zt-routes", "first"));
  poster.enqueue(job("/zt-links", "graph"));
  poster.enqueue(job("/zt-routes", "second"));
  poster.enqueue(job("/zt-routes", "third"));
  const std::vector<std::string> queued = poster.queuedUrls();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], server_.baseUrl() + "/zt-routes");
  EXPECT_EQ(queued[1], server_.baseUrl() + "/zt-links");
  server_.release();
  // Three completions are expected: the held "/zt" and the two queued URLs. The bodies "first" and
  // "second" are never sent.
  ASSERT_TRUE(waitUntil([&] { return poster.completedCount() == 3; }));
  const std::vector<TestHttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/zt-routes");
  EXPECT_EQ(requests[1].body, "third");
  EXPECT_EQ(requests[2].path, "/zt-links");
}

// While the worker is held, 33 jobs are enqueued into a queue capped at kMaxQueuedJobs. The oldest
// one, "/j0", is dropped, so the queue runs from "/j1" to "/j32".
TEST_F(AsyncPosterTest, QueueKeepsTheNewestThirtyTwoWhileTheWorkerIsHeld) {
  AsyncPoster poster;
  server_.hold();
  poster.enqueue(job("/busy", "b"));
  ASSERT_TRUE(waitUntil([&] { return server_.heldCount() == 1; }));
  for (int i = 0; i < 33; ++i) poster.enqueue(job("/j" + std::to_string(i), "d"));
  const std::vector<std::string> queued = poster.queuedUrls();
  ASSERT_EQ(queued.size(), AsyncPoster::kMaxQueuedJobs);
  EXPECT_EQ(queued.front(), server_.baseUrl() + "/j1");
  EXPECT_EQ(queued.back(), server_.baseUrl() + "/j32");
  server_.release();
  // The 33 completions are the held "/busy" plus the 32 queued jobs, and the wait limit is raised
  // because they are sent one after another.
  ASSERT_TRUE(waitUntil([&] { return poster.completedCount() == 33; }, std::chrono::milliseconds(20000)));
  const std::vector<std::string> paths = receivedPaths();
  EXPECT_EQ(paths.size(), 33u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/j0"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/j32"), 1);
}

// Shutdown drops the waiting job and waits for the upload in progress. After shutdown, enqueue
// keeps nothing.
TEST_F(AsyncPosterTest, ShutdownDiscardsWhatWaitsAndLaterJobsAreDropped) {
  AsyncPoster poster;
  server_.hold();
  poster.enqueue(job("/busy", "b"));
  ASSERT_TRUE(waitUntil([&] { return server_.heldCount() == 1; }));
  poster.enqueue(job("/waiting", "w"));
  // Released once shutdown has dropped what waits (and ended the upload in progress,
  // under the same lock).
  std::thread releaser([this, &poster] {
    // The server is released only after the queue has emptied. Otherwise the held upload could
    // finish and let the worker take "/waiting" before shutdown discards it.
    waitUntil([&] { return poster.queuedUrls().empty(); });
    server_.release();
  });
  poster.shutdown();  // waits for the upload in progress
  releaser.join();
  // Only "/busy" completed; "/waiting" was discarded without being sent.
  EXPECT_EQ(poster.completedCount(), 1u);
  poster.enqueue(job("/late", "l"));
  EXPECT_TRUE(poster.queuedUrls().empty());
  const std::vector<std::string> paths = receivedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/waiting"), 0);
}

// The process poster is shut down by the process before its logger goes; a post
// afterwards makes a new one.
TEST(ProcessPosterTest, ShutdownThenPostAgain) {
  CapturingLogger log;
  TestHttpServer server([](const TestHttpRequest&) { return TestHttpServer::response(200, ""); });
  ConfigurationObjects::StatusUploadConfiguration configuration;
  // postJson goes through the process-wide poster on its worker, so the test waits for the log
  // line; "{}" is 2 bytes.
  StatusReportPoster::postJson(&log, "Zentrail", server.baseUrl() + "/zt", "{}", configuration, 1);
  ASSERT_TRUE(waitUntil([&] { return log.contains("status upload POST ok (http=200, bytes=2)"); }));
  StatusReportPoster::shutdownProcessPoster();
  // This post after the shutdown must create a new process poster, because the server receives it
  // below.
  StatusReportPoster::post(&log, "Zentrail", server.baseUrl() + "/zt-links", "g", "text/vnd.graphviz", configuration,
                           0);
  ASSERT_TRUE(waitUntil([&] { return server.requestCount() == 2; }));
  // The second shutdown stops the new poster before log and server go out of scope.
  StatusReportPoster::shutdownProcessPoster();
  EXPECT_EQ(server.requests()[1].headers.at("content-type"), "text/vnd.graphviz");
}

}  // namespace
