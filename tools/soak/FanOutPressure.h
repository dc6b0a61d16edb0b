// One stream under pressure: a sender publishing as fast as the reading receivers take
// it, `nonReaders` receivers that never read (the router must hold each at its output
// bound and drop their stream data past it) and `readers` receivers that read and must
// get every packet, in order and intact, all the same. The second reader and every fifth
// non-reader are on WebSocket, whose output the router frames on its own path.
//
// Threads: start() and finish() are called by one thread (the run's); between them the
// sender and each reader run on threads of their own, joined by finish(). The non-readers
// are only touched by start() and finish().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "soak/SoakTypes.h"
#include "testclient/Client.h"

namespace Soak {

class FanOutPressure {
 public:
  explicit FanOutPressure(const Options& options);
  ~FanOutPressure();
  FanOutPressure(const FanOutPressure&) = delete;
  FanOutPressure& operator=(const FanOutPressure&) = delete;

  // Connects and registers every receiver, then the sender, and starts sending. False
  // with the reason when a client could not join.
  bool start(std::string& error);
  // Stops the sender, lets the readers catch up, resets half the non-readers (their
  // output full), drains what the others were left holding and closes every link. Bounded: a reader that never catches up counts loss.
  void finish();

  // Links this part holds open on the router while it runs.
  int links() const { return options_.nonReaders + options_.readers + 1; }
  // Every reader got every packet sent, in order and intact (valid after finish()).
  bool readersGotEverything() const;
  nlohmann::json result() const;

 private:
  struct Receiver {
    TestClient::Client client;
    std::atomic<std::uint32_t> last{0};  // highest sequence seen in order
    std::uint64_t packets = 0;
    std::uint64_t lost = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupt = 0;
    std::uint64_t bytes = 0;
  };

  bool joinStream(TestClient::Client& client, std::uint16_t clientToken, std::uint16_t& token, std::string& error,
                  bool webSocket);
  void sendLoop();
  void readLoop(Receiver& reader);
  // Checks one packet against what the receiver saw before. `gapsAllowed` for the
  // non-readers, whose stream data the router drops past the bound.
  void check(Receiver& receiver, const TestClient::Bytes& packet, bool gapsAllowed);
  void drain(Receiver& nonReader);
  std::uint32_t slowestReader() const;

  // Constant after construction.
  const Options options_;
  const std::string streamId_;

  std::unique_ptr<TestClient::Client> sender_;
  std::uint16_t senderToken_ = 0;
  std::vector<std::unique_ptr<Receiver>> readers_;
  std::vector<std::unique_ptr<Receiver>> nonReaders_;
  std::thread senderThread_;
  std::vector<std::thread> readerThreads_;

  std::atomic<bool> stopSending_{false};
  std::atomic<bool> senderDone_{false};
  std::atomic<std::uint32_t> sent_{0};
  std::atomic<bool> readersGiveUp_{false};
  int nonReadersReset_ = 0;  // by finish()
  std::string senderError_;  // written by the sender thread, read after it is joined
};

}  // namespace Soak
