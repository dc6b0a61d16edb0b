/*
 * Drives one stream under pressure. start() registers the non-readers, then the readers, then the
 * sender, and only then starts one thread per reader and one for the sender. The sender paces
 * itself on the lowest `last` among the readers, which check() advances as packets arrive.
 * finish() stops the sender, gives the readers a bounded catch-up and joins them, then resets or
 * drains the non-readers and closes every client. result() and readersGotEverything() read the
 * counters after that.
 */
#include "soak/FanOutPressure.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "soak/RawSockets.h"

namespace Soak {

namespace {

using namespace std::chrono_literals;
using TestClient::Bytes;

constexpr std::chrono::milliseconds kAnswerWait{10000};
// The sender gives up when the slowest reader has not moved for this long.
constexpr auto kStallLimit = 20s;
// After the sender stops, the longest wait for a reader to see the last packet.
constexpr auto kCatchUpLimit = 30s;
// A non-reader is drained once nothing more arrives for this long.
constexpr std::chrono::milliseconds kDrainQuiet{1500};
constexpr auto kDrainLimit = 60s;

// Bytes 0-3 hold kPacketMagic and bytes 4-7 the sequence, both copied in host byte order; every
// later byte is fillerByte(sequence, i), so the whole packet follows from its sequence and size.
Bytes makePacket(std::uint32_t sequence, std::size_t size) {
  Bytes packet(size);
  std::memcpy(packet.data(), &kPacketMagic, 4);
  std::memcpy(packet.data() + 4, &sequence, 4);
  for (std::size_t i = kPacketHeaderSize; i < size; ++i) packet[i] = fillerByte(sequence, i);
  return packet;
}

}  // namespace

FanOutPressure::FanOutPressure(const Options& options)
    : options_(options), streamId_(pressureStreamId(options)) {}

// Covers a finish() that never ran: both flags end the loops, so the joins return.
FanOutPressure::~FanOutPressure() {
  stopSending_ = true;
  readersGiveUp_ = true;
  if (senderThread_.joinable()) senderThread_.join();
  for (auto& t : readerThreads_) {
    if (t.joinable()) t.join();
  }
}

// Sends hello, then registers on the pressure stream and stores the router's serverToken in
// `token`. A missing answer, a non-ok result or no serverToken fails with `error` set;
// registerStream is skipped when hello fails.
bool FanOutPressure::joinStream(TestClient::Client& client, std::uint16_t clientToken, std::uint16_t& token,
                                std::string& error, bool webSocket) {
  TestClient::ConnectOptions c;
  c.transport = webSocket ? TestClient::Transport::webSocket : TestClient::Transport::tls;
  c.host = options_.host;
  c.port = options_.port;
  c.timeout = kAnswerWait;
  if (!client.connect(c)) {
    error = "fan-out client: " + client.lastError();
    return false;
  }
  TestClient::RegisterStreamRequest request;
  request.leafId = "soak-pressure";
  request.streamId = streamId_;
  request.clientToken = clientToken;
  const auto answer = client.sendHello({}) ? client.registerStream(request, kAnswerWait) : std::nullopt;
  if (!answer || !answer->ok() || !answer->serverToken) {
    error = "fan-out registerStream: " + (answer ? answer->result : "no answer " + client.lastError());
    return false;
  }
  token = *answer->serverToken;
  return true;
}

// Every receiver joins before the sender, so each is on the stream before the first packet. Client
// tokens are 1000+i, 2000+i and 1; only the sender's server token is kept. On failure, no thread
// has started yet.
bool FanOutPressure::start(std::string& error) {
  std::uint16_t token = 0;
  for (int i = 0; i < options_.nonReaders; ++i) {
    nonReaders_.push_back(std::make_unique<Receiver>());
    if (!joinStream(nonReaders_.back()->client, static_cast<std::uint16_t>(1000 + i), token, error, i % 5 == 4)) {
      return false;
    }
  }
  for (int i = 0; i < options_.readers; ++i) {
    readers_.push_back(std::make_unique<Receiver>());
    if (!joinStream(readers_.back()->client, static_cast<std::uint16_t>(2000 + i), token, error, i == 1)) return false;
  }
  sender_ = std::make_unique<TestClient::Client>();
  if (!joinStream(*sender_, 1, senderToken_, error, false)) return false;
  for (auto& r : readers_) readerThreads_.emplace_back([this, reader = r.get()] { readLoop(*reader); });
  senderThread_ = std::thread([this] { sendLoop(); });
  return true;
}

// With no readers it returns sent_, so the window never holds the sender back.
std::uint32_t FanOutPressure::slowestReader() const {
  std::uint32_t slowest = std::numeric_limits<std::uint32_t>::max();
  for (const auto& r : readers_) slowest = std::min(slowest, r->last.load());
  return readers_.empty() ? sent_.load() : slowest;
}

// Sequences start at 1, so a receiver's initial last of 0 means nothing seen. With window 4,
// slowest 10 and sequence 14, the sender waits in 50 µs steps. The stall timer restarts whenever
// the slowest reader moves.
void FanOutPressure::sendLoop() {
  std::uint32_t sequence = 0;
  std::uint32_t lastSlowest = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (!stopSending_) {
    const std::uint32_t slowest = slowestReader();
    if (slowest != lastSlowest) {
      lastSlowest = slowest;
      lastProgress = std::chrono::steady_clock::now();
    }
    if (sequence - slowest >= static_cast<std::uint32_t>(options_.window)) {
      if (std::chrono::steady_clock::now() - lastProgress > kStallLimit) {
        senderError_ = "the slowest reader stalled at packet " + std::to_string(slowest) + " of " +
                       std::to_string(sequence);
        break;
      }
      std::this_thread::sleep_for(50us);
      continue;
    }
    if (!sender_->sendStreamData(senderToken_, makePacket(sequence + 1, options_.payload))) {
      senderError_ = "sending failed: " + sender_->lastError();
      break;
    }
    // Raised only after a successful send, so readers and finish() compare against packets
    // actually handed over.
    sent_ = ++sequence;
  }
  senderDone_ = true;
}

// A sequence at or below `last` counts as reordered; otherwise the skipped sequences are lost
// unless gaps are allowed. For example, last 3 and packet 6 adds 2 lost and sets last to 6.
void FanOutPressure::check(Receiver& receiver, const Bytes& packet, bool gapsAllowed) {
  ++receiver.packets;
  receiver.bytes += packet.size();
  const std::optional<std::uint32_t> intact = intactSequence(packet, options_.payload);
  if (!intact) {
    ++receiver.corrupt;
    return;
  }
  const std::uint32_t sequence = *intact;
  const std::uint32_t last = receiver.last.load();
  if (sequence <= last) {
    ++receiver.reordered;
    return;
  }
  if (!gapsAllowed) receiver.lost += sequence - last - 1;
  receiver.last = sequence;
}

// Ends once the sender is done and this reader has reached sent_, once finish() gives up on it, or
// when the link closes. The 200 ms receive keeps it checking the flags.
void FanOutPressure::readLoop(Receiver& reader) {
  while (!readersGiveUp_) {
    if (senderDone_ && reader.last.load() >= sent_.load()) break;
    const auto m = reader.client.receive(200ms);
    if (!m) {
      if (reader.client.isClosed()) break;
      continue;
    }
    if (m->op == TestClient::opForwardStreamMessage) check(reader, m->streamPacket(), false);
  }
}

// Stops after 1.5 s with nothing received, or after 60 s in all.
void FanOutPressure::drain(Receiver& nonReader) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto m = nonReader.client.receive(kDrainQuiet);
    if (!m) break;
    if (m->op == TestClient::opForwardStreamMessage) check(nonReader, m->streamPacket(), true);
  }
}

// senderDone_ is set again because the sender thread may never have started. Readers get up to 30
// s to reach sent_; whatever they still lack after the join is added to lost.
void FanOutPressure::finish() {
  stopSending_ = true;
  if (senderThread_.joinable()) senderThread_.join();
  senderDone_ = true;
  const auto catchUpDeadline = std::chrono::steady_clock::now() + kCatchUpLimit;
  while (slowestReader() < sent_.load() && std::chrono::steady_clock::now() < catchUpDeadline) {
    std::this_thread::sleep_for(10ms);
  }
  readersGiveUp_ = true;
  for (auto& t : readerThreads_) t.join();
  readerThreads_.clear();
  for (auto& r : readers_) r->lost += sent_.load() - r->last.load();
  // Half the non-readers leave by reset with their output full; what each of the others
  // was left holding is what the router kept for it, plus the socket buffers: read it in
  // parallel, then close everything.
  std::vector<std::thread> drains;
  // Odd indices leave by reset; even ones are drained, each on its own thread.
  for (std::size_t i = 0; i < nonReaders_.size(); ++i) {
    if (i % 2 == 1) {
      leaveByReset(nonReaders_[i]->client);
      ++nonReadersReset_;
    } else {
      drains.emplace_back([this, receiver = nonReaders_[i].get()] { drain(*receiver); });
    }
  }
  for (auto& t : drains) t.join();
  for (auto& r : readers_) r->client.close();
  for (auto& n : nonReaders_) n->client.close();
  if (sender_) sender_->close();
}

bool FanOutPressure::readersGotEverything() const {
  // Each reader must also have exactly sent_ packets with no loss, reordering or corruption.
  if (!senderError_.empty() || readers_.empty() || sent_.load() == 0) return false;
  return std::all_of(readers_.begin(), readers_.end(), [&](const auto& r) {
    return r->packets == sent_.load() && r->lost == 0 && r->reordered == 0 && r->corrupt == 0;
  });
}

nlohmann::json FanOutPressure::result() const {
  nlohmann::json readers = nlohmann::json::array();
  for (const auto& r : readers_) {
    readers.push_back({{"packets", r->packets}, {"lost", r->lost}, {"reordered", r->reordered}, {"corrupt", r->corrupt}});
  }
  std::uint64_t minPackets = std::numeric_limits<std::uint64_t>::max(), maxPackets = 0, maxBytes = 0;
  std::uint64_t badOrder = 0, corrupt = 0;
  // Only the even indices, which are the non-readers finish() drained.
  for (std::size_t i = 0; i < nonReaders_.size(); i += 2) {
    const auto& n = nonReaders_[i];
    minPackets = std::min(minPackets, n->packets);
    maxPackets = std::max(maxPackets, n->packets);
    maxBytes = std::max(maxBytes, n->bytes);
    badOrder += n->reordered;
    corrupt += n->corrupt;
  }
  // Without non-readers the minimum would stay at the uint64 maximum.
  if (nonReaders_.empty()) minPackets = 0;
  nlohmann::json out = {{"sent", sent_.load()},
                        {"payload", options_.payload},
                        {"readers", readers},
                        {"nonReaders", nonReaders_.size()},
                        {"nonReadersLeftByReset", nonReadersReset_},
                        {"nonReaderPacketsMin", minPackets},
                        {"nonReaderPacketsMax", maxPackets},
                        {"nonReaderBytesMax", maxBytes},
                        {"nonReaderReordered", badOrder},
                        {"nonReaderCorrupt", corrupt}};
  if (!senderError_.empty()) out["senderError"] = senderError_;
  return out;
}

}  // namespace Soak
