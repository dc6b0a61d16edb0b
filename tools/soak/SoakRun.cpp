/*
 * Runs the whole soak in this order: a baseline sample, stalled handshakes watched on their own
 * thread, the fan-out under pressure, churn rounds until the duration ends with a quiet sample
 * after each round, then the fan-out's finish and a final sample. Each check is a boolean in
 * `checks`, and `ok` holds only when all of them do. The result also carries the churn tally, the
 * fan-out and staller figures and, with a server pid, the samples and memory reference.
 */
#include "soak/SoakRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "soak/ChurnClients.h"
#include "soak/FanOutPressure.h"
#include "soak/ProcessSampler.h"
#include "soak/StalledHandshakes.h"

namespace Soak {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the router may take to let go of the links of clients that left.
constexpr auto kSettleLimit = 15s;
// Quiet points before this share of the churn are warm-up (allocator pools, the
// non-readers' output filling to the bound) and are not the memory reference.
constexpr double kWarmUpShare = 0.2;

nlohmann::json churnJson(const ChurnTally& t) {
  nlohmann::json j = {{"clients", t.clients.load()},
                      {"relayPairs", t.relayPairs.load()},
                      {"resets", t.resets.load()},
                      {"halfHandshakes", t.halfHandshakes.load()},
                      {"garbageBeforeTls", t.garbageBeforeTls.load()},
                      {"garbageAfterTls", t.garbageAfterTls.load()},
                      {"webSocketClients", t.webSocketClients.load()},
                      {"pressureVisitors", t.pressureVisitors.load()},
                      {"visitorPackets", t.visitorPackets.load()},
                      {"connectFailures", t.connectFailures.load()},
                      {"registerFailures", t.registerFailures.load()},
                      {"relayLost", t.relayLost.load()},
                      {"relayCorrupt", t.relayCorrupt.load()},
                      {"garbageNotClosed", t.garbageNotClosed.load()}};
  if (const std::string e = t.firstError(); !e.empty()) j["firstError"] = e;
  return j;
}

nlohmann::json samplesJson(const std::vector<ProcessSample>& samples) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : samples) out.push_back(s.toJson());
  return out;
}

}  // namespace

// Returns the message of the first rule broken, in this order, or an empty string when all rules
// pass.
std::string checkOptions(const Options& o) {
  if (o.port == 0) return "--port is required";
  if (o.durationS <= 0) return "--duration must be positive";
  if (o.clientsPerRound < 1 || o.waveSize < 1 || o.churnThreads < 1) return "churn sizes must be at least 1";
  if (o.readers < 1) return "at least one reader is needed to check delivery";
  if (o.payload < kPacketHeaderSize || o.payload > 30000) return "--payload must be 8..30000";
  if (o.window < 1) return "--window must be at least 1";
  if (o.stallers < 0 || o.stallLimitS <= 0) return "--stallers and --stall-limit must not be negative";
  if (!o.onlyKind.empty() && !churnKindNamed(o.onlyKind)) return "--only names no kind of churn client";
  if (o.sampleIntervalS <= 0) return "--sample-interval must be positive";
  return {};
}

nlohmann::json runSoak(const Options& options) {
  // With no positive serverPid nothing is ever sampled, so the baseline, quiet points and final
  // sample stay empty and the process checks are skipped.
  ProcessSampler sampler(options.serverPid, std::chrono::milliseconds(static_cast<long long>(options.sampleIntervalS * 1000)));
  const auto baseline = sampler.sampleNow("baseline");

  StalledHandshakes stallers;
  stallers.open(options, options.stallers);
  int stallersKept = 0;
  std::atomic<bool> stallersPending{stallers.opened() > 0};
  std::thread stallWatch;
  if (stallers.opened() > 0) {
    // Waits up to stallLimitS for the router to drop the stalled handshakes and keeps how many it
    // still held. Clearing stallersPending stops the quiet expectation from counting them. The
    // thread captures locals by reference, so it is joined on both return paths.
    stallWatch = std::thread([&] {
      stallersKept = stallers.waitUntilDropped(std::chrono::milliseconds(static_cast<long long>(options.stallLimitS * 1000)));
      stallersPending = false;
    });
  }

  FanOutPressure pressure(options);
  std::string error;
  if (!pressure.start(error)) {
    if (stallWatch.joinable()) stallWatch.join();
    return {{"error", error}};
  }
  sampler.setPhase("churn");
  sampler.start();

  ChurnTally tally;
  const auto churnStart = Clock::now();
  const auto churnEnd = churnStart + std::chrono::milliseconds(static_cast<long long>(options.durationS * 1000));
  const auto stop = [&] { return Clock::now() >= churnEnd; };
  // With the fan-out's links open, this is where the router's descriptors belong between rounds.
  const int quietDescriptors = baseline ? baseline->descriptors + pressure.links() : 0;
  std::vector<ProcessSample> quiet;
  std::vector<double> quietShare;  // of the churn phase, per quiet point
  std::uint64_t rounds = 0;
  std::vector<int> quietExpected;  // per quiet point
  while (!stop()) {
    runChurnRound(options, rounds++, tally, stop);
    // Stallers the router has not dropped yet still hold their descriptors.
    const int expected = quietDescriptors + (stallersPending ? stallers.opened() : 0);
    // Waits up to 15 s for the descriptors to fall to expected plus the tolerance: with 5 stallers
    // pending and a tolerance of 2, the target is 54 + 5 + 2 = 61. The point is kept even when the
    // time-out passes first; 30 s into 100 s gives a share of 0.3.
    if (auto s = sampler.settle("quiet", expected + options.descriptorTolerance, kSettleLimit)) {
      quietExpected.push_back(expected);
      quiet.push_back(*s);
      quietShare.push_back(std::chrono::duration<double>(Clock::now() - churnStart).count() / options.durationS);
    }
  }

  sampler.setPhase("drain");
  // The fan-out's links are closed and the staller watcher is joined before the final sample,
  // which must return to the baseline plus the tolerance.
  pressure.finish();
  if (stallWatch.joinable()) stallWatch.join();
  sampler.setPhase("final");
  const auto final = baseline ? sampler.settle("final", baseline->descriptors + options.descriptorTolerance, kSettleLimit)
                              : std::nullopt;
  sampler.stop();

  nlohmann::json checks;
  checks["readersGotEverything"] = pressure.readersGotEverything();
  checks["churnWithoutFaults"] = tally.faults() == 0;
  if (options.stallers > 0) {
    checks["stalledHandshakesDropped"] = stallersKept == 0 && stallers.failedToConnect() == 0;
  }
  nlohmann::json process;
  if (options.serverPid > 0) {
    // Needs both a live pid and a final sample.
    checks["serverAlive"] = sampler.processAlive() && final.has_value();
    if (baseline && final) {
      checks["descriptorsBackToBaseline"] = final->descriptors <= baseline->descriptors + options.descriptorTolerance;
    } else {
      checks["descriptorsBackToBaseline"] = false;
    }
    // False when no quiet point was taken; otherwise each point is checked against its own
    // expected count.
    bool quietFlat = !quiet.empty();
    for (std::size_t i = 0; i < quiet.size(); ++i) {
      quietFlat = quietFlat && quiet[i].descriptors <= quietExpected[i] + options.descriptorTolerance;
    }
    checks["descriptorsFlatBetweenRounds"] = quietFlat;

    process = {{"descriptorTolerance", options.descriptorTolerance},
               {"samples", samplesJson(sampler.samples())},
               {"quiet", samplesJson(quiet)}};
    if (baseline) process["baseline"] = baseline->toJson();
    if (final) process["final"] = final->toJson();
    if (!quiet.empty()) {
      // The reference is the first quiet point after the warm-up; growth is measured from it.
      std::size_t reference = 0;
      while (reference + 1 < quiet.size() && quietShare[reference] < kWarmUpShare) ++reference;
      const auto maxQuiet = std::max_element(quiet.begin() + static_cast<std::ptrdiff_t>(reference), quiet.end(),
                                             [](const auto& a, const auto& b) { return a.rssKb < b.rssKb; });
      process["memoryReference"] = quiet[reference].toJson();
      process["memoryLastQuiet"] = quiet.back().toJson();
      process["memoryMaxQuietAfterReference"] = maxQuiet->toJson();
      if (options.memoryTolerancePercent > 0) {
        // The allowance is the reference grown by the percentage plus a fixed slack in kB; the
        // check also needs at least three quiet points.
        const double allowed = static_cast<double>(quiet[reference].rssKb) * (1 + options.memoryTolerancePercent / 100) +
                               static_cast<double>(options.memorySlackKb);
        process["memoryAllowedKb"] = static_cast<std::uint64_t>(allowed);
        process["memoryTolerancePercent"] = options.memoryTolerancePercent;
        process["memorySlackKb"] = options.memorySlackKb;
        checks["memoryFlat"] = quiet.size() >= 3 && static_cast<double>(maxQuiet->rssKb) <= allowed;
      }
    }
  }

  bool ok = true;
  // One false check fails the whole run.
  for (const auto& [name, value] : checks.items()) ok = ok && value.get<bool>();
  nlohmann::json result = {{"ok", ok},
                           {"durationS", options.durationS},
                           {"rounds", rounds},
                           {"churn", churnJson(tally)},
                           {"fanOut", pressure.result()},
                           {"stallers", {{"opened", stallers.opened()},
                                         {"failedToConnect", stallers.failedToConnect()},
                                         {"keptPastLimit", stallersKept}}},
                           {"checks", checks}};
  // Present only with a positive serverPid.
  if (!process.is_null()) result["process"] = process;
  return result;
}

}  // namespace Soak
