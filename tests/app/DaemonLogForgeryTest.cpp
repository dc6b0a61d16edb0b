// The built daemon's log against text chosen by its far ends: a peer's hello id, the keys
// of its subscriptions and a client's stream id that hold a line feed and a made-up line
// that reads like the daemon's own. Each entry stays one line, the foreign line feed
// shown escaped. The daemon runs on a free loopback port at debug level, is driven by the
// independent test client and is always killed in teardown; a failing test prints its
// output.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "testclient/Client.h"

namespace {

using namespace std::chrono_literals;

// A line as the daemon writes it, an error at that; the far ends' ids and keys are
// upper-cased by the daemon, which leaves the time stamp as it is.
const std::string kForgedStamp = "2026-12-13 00:00:00.000";
const std::string kForgedLine = kForgedStamp + " [1/0x00000001-         ztMainQ] E/Zentrail: peer links failed";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The one line holding `what`; empty when none or more than one does.
std::string onlyLineWith(const std::string& log, const std::string& what) {
  std::string found;
  for (const std::string& line : linesOf(log)) {
    if (line.find(what) == std::string::npos) continue;
    if (!found.empty()) return "";
    found = line;
  }
  return found;
}

// At debug level, which names each answered hello; signing off, which is not what this is
// about.
class DaemonLogForgeryTest : public DaemonProcessTest {
 protected:
  bool start() {
    nlohmann::json document = configuration();
    document["disableMessageSigning"] = true;
    return startWith(document, {"-ll:4"}) && waitUntilRunning();
  }
};

TEST_F(DaemonLogForgeryTest, ForeignLineFeedsAndEscapesStayInsideTheirOwnLogLine) {
  ASSERT_TRUE(start());

  // A peer whose id holds a line feed, then subscribes twice to a key that holds one and
  // an escape sequence: the second is the "attempt to reregister" warning.
  TestClient::Client peer;
  ASSERT_TRUE(connect(peer)) << peer.lastError();
  ASSERT_TRUE(peer.sendMessage(TestClient::opPeerHello, 1,
                               {{"id", "F3-PEER\n" + kForgedLine},
                                {"name", "not a router"},
                                {"domainName", ""},
                                {"capabilities", nlohmann::json::object()}}));
  ASSERT_TRUE(peer.receiveOp(TestClient::opPeerHelloResponse, 10s).has_value()) << "no peer hello answer";
  const nlohmann::json subscription = {{"groups", {{{"key", "F3-FORGE\n" + kForgedLine + "\x1b[2J\r"}, {"token", 7}}}}};
  ASSERT_TRUE(peer.sendMessage(14, 0, subscription));
  ASSERT_TRUE(peer.sendMessage(14, 0, subscription));
  ASSERT_TRUE(daemon_.waitForOutput("attempt to reregister", 10s));

  // A client whose stream id holds a line feed.
  TestClient::Client client;
  ASSERT_TRUE(connect(client)) << client.lastError();
  const TestClient::RegisterStreamRequest request = streamRequest("leaf", "F3-STREAM\n" + kForgedLine, 3);
  const auto answer = client.registerStream(request, 10000ms);
  ASSERT_TRUE(answer.has_value() && answer->ok()) << "no registration answer";
  // The registration's entries are written before its answer is sent; the logger is
  // asynchronous, so wait for the last of them.
  ASSERT_TRUE(daemon_.waitForOutput("onRegisterStream will allow", 10s));

  const std::string log = daemon_.output();
  // The made-up line never starts a line of its own: each time it shows, it follows the
  // escaped line feed, inside a line the daemon began.
  size_t shown = 0;
  for (const std::string& line : linesOf(log)) {
    for (size_t at = line.find(kForgedStamp); at != std::string::npos; at = line.find(kForgedStamp, at + 1)) {
      ++shown;
      EXPECT_TRUE(at >= 2 && line.compare(at - 2, 2, "\\n") == 0) << line;
    }
  }
  EXPECT_GT(shown, 3u);
  // Nor does a carriage return or an escape sequence reach the log as it was sent.
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);

  // Whole entries, each on one line: the hello's, the warning's and the registration's.
  const std::string upperForged = kForgedStamp + " [1/0X00000001-         ZTMAINQ] E/ZENTRAIL: PEER LINKS FAILED";
  const std::string peerId = "F3-PEER\\n" + upperForged;
  const std::string hello = onlyLineWith(log, "handleIncoming_peerHello(id=");
  EXPECT_NE(hello.find("(id=" + peerId + ", dn="), std::string::npos) << hello;
  EXPECT_NE(hello.find("isDomainLeaf=0"), std::string::npos) << hello;
  const std::string key = "F3-FORGE\\n" + upperForged + "\\x1b[2J\\r";
  const std::string warning = onlyLineWith(log, "attempt to reregister");
  EXPECT_NE(warning.find("W/Zentrail: attempt to reregister '" + key + "' by "), std::string::npos) << warning;
  const std::string allowed = onlyLineWith(log, "onRegisterStream will allow");
  EXPECT_NE(allowed.find("will allow F3-STREAM\\n" + kForgedStamp), std::string::npos) << allowed;
}

}  // namespace
