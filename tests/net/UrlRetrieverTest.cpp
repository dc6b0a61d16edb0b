/*
 * Tests the URL retriever against a local test server. They cover splitting a URL into host, port,
 * TLS flag and path, the exact request text, and synchronous fetches over plain HTTP and TLS. They
 * also cover how response bodies are read, the result codes for failed connects, reads and
 * handshakes, and asynchronous start and stop with a completion callback. The fixture inherits a
 * test PKI, whose certificates feed both the server's TLS options and the client's trusted CA, and
 * it captures log lines so tests can check why a request was refused.
 */
#include "net/UrlRetriever.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "shared/Crypto/CertificateVerifier.h"
#include "support/CapturingLogger.h"
#include "support/RefusingPort.h"
#include "support/TestHttpServer.h"
#include "support/TestPkiSuite.h"
#include "support/WaitUntil.h"

namespace {

class UrlRetrieverTest : public TestPkiSuite {
 protected:
  // Takes the private key from the first identity, so the chain must be non-empty and list the
  // leaf first; the PEM keeps the given order.
  TestHttpServer::Options tlsServer(const std::vector<const TestIdentity*>& chain) {
    TestHttpServer::Options options;
    options.tls = true;
    options.certificateChainPem = TestPki::chainPem(chain);
    options.keyPem = chain.front()->keyPem;
    return options;
  }

  // Builds a client TLS configuration whose only trusted CA is the given identity; every other
  // field keeps its default.
  static ConfigurationObjects::Tls trusting(const TestIdentity& ca) {
    ConfigurationObjects::Tls tls;
    tls.caCertificates = {ca.certificatePem};
    return tls;
  }

  // Captures status and body by value, so the handler stays valid after the arguments go out of
  // scope; the request is ignored.
  static TestHttpServer::Handler answering(int status, const std::string& body) {
    return [status, body](const TestHttpRequest&) { return TestHttpServer::response(status, body); };
  }

  // Tests that loop clear this before each case, so a line logged by an earlier case cannot
  // satisfy a later check.
  CapturingLogger log_;
};

TEST_F(UrlRetrieverTest, PreparingTheUrl) {
  struct Case {
    const char* url;
    const char* host;
    int32_t port;
    bool tls;
    const char* path;
  };
  // Each row traces one rule: an out-of-range port such as 99999 falls back to 80 for http; an
  // upper-case scheme still selects TLS; query and fragment are dropped from the path; a missing
  // path becomes "/"; an unknown scheme yields port 0 and no TLS, yet preparation still succeeds.
  const Case cases[] = {
      {"https://h/x/y?z=1", "h", 443, true, "/x/y"},
      {"http://h:8080", "h", 8080, false, "/"},
      {"http://h:99999", "h", 80, false, "/"},
      {"HTTPS://h:8443/a#f", "h", 8443, true, "/a"},
      {"ftp://h/a", "h", 0, false, "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UrlRetriever retriever;
    retriever.setUrl(c.url);
    ASSERT_TRUE(retriever.prepareUrl());
    EXPECT_EQ(retriever.getHost(), c.host);
    EXPECT_EQ(retriever.getPort(), c.port);
    EXPECT_EQ(retriever.getUseTls(), c.tls);
    // After preparation getUrl returns only the path, not the full URL.
    EXPECT_EQ(retriever.getUrl(), c.path);
  }
  UrlRetriever first;
  first.setUrl("https://h/x/y?z=1");
  ASSERT_TRUE(first.prepareUrl());
  // The first 22 characters are the request line, carrying the path alone, followed by the start
  // of the Host header.
  EXPECT_EQ(first.buildRequest().substr(0, 22), "GET /x/y HTTP/1.1\r\nHos");

  UrlRetriever literal;
  literal.setUrl("http://[::1]:8080/x");
  // A bracketed host makes preparation fail and is logged rather than parsed.
  EXPECT_FALSE(literal.prepareUrl());
  EXPECT_TRUE(log_.contains("IPv6 literals are not supported"));
}

TEST_F(UrlRetrieverTest, RequestTextAndContentLengthRule) {
  UrlRetriever post;
  post.setUrl("http://h/p");
  post.setMethod("post");
  post.addHeader("X-One: 1");
  // An empty header adds no line, as the expected text below shows.
  post.addHeader("");
  ASSERT_TRUE(post.prepareUrl());
  // The method is sent exactly as given, without upper-casing. Fixed default headers come before
  // added ones, and a non-GET method gets Content-Length: 0 even with no body.
  EXPECT_EQ(post.buildRequest(),
            "post /p HTTP/1.1\r\nHost: h\r\nUser-Agent: Corvale Systems Ombrel\r\nAccept: */*\r\n"
            "Cache-Control: max-age=0\r\nX-One: 1\r\nContent-Length: 0\r\n\r\n");
  UrlRetriever get;
  get.setUrl("http://h/p");
  ASSERT_TRUE(get.prepareUrl());
  // A GET without a body sends no Content-Length at all.
  EXPECT_EQ(get.buildRequest().find("Content-Length"), std::string::npos);
  // Codes both above and below the known range map to "unknown".
  EXPECT_STREQ(UrlRetriever::resultName(12), "unknown");
  EXPECT_STREQ(UrlRetriever::resultName(-1), "unknown");
  EXPECT_STREQ(UrlRetriever::resultName(5), "tls_handshake_failure");
}

TEST_F(UrlRetrieverTest, GetAndPostRoundTripsOverPlainHttp) {
  TestHttpServer server([](const TestHttpRequest& request) {
    // GET answers a fixed text, while any other method echoes its body, so the POST result proves
    // the body arrived intact.
    return TestHttpServer::response(200, request.method == "GET" ? "hello" : "got:" + request.body);
  });
  ASSERT_TRUE(server.ok());

  UrlRetriever get;
  get.setUrl(server.baseUrl() + "/status?x=1");
  ASSERT_TRUE(get.fetch());
  EXPECT_EQ(get.getResult(), UrlRetriever::rNone);
  EXPECT_EQ(get.getHttpStatus(), 200);
  EXPECT_EQ(get.getResponseBodyText(), "hello");

  UrlRetriever post;
  post.setUrl(server.baseUrl() + "/upload");
  post.setMethod("POST");
  post.setBody("{\"a\":1}");
  post.addHeader("Content-Type: application/json");
  ASSERT_TRUE(post.fetch());
  EXPECT_EQ(post.getHttpStatus(), 200);
  EXPECT_EQ(post.getResponseBodyText(), "got:{\"a\":1}");

  const std::vector<TestHttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/status");
  // The Host header carries the bare address without the port that baseUrl includes.
  EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Corvale Systems Ombrel");
  EXPECT_EQ(requests[0].headers.count("content-length"), 0u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  // The body {"a":1} is 7 bytes, so the length is computed from the body set above.
  EXPECT_EQ(requests[1].headers.at("content-length"), "7");
  // A fetch puts method, body and headers back to their defaults.
  EXPECT_NE(post.buildRequest().find("GET /upload"), std::string::npos);
  // The Content-Type header added before the fetch is gone as well.
  EXPECT_EQ(post.buildRequest().find("Content-Type"), std::string::npos);
}

TEST_F(UrlRetrieverTest, ResponseBodies) {
  struct Case {
    const char* name;
    std::string response;
    size_t writeChunk;
    int status;
    std::string body;
    UrlRetriever::Result result;
  };
  // In the first row the response is 43 bytes (17 + 19 + 2 + 5), so 20-byte writes arrive as 20,
  // 20 and 3, and the body spans reads. Further rows show that a missing or non-numeric length
  // yields an empty body with success. Extra bytes are cut to the announced length, and a
  // lower-case header name is accepted. An oversized length or a non-HTTP status line is a parse
  // failure. A short body keeps the received bytes and reports a read failure.
  const std::vector<Case> cases = {
      {"body split over three reads", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", 20, 200, "abcde",
       UrlRetriever::rNone},
      {"no Content-Length", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nignored", 0, 200, "", UrlRetriever::rNone},
      {"Content-Length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nabcde", 0, 200, "",
       UrlRetriever::rNone},
      {"more bytes than announced", "HTTP/1.1 201 Created\r\ncontent-length: 2\r\n\r\nabcde", 0, 201, "ab",
       UrlRetriever::rNone},
      {"body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\nabc", 0, 200, "",
       UrlRetriever::rParseFailure},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, 0, "", UrlRetriever::rParseFailure},
      {"closed before the body ended", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, 200, "abc",
       UrlRetriever::rReadFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = c.response;
    TestHttpServer server([response](const TestHttpRequest&) { return response; });
    server.setWriteChunk(c.writeChunk);
    UrlRetriever retriever;
    retriever.setUrl(server.baseUrl() + "/");
    // fetch returns true in every row, including parse and read failures, so only getResult tells
    // them apart.
    EXPECT_TRUE(retriever.fetch());
    EXPECT_EQ(retriever.getHttpStatus(), c.status);
    EXPECT_EQ(retriever.getResponseBodyText(), c.body);
    EXPECT_EQ(retriever.getResult(), c.result);
  }
}

TEST_F(UrlRetrieverTest, NothingListeningIsAConnectFailure) {
  RefusingTcpPort nobody;
  ASSERT_NE(nobody.port(), 0);
  UrlRetriever retriever;
  retriever.setUrl("http://127.0.0.1:" + std::to_string(nobody.port()) + "/");
  // No connection means fetch returns false and the status stays 0.
  EXPECT_FALSE(retriever.fetch());
  EXPECT_EQ(retriever.getResult(), UrlRetriever::rConnectFailure);
  EXPECT_EQ(retriever.getHttpStatus(), 0);
}

TEST_F(UrlRetrieverTest, SilentServerGivesTheReadTimeout) {
  TestHttpServer server(answering(200, "late"));
  // Holding keeps the request open without an answer, so only the timeout can end the read.
  server.hold();
  UrlRetriever retriever;
  retriever.setUrl(server.baseUrl() + "/");
  // Room on a slow machine to connect and send before the limit, which then ends the read.
  retriever.setTimeoutMs(1500);
  EXPECT_FALSE(retriever.fetch());
  EXPECT_EQ(retriever.getResult(), UrlRetriever::rReadTimeout);
  EXPECT_EQ(retriever.getHttpStatus(), 0);
  EXPECT_TRUE(log_.contains("HTTP read timeout waiting for response data"));
}

TEST_F(UrlRetrieverTest, TlsRoundTripVerifiedByTheConfiguredCa) {
  // The server sends leaf and intermediate while the client trusts only the root, so verification
  // depends on the intermediate the server supplies.
  TestHttpServer server(answering(200, "secure"), tlsServer({&pki_->leaf(), &pki_->intermediate()}));
  ASSERT_TRUE(server.ok());
  UrlRetriever retriever;
  const ConfigurationObjects::Tls tls = trusting(pki_->root());
  retriever.setTls(&tls);
  retriever.setUrl(server.baseUrl() + "/x");
  ASSERT_TRUE(retriever.fetch());
  EXPECT_EQ(retriever.getResult(), UrlRetriever::rNone);
  EXPECT_EQ(retriever.getHttpStatus(), 200);
  EXPECT_EQ(retriever.getResponseBodyText(), "secure");
}

TEST_F(UrlRetrieverTest, AsynchronousRequestCallsItsCallbackOnTheWorker) {
  TestHttpServer server(answering(200, "async"), tlsServer({&pki_->leaf(), &pki_->intermediate()}));
  UrlRetriever retriever;
  const ConfigurationObjects::Tls tls = trusting(pki_->root());
  retriever.setTls(&tls);
  retriever.setUrl(server.baseUrl() + "/a");
  // The user-data pointer must come back unchanged inside the callback.
  int marker = 7;
  retriever.setUserData(&marker);
  std::atomic<int> calls{0};
  std::string body;
  retriever.setOnComplete([&](UrlRetriever& finished) {
    body = finished.getResponseBodyText();
    EXPECT_EQ(finished.getUserData(), &marker);
    finished.stop();  // from the worker itself: must neither wait for itself nor join itself
    calls.fetch_add(1);
  });
  ASSERT_TRUE(retriever.start());
  // Polls until the callback has run; a false result means it never ran within waitUntil's limit.
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
  // Calling stop again after the worker already stopped itself must be harmless.
  retriever.stop();
  EXPECT_EQ(body, "async");
  EXPECT_EQ(retriever.getHttpStatus(), 200);
}

TEST_F(UrlRetrieverTest, CertificateVerification) {
  struct Case {
    const char* name;
    std::vector<const TestIdentity*> serverChain;
    bool verifyPeers;
    const TestIdentity* ca;  // null: no configured CA
    bool allowSelfSigned;
    bool accepted;
    const char* logLine;
  };
  const TestIdentity* root = &pki_->root();
  // Rows vary one condition each. A leaf sent without its intermediate cannot reach the root, and
  // a root included in the chain is refused unless self-signed certificates are allowed. Turning
  // verification off accepts even a self-signed server.
  const std::vector<Case> cases = {
      {"unknown root refused", {&pki_->rogueLeaf(), &pki_->rogueCa()}, true, root, false, false,
       "far-end presented a self-signed certificate - denying access"},
      {"chain not anchored in the configured CA", {&pki_->rogueLeaf()}, true, root, false, false,
       "X509_verify_cert returned"},
      {"verification off accepts anything", {&pki_->selfSigned()}, false, root, false, true, nullptr},
      {"self-signed root in the chain refused", {&pki_->leaf(), &pki_->intermediate(), root}, true, root, false,
       false, "far-end presented a self-signed certificate - denying access"},
      {"self-signed root in the chain allowed", {&pki_->leaf(), &pki_->intermediate(), root}, true, root, true, true,
       nullptr},
      {"self-signed server refused", {&pki_->selfSigned()}, true, root, false, false,
       "far-end presented a self-signed certificate - denying access"},
      {"expired server refused", {&pki_->expiredLeaf(), &pki_->intermediate()}, true, root, false, false,
       "far-end's certificate has expired - denying access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    TestHttpServer server(answering(200, "ok"), tlsServer(c.serverChain));
    ASSERT_TRUE(server.ok());
    // Every row supplies a CA, so the dereference never meets null.
    ConfigurationObjects::Tls tls = trusting(*c.ca);
    tls.verifyPeers = c.verifyPeers;
    tls.allowSelfSignedCertificates = c.allowSelfSigned;
    UrlRetriever retriever;
    retriever.setTls(&tls);
    retriever.setUrl(server.baseUrl() + "/");
    const bool fetched = retriever.fetch();
    EXPECT_EQ(fetched, c.accepted);
    // A refused handshake leaves no HTTP status, and both the result code and the logged reason
    // are checked.
    EXPECT_EQ(retriever.getHttpStatus(), c.accepted ? 200 : 0);
    if (!c.accepted) {
      EXPECT_EQ(retriever.getResult(), UrlRetriever::rTlsHandshakeFailure);
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log_.contains(c.logLine));
    }
  }
}

// With no CA configured the system's roots are trusted, and then only a certificate
// naming the dialled host may pass.
TEST_F(UrlRetrieverTest, WrongHostNameRefusedWhenSystemRootsAreTrusted) {
  // Clears cached roots so the store set next is actually read; the reset at the end keeps other
  // tests from seeing it.
  Crypto::resetRootCertificateCache();
  const std::vector<std::string> stores = {pki_->root().certificatePath};
  // Makes the test root the only system store, so trust comes from there rather than from a
  // configured CA.
  Crypto::setSystemCertificateStores(&stores);
  TestCertificateOptions options;
  options.commonName = "localhost";
  const TestIdentity localhost = pki_->issue("localhost", options, pki_->intermediate());

  struct Case {
    const TestIdentity* leaf;
    bool accepted;
  };
  // The shared leaf is expected to fail the host-name check, while a leaf issued for localhost by
  // the same intermediate passes.
  for (const Case& c : {Case{&pki_->leaf(), false}, Case{&localhost, true}}) {
    SCOPED_TRACE(c.leaf->name);
    log_.clear();
    TestHttpServer server(answering(200, "named"), tlsServer({c.leaf, &pki_->intermediate()}));
    ConfigurationObjects::Tls tls;  // verifyPeers, no CA
    UrlRetriever retriever;
    retriever.setTls(&tls);
    // Dials by name instead of baseUrl, so the name compared against the certificate is localhost.
    retriever.setUrl("https://localhost:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(retriever.fetch(), c.accepted);
    EXPECT_EQ(retriever.getHttpStatus(), c.accepted ? 200 : 0);
    EXPECT_EQ(log_.contains("does not name the host 'localhost' - denying access"), !c.accepted);
  }
  Crypto::resetRootCertificateCache();
}

TEST_F(UrlRetrieverTest, StopEndsAnAsynchronousRequestToASilentServer) {
  TestHttpServer server(answering(200, "never"));
  server.hold();
  UrlRetriever retriever;
  retriever.setUrl(server.baseUrl() + "/");
  // The long limit means only stop, not a timeout, can end the read within the test.
  retriever.setTimeoutMs(60000);
  std::atomic<int> calls{0};
  retriever.setOnComplete([&](UrlRetriever&) { calls.fetch_add(1); });
  ASSERT_TRUE(retriever.start());
  // Waiting until the server holds the request ensures stop interrupts a read in progress rather
  // than the connect.
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  retriever.stop();
  // The callback still runs exactly once when the request is stopped.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(retriever.isRunning());
  EXPECT_EQ(retriever.getHttpStatus(), 0);
  // A stopped retriever starts again.
  server.release();
  ASSERT_TRUE(retriever.start());
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));
  retriever.stop();
  EXPECT_EQ(retriever.getHttpStatus(), 200);
}

}  // namespace
