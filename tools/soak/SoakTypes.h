// The options of one churn-and-soak run and the tallies its parts keep.
//
// Threads: Options is constant once the run starts. The tallies are atomics because the
// churn workers, the fan-out receivers and the sampler add to them concurrently; the run
// reads them once every thread has been joined.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Soak {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  double durationS = 20;  // the churn phase; the fan-out runs through it and drains after
  // Churn: rounds of `clientsPerRound` clients in waves of `waveSize`, repeated until the
  // churn phase ends, each wave spread over `churnThreads` workers.
  int clientsPerRound = 1000;
  int waveSize = 100;
  int churnThreads = 8;
  int wavePauseMs = 200;
  // Non-empty: every churn client is of this kind (its name), to chase what one kind does.
  std::string onlyKind;
  // Fan-out under pressure: one stream, one sender at full rate, `nonReaders` receivers
  // that never read and `readers` that read and must get every packet.
  int nonReaders = 50;
  int readers = 5;
  std::size_t payload = 1000;  // bytes per packet, at least kPacketHeaderSize
  // The sender keeps at most this many packets ahead of the slowest reader, so the reading
  // receivers never come near the router's output bound while the others sit at it.
  int window = 256;
  // Clients that stall their TLS handshake from the start; each must be dropped by the
  // router within `stallLimitS` (its handshake bound and some slack). 0: none.
  int stallers = 0;
  double stallLimitS = 45;
  // The router's process, sampled for memory and descriptors; 0 samples nothing.
  int serverPid = 0;
  double sampleIntervalS = 10;
  // Tolerances of the verdicts.
  int descriptorTolerance = 2;      // descriptors over the baseline once every client left
  double memoryTolerancePercent = 0;  // > 0: checks resident memory flat across the quiet points
  std::uint64_t memorySlackKb = 16 * 1024;
  std::uint64_t seed = 1;
};

// The stream of the fan-out under pressure, which churn visitors join too.
inline std::string pressureStreamId(const Options& options) { return "soak-pressure-" + std::to_string(options.seed); }

// Packet layout, little-endian: magic, sequence (from 1), then filler derived from the
// sequence up to the payload size, so a receiver sees loss, reordering and corruption.
inline constexpr std::uint32_t kPacketMagic = 0x4B414F53;
inline constexpr std::size_t kPacketHeaderSize = 8;

inline std::uint8_t fillerByte(std::uint32_t sequence, std::size_t at) {
  return static_cast<std::uint8_t>(sequence * 131u + at * 7u);
}

// The sequence of a packet of `payload` bytes laid out as above; nothing when its size,
// magic or filler is not what was sent.
inline std::optional<std::uint32_t> intactSequence(const std::vector<std::uint8_t>& packet, std::size_t payload) {
  if (packet.size() != payload || packet.size() < kPacketHeaderSize) return std::nullopt;
  std::uint32_t magic = 0, sequence = 0;
  std::memcpy(&magic, packet.data(), 4);
  std::memcpy(&sequence, packet.data() + 4, 4);
  if (magic != kPacketMagic) return std::nullopt;
  for (std::size_t i = kPacketHeaderSize; i < packet.size(); ++i) {
    if (packet[i] != fillerByte(sequence, i)) return std::nullopt;
  }
  return sequence;
}

// What the churn clients met. Every field but `clients` and the per-kind counts is a fault.
struct ChurnTally {
  std::atomic<std::uint64_t> clients{0};
  std::atomic<std::uint64_t> relayPairs{0};
  std::atomic<std::uint64_t> resets{0};
  std::atomic<std::uint64_t> halfHandshakes{0};
  std::atomic<std::uint64_t> garbageBeforeTls{0};
  std::atomic<std::uint64_t> garbageAfterTls{0};
  std::atomic<std::uint64_t> webSocketClients{0};
  std::atomic<std::uint64_t> pressureVisitors{0};
  std::atomic<std::uint64_t> visitorPackets{0};
  // Faults.
  std::atomic<std::uint64_t> connectFailures{0};    // TCP connect or TLS handshake refused
  std::atomic<std::uint64_t> registerFailures{0};   // no "OK" answer to registerStream
  std::atomic<std::uint64_t> relayLost{0};          // a packet of a pair never arrived
  std::atomic<std::uint64_t> relayCorrupt{0};       // or arrived changed (or out of order)
  std::atomic<std::uint64_t> garbageNotClosed{0};   // the router kept a link that sent garbage

  void noteError(const std::string& text) {
    std::lock_guard lock(errorMutex_);
    if (firstError_.empty()) firstError_ = text;
  }
  std::string firstError() const {
    std::lock_guard lock(errorMutex_);
    return firstError_;
  }
  std::uint64_t faults() const {
    return connectFailures + registerFailures + relayLost + relayCorrupt + garbageNotClosed;
  }

 private:
  mutable std::mutex errorMutex_;
  std::string firstError_;  // guarded by errorMutex_
};

}  // namespace Soak
