// The interrogator over the real HTTP(S) client, against a local HTTPS server with
// certificates the test makes: the GET and its answer, a refused server certificate,
// a silent server and the time limit, and cancelling requests in flight (no completion
// after cancelAll, the completions destroyed, a running completion waited for).

#include "discovery/UrlServiceInterrogator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared/Platform.h"
#include "support/CapturingLogger.h"
#include "support/TestHttpServer.h"
#include "support/TestPkiSuite.h"
#include "support/ThreadState.h"
#include "support/WaitUntil.h"

namespace {

// The first response a completion delivers, and how many completions ran.
struct Outcome {
  std::mutex mutex;
  std::optional<IServiceInterrogator::Response> response;
  std::atomic<int> calls{0};

  IServiceInterrogator::Completion completion() {
    return [this](const IServiceInterrogator::Response& r) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!response) response = r;
      }
      calls.fetch_add(1);
    };
  }
  IServiceInterrogator::Response get() {
    std::lock_guard<std::mutex> lock(mutex);
    return response.value_or(IServiceInterrogator::Response{-1, ""});
  }
};

class UrlServiceInterrogatorTest : public TestPkiSuite {
 protected:
  static TestHttpServer::Options tlsServer(const std::vector<const TestIdentity*>& chain) {
    TestHttpServer::Options options;
    options.tls = true;
    options.certificateChainPem = TestPki::chainPem(chain);
    options.keyPem = chain.front()->keyPem;
    return options;
  }
  static TestHttpServer::Handler answering(int status, const std::string& body) {
    return [status, body](const TestHttpRequest&) { return TestHttpServer::response(status, body); };
  }
  // A Kavrel request as the discovery manager makes it: TLS with the client identity
  // and the configured CA.
  static IServiceInterrogator::Request kavrelRequest(const std::string& url) {
    IServiceInterrogator::Request request;
    request.url = url;
    request.useTls = true;
    request.clientCertificate.certificate = pki_->leaf().certificatePem;
    request.clientCertificate.key = pki_->leaf().keyPem;
    request.tls.caCertificates = {pki_->root().certificatePem};
    return request;
  }

  CapturingLogger log_;
};

TEST_F(UrlServiceInterrogatorTest, GetRoundTripOverTls) {
  TestHttpServer server(answering(200, "{\"configuration\":7}"), tlsServer({&pki_->leaf(), &pki_->intermediate()}));
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    std::string host;  // empty: the URL names it
    int32_t port;
    std::string url;
  };
  const Case cases[] = {
      {"host from the url", "", 0, server.baseUrl() + "/kavrel/config"},
      {"announced host and port", "127.0.0.1", server.port(), "/kavrel/config"},
  };
  UrlServiceInterrogator interrogator;
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IServiceInterrogator::Request request = kavrelRequest(c.url);
    request.host = c.host;
    request.port = c.port;
    Outcome outcome;
    ASSERT_TRUE(interrogator.start(request, outcome.completion()));
    ASSERT_TRUE(waitUntil([&] { return outcome.calls.load() == 1; }));
    EXPECT_EQ(outcome.get().httpStatus, 200);
    EXPECT_EQ(outcome.get().body, "{\"configuration\":7}");
    ++requests;
    ASSERT_EQ(server.requestCount(), requests);
    const TestHttpRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/kavrel/config");
    // Finished, then freed by the tick.
    ASSERT_TRUE(waitUntil([&] {
      interrogator.collectFinished();
      return interrogator.finishedCount() == 0;
    }));
    EXPECT_EQ(interrogator.inFlightCount(), 0u);
    EXPECT_EQ(outcome.calls.load(), 1);
  }
}

TEST_F(UrlServiceInterrogatorTest, AServerTheCaDoesNotVouchForIsRefused) {
  TestHttpServer server(answering(200, "must not be read"), tlsServer({&pki_->rogueLeaf()}));
  ASSERT_TRUE(server.ok());
  UrlServiceInterrogator interrogator;
  // The retriever tries the handshake again until the time limit, refusing each time;
  // the limit leaves a slow machine room for the first handshake.
  IServiceInterrogator::Request request = kavrelRequest(server.baseUrl() + "/config");
  request.timeoutMs = 2000;
  Outcome outcome;
  ASSERT_TRUE(interrogator.start(request, outcome.completion()));
  ASSERT_TRUE(waitUntil([&] { return outcome.calls.load() == 1; }));
  EXPECT_EQ(outcome.get().httpStatus, 0);
  EXPECT_EQ(outcome.get().body, "");
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(log_.contains("- denying access"));
}

TEST_F(UrlServiceInterrogatorTest, ASilentServerEndsAtTheTimeLimit) {
  TestHttpServer server(answering(200, "too late"), tlsServer({&pki_->leaf(), &pki_->intermediate()}));
  ASSERT_TRUE(server.ok());
  server.hold();
  UrlServiceInterrogator interrogator;
  // Time enough for the handshake and the request to reach the server on a slow machine.
  IServiceInterrogator::Request request = kavrelRequest(server.baseUrl() + "/config");
  request.timeoutMs = 2000;
  Outcome outcome;
  ASSERT_TRUE(interrogator.start(request, outcome.completion()));
  ASSERT_TRUE(waitUntil([&] { return outcome.calls.load() == 1; }));
  EXPECT_EQ(outcome.get().httpStatus, 0);
  EXPECT_EQ(server.requestCount(), 1u);
  server.release();
}

TEST_F(UrlServiceInterrogatorTest, CancelAllEndsRequestsInFlightWithoutTheirCompletions) {
  TestHttpServer server(answering(200, "never delivered"), tlsServer({&pki_->leaf(), &pki_->intermediate()}));
  ASSERT_TRUE(server.ok());
  server.hold();
  UrlServiceInterrogator interrogator;
  IServiceInterrogator::Request request = kavrelRequest(server.baseUrl() + "/config");
  request.timeoutMs = 60000;
  auto held = std::make_shared<int>(0);  // what a completion keeps alive
  std::atomic<int> calls{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(interrogator.start(request, [held, &calls](const IServiceInterrogator::Response&) { ++calls; }));
  }
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 3; }));
  interrogator.cancelAll();
  EXPECT_EQ(held.use_count(), 1) << "the completions of cancelled requests are destroyed";
  EXPECT_EQ(interrogator.inFlightCount(), 0u);
  server.release();
  interrogator.collectFinished();
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(UrlServiceInterrogatorTest, CancelAllWaitsForACompletionThatRuns) {
  TestHttpServer server(answering(200, "answer"), tlsServer({&pki_->leaf(), &pki_->intermediate()}));
  ASSERT_TRUE(server.ok());
  UrlServiceInterrogator interrogator;
  std::atomic<bool> entered{false};
  std::atomic<bool> mayLeave{false};
  std::atomic<bool> left{false};
  ASSERT_TRUE(interrogator.start(kavrelRequest(server.baseUrl() + "/config"),
                                 [&](const IServiceInterrogator::Response&) {
                                   entered = true;
                                   while (!mayLeave.load()) std::this_thread::yield();
                                   left = true;
                                 }));
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  std::atomic<bool> cancelled{false};
  std::atomic<bool> leftBeforeCancelReturned{false};
  std::atomic<pid_t> stopperThread{0};
  std::thread stopper([&] {
    stopperThread = static_cast<pid_t>(Platform::currentThreadId());
    interrogator.cancelAll();
    leftBeforeCancelReturned = left.load();
    cancelled = true;
  });
  // A finished request is not collected while its completion runs.
  interrogator.collectFinished();
  EXPECT_EQ(interrogator.finishedCount(), 1u);
  // A wrong cancelAll returns; a right one waits: the completion is let go only then.
  EXPECT_TRUE(waitUntil([&] {
    return cancelled.load() || (stopperThread.load() != 0 && threadIsAsleep(stopperThread.load()));
  }));
  mayLeave = true;
  stopper.join();
  EXPECT_TRUE(leftBeforeCancelReturned.load()) << "cancelAll returned while a completion ran";
}

// Each request took a thread and a connection of its own, as many as were asked for.
TEST_F(UrlServiceInterrogatorTest, RequestsBeyondTheBoundAreRefusedNotGivenAThreadEach) {
  TestHttpServer server(answering(200, "late"), tlsServer({&pki_->leaf(), &pki_->intermediate()}));
  ASSERT_TRUE(server.ok());
  server.hold();
  UrlServiceInterrogator interrogator;
  IServiceInterrogator::Request request = kavrelRequest(server.baseUrl() + "/config");
  request.timeoutMs = 300000;
  std::atomic<int> calls{0};
  auto count = [&calls](const IServiceInterrogator::Response&) { ++calls; };
  for (size_t i = 0; i < IServiceInterrogator::kMaxInFlight; ++i) ASSERT_TRUE(interrogator.start(request, count));
  EXPECT_FALSE(interrogator.start(request, count));
  EXPECT_TRUE(log_.contains("/config' refused: 16 requests await their answers"));
  EXPECT_EQ(interrogator.inFlightCount(), IServiceInterrogator::kMaxInFlight);
  // Sixteen TLS handshakes at once, each on a thread of the server's: room for a slow
  // machine under a sanitizer. The requests' own limit is far beyond it.
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == IServiceInterrogator::kMaxInFlight; },
                        std::chrono::milliseconds(60000)));

  // Room again once requests have ended.
  interrogator.cancelAll();
  server.release();
  Outcome outcome;
  ASSERT_TRUE(interrogator.start(kavrelRequest(server.baseUrl() + "/config"), outcome.completion()));
  ASSERT_TRUE(waitUntil([&] { return outcome.calls.load() == 1; }));
  EXPECT_EQ(outcome.get().httpStatus, 200);
  EXPECT_EQ(calls.load(), 0);
}

// A completion that holds the last reference to its caller: the caller's destructor
// cancels the interrogator from the worker while that completion still counts as running.
TEST_F(UrlServiceInterrogatorTest, CancelAllFromTheLastReferenceInACompletionDoesNotDeadlock) {
  TestHttpServer server(answering(200, "answer"), tlsServer({&pki_->leaf(), &pki_->intermediate()}));
  ASSERT_TRUE(server.ok());
  UrlServiceInterrogator interrogator;
  std::atomic<bool> ownerGone{false};
  struct Owner {
    UrlServiceInterrogator* interrogator;
    std::atomic<bool>* gone;
    ~Owner() {
      interrogator->cancelAll();
      *gone = true;
    }
  };
  auto owner = std::make_shared<Owner>(&interrogator, &ownerGone);
  std::atomic<int> calls{0};
  ASSERT_TRUE(interrogator.start(kavrelRequest(server.baseUrl() + "/config"),
                                 [owner, &calls](const IServiceInterrogator::Response&) { ++calls; }));
  owner.reset();
  ASSERT_TRUE(waitUntil([&] { return ownerGone.load(); }));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
