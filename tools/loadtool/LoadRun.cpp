/*
 * Runs one load test end to end and returns its result as JSON. It checks the options, builds the
 * TLS client context, creates one Conn per participant and deals them round-robin to the worker
 * threads. It then drives those threads through shared.phase. Set-up is awaited by polling the
 * shared ready and failed counters. Idle mode then measures only the server's memory growth. A
 * normal run moves the phase to kRun, then kDrain, then kStop. After the threads are joined, the
 * histograms and per-Conn counters are summed, together with the server samples taken through its
 * pid.
 */
#include "loadtool/LoadRun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "loadtool/Adapters.h"
#include "loadtool/LatencyHistogram.h"
#include "loadtool/LoadWorker.h"
#include "loadtool/ProcessProbe.h"
#include "testclient/TlsStream.h"

namespace LoadTool {

namespace {

using TestClient::drainOpenSslErrors;

// The drain ends when nothing more arrived for this long.
constexpr std::int64_t kDrainQuietNs = 700'000'000;

// Lets the unique_ptr free the context with SSL_CTX_free when runLoad's local goes out of scope.
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

// Accepts numeric addresses only and does no name lookup. IPv4 is tried before IPv6, the matching
// sockaddr and its length are written into shared, and the result is false when neither form
// parses.
bool resolve(const Options& o, Shared& shared) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&shared.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&shared.address);
  if (inet_pton(AF_INET, o.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(o.port);
    shared.addressLength = sizeof(*v4);
    return true;
  }
  if (inet_pton(AF_INET6, o.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(o.port);
    shared.addressLength = sizeof(*v6);
    return true;
  }
  return false;
}

// TLS 1.3 only, one group and one cipher suite, so every server does the same work per
// byte and per handshake.
std::unique_ptr<SSL_CTX, SslCtxFree> makeClientContext(std::string& error) {
  // Any failed setting returns null, with OpenSSL's queued errors in error, so the run stops
  // before any connection is made.
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 || SSL_CTX_set1_groups_list(ctx.get(), "P-256") != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256") != 1) {
    error = "client TLS context: " + drainOpenSslErrors();
    return nullptr;
  }
  // The servers use certificates made for the run; nothing is verified.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Partial writes let SSL_write report part of a buffer as written. The moving-buffer mode lets a
  // retry pass a different pointer to the same pending bytes.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // With no session cache, every link does a full handshake.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

// User plus system CPU time of this whole process, all threads included; the microsecond parts are
// summed before dividing, so a carry past one second is kept.
double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Every error result is an object with a single error field.
nlohmann::json failure(const std::string& why) { return {{"error", why}}; }

}  // namespace

// Returns an empty string when the options are usable, otherwise the first problem found. The
// port, thread and UDP-protocol checks apply in every mode. Idle mode returns before the stream,
// payload, rate and time checks.
std::string checkOptions(const Options& o) {
  if (o.port == 0) return "--port is required";
  if (o.threads < 1 || o.threads > 64) return "--threads must be 1 to 64";
  if (o.udp && o.protocol != Protocol::zt) return "--udp needs --protocol zt";
  if (o.idleClients > 0) return {};
  if (o.streams < 1 || o.sendersPerStream < 1 || o.receiversPerStream < 1) {
    return "--streams, --senders and --receivers must be at least 1";
  }
  // The product is taken as long before the cap is compared; 1000 streams with 2 senders and 3
  // receivers make 5000 clients.
  if (static_cast<long>(o.streams) * (o.sendersPerStream + o.receiversPerStream) > 100000) return "too many clients";
  if (o.payload < kPacketHeaderSize || o.payload > 30000) return "--payload must be 24 to 30000 bytes";
  if (o.rate < 0 || o.window < 1) return "--rate must be >= 0 and --window >= 1";
  if (o.durationS <= 0 || o.durationS > 3600 || o.drainS < 0 || o.drainS > 60) return "bad --duration or --drain";
  return {};
}

nlohmann::json runLoad(const Options& o) {
  if (const std::string problem = checkOptions(o); !problem.empty()) return failure(problem);
  // Adapter and context are reached by every worker through Shared; both are locals that live
  // until after stopAll has joined the threads.
  const auto adapter = makeAdapter(o.protocol, o.udp);
  std::string error;
  const auto ctx = makeClientContext(error);
  if (!ctx) return failure(error);

  // In idle mode each client is its own stream, with one receiver and no senders, so nothing is
  // published.
  const bool idle = o.idleClients > 0;
  const int streamCount = idle ? o.idleClients : o.streams;
  std::vector<StreamState> streams(static_cast<std::size_t>(streamCount));
  for (auto& s : streams) {
    s.senders = idle ? 0 : o.sendersPerStream;
    s.receivers = idle ? 1 : o.receiversPerStream;
    // Holds one atomic counter per sender-receiver pair of the stream; the loop zeroes those
    // senders × receivers entries.
    s.progress.reset(new std::atomic<std::uint32_t>[static_cast<std::size_t>(s.senders) * s.receivers + 1]);
    for (int i = 0; i < s.senders * s.receivers; ++i) s.progress[static_cast<std::size_t>(i)].store(0);
  }

  Shared shared{o, *adapter, ctx.get(), streams};
  if (!resolve(o, shared)) return failure("--host must be an IPv4 or IPv6 address");

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) workers.push_back(std::make_unique<Worker>(shared));
  std::uint32_t index = 0;
  // Connection indexes run across all streams and pick the worker round-robin. Within a stream the
  // first sendersPerStream participants send: with 2 senders and 3 receivers, p = 0 and 1 get
  // sender slots 0 and 1, and p = 2 to 4 get receiver slots 0 to 2.
  for (int s = 0; s < streamCount; ++s) {
    const int participants = idle ? 1 : o.sendersPerStream + o.receiversPerStream;
    for (int p = 0; p < participants; ++p) {
      auto conn = std::make_unique<Conn>();
      conn->index = index;
      conn->stream = static_cast<std::uint32_t>(s);
      conn->idle = idle;
      if (!idle) {
        if (p < o.sendersPerStream) conn->senderSlot = p;
        else conn->receiverSlot = p - o.sendersPerStream;
        // Only receivers ask for the UDP path.
        conn->udp.wanted = o.udp && conn->receiverSlot >= 0;
        // One entry per sender of the stream, starting at 0.
        conn->lastSequence.assign(static_cast<std::size_t>(o.sendersPerStream), 0);
      }
      workers[index % workers.size()]->add(std::move(conn));
      ++index;
    }
  }
  const int total = static_cast<int>(index);

  // -1 when not sampled.
  auto sampleKb = [&](const char* key) -> double {
    // Each sampler gives -1 when no server pid was given or the read fails; every use below checks
    // for that before writing a field.
    const auto kb = o.serverPid > 0 ? processMemoryKb(o.serverPid, key) : std::nullopt;
    return kb ? static_cast<double>(*kb) : -1.0;
  };
  auto sampleCpu = [&]() -> double {
    const auto cpu = o.serverPid > 0 ? processCpuSeconds(o.serverPid) : std::nullopt;
    return cpu ? *cpu : -1.0;
  };
  auto sampleWrites = [&]() -> std::int64_t {
    const auto writes = o.serverPid > 0 ? processWriteCalls(o.serverPid) : std::nullopt;
    return writes ? static_cast<std::int64_t>(*writes) : -1;
  };
  // Sampled before the threads start, so idle mode's difference covers all of the connection
  // set-up.
  const double rssBefore = sampleKb("VmRSS");
  const std::int64_t setupStart = nowNs();
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  auto stopAll = [&] {
    shared.phase.store(kStop);
    for (auto& t : threads) t.join();
    threads.clear();
  };
  auto sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };

  // Polls every 5 ms until every client is ready or failed, or until the set-up timeout passes.
  const std::int64_t setupDeadline = setupStart + static_cast<std::int64_t>(o.setupTimeoutS * 1e9);
  while (shared.ready.load() + shared.failed.load() < total && nowNs() < setupDeadline) sleepMs(5);
  const double setupS = seconds(nowNs() - setupStart);
  // One failed client, or any client still unready at the deadline, aborts the whole run; the
  // threads are joined before firstError is read under its mutex.
  if (shared.failed.load() > 0 || shared.ready.load() < total) {
    stopAll();
    std::lock_guard lock(shared.errorMutex);
    return failure(std::to_string(shared.ready.load()) + " of " + std::to_string(total) + " clients ready after " +
                   std::to_string(setupS) + " s; " + (shared.firstError.empty() ? "set-up timed out" : shared.firstError));
  }

  nlohmann::json result = {{"protocol", protocolName(o.protocol)}, {"label", o.label}, {"clients", total},
                           {"setupS", setupS}};
  if (idle) {
    sleepMs(1000);  // let the server finish whatever the set-up started
    const double rssAfter = sampleKb("VmRSS");
    stopAll();
    result["mode"] = "idle";
    if (rssBefore >= 0 && rssAfter >= 0) {
      result["serverRssBeforeKb"] = rssBefore;
      result["serverRssAfterKb"] = rssAfter;
      // Memory growth per idle client in bytes: 50,000 KB more over 10,000 clients gives 50,000 ×
      // 1024 / 10,000 = 5120.
      result["bytesPerIdleClient"] = (rssAfter - rssBefore) * 1024.0 / o.idleClients;
    }
    return result;
  }

  sleepMs(300);  // subscriptions confirmed; give fan-out tables a moment to settle everywhere
  // Server counters are sampled just before the phase change, so they cover the run and the drain
  // but not the set-up.
  const double cpuStart = sampleCpu();
  const std::int64_t writesStart = sampleWrites();
  const auto switchesStart = o.serverPid > 0 ? processContextSwitches(o.serverPid) : std::nullopt;
  const double ownCpuStart = ownCpuSeconds();
  const std::int64_t runStart = nowNs();
  shared.phase.store(kRun, std::memory_order_release);
  const int senderCount = o.streams * o.sendersPerStream;
  // Sending ends at the duration, when every sender has reported done, or as soon as any client
  // fails, polling every 2 ms.
  const std::int64_t runEnd = runStart + static_cast<std::int64_t>(o.durationS * 1e9);
  while (nowNs() < runEnd && shared.sendersDone.load() < senderCount && shared.failed.load() == 0) sleepMs(2);
  shared.phase.store(kDrain, std::memory_order_release);
  const std::int64_t sendEnd = nowNs();

  // Every packet goes to every other participant of its stream.
  const std::uint64_t copies = static_cast<std::uint64_t>(o.sendersPerStream + o.receiversPerStream - 1);
  const std::int64_t drainDeadline = sendEnd + static_cast<std::int64_t>(o.drainS * 1e9);
  // The drain ends once delivered reaches sent × copies, at drainS after sending stopped, or after
  // kDrainQuietNs with no new delivery. With 2 senders and 3 receivers, copies is 4, so 1000
  // packets are complete at 4000 deliveries.
  std::uint64_t lastDelivered = shared.delivered.load();
  std::int64_t lastChange = nowNs();
  sleepMs(5);  // the workers publish their last counts on their next turn
  for (;;) {
    const std::uint64_t delivered = shared.delivered.load();
    const std::int64_t now = nowNs();
    if (delivered != lastDelivered) {
      lastDelivered = delivered;
      lastChange = now;
    }
    if (delivered >= shared.sent.load() * copies || now >= drainDeadline || now - lastChange > kDrainQuietNs) break;
    sleepMs(2);
  }
  // Throughput is timed to the last observed change in delivered, not to when waiting gave up, and
  // never to a point before sending ended.
  const std::int64_t deliveryEnd = std::max(lastChange, sendEnd);
  // All samples are read before stopAll, so shutting the threads and links down is not counted.
  const double cpuEnd = sampleCpu();
  const std::int64_t writesEnd = sampleWrites();
  const auto switchesEnd = o.serverPid > 0 ? processContextSwitches(o.serverPid) : std::nullopt;
  const std::int64_t sampleEnd = nowNs();
  const double ownCpu = ownCpuSeconds() - ownCpuStart;
  // VmHWM is the server's peak resident size over its whole life so far.
  const double peakKb = sampleKb("VmHWM");
  stopAll();

  LatencyHistogram latency;
  std::uint64_t sent = 0, delivered = 0, reordered = 0, corrupt = 0, dropped = 0, echoes = 0;
  std::uint64_t byDatagram = 0, byLink = 0, unreadable = 0;
  int failedLater = 0;
  // Totals are read from the Conns after the threads joined, when no worker writes them any more.
  for (const auto& w : workers) {
    latency.merge(w->histogram());
    for (const auto& c : w->conns()) {
      // nextSequence - 1 is taken as the number of packets each sender sent.
      if (c->senderSlot >= 0) sent += c->nextSequence - 1;
      delivered += c->delivered;
      reordered += c->reordered;
      corrupt += c->corrupt;
      dropped += c->sendDropped;
      echoes += c->ownEchoes;
      byDatagram += c->udp.datagrams;
      byLink += c->udp.viaLink;
      unreadable += c->udp.unreadable;
      // Counts clients that failed after set-up; a set-up failure has already returned above.
      if (c->state == Conn::State::failed) ++failedLater;
    }
  }
  // Every copy of every sent packet is expected. Extra deliveries never make loss negative: 1000
  // expected with 990 delivered gives 10 lost, or 1.0 %.
  const std::uint64_t expected = sent * copies;
  const double elapsed = seconds(deliveryEnd - runStart);
  // Datagrams that do not decrypt or parse are corrupt deliveries too.
  corrupt += unreadable;
  result["mode"] = o.rate > 0 ? "open" : "closed";
  result["streams"] = o.streams;
  result["senders"] = o.sendersPerStream;
  result["receivers"] = o.receiversPerStream;
  result["payload"] = o.payload;
  result["rate"] = o.rate;
  // A window applies only in closed mode, where rate is 0; open mode reports 0.
  result["window"] = o.rate > 0 ? 0 : o.window;
  result["sendS"] = seconds(sendEnd - runStart);
  result["sent"] = sent;
  result["expected"] = expected;
  result["delivered"] = delivered;
  result["lost"] = expected > delivered ? expected - delivered : 0;
  result["lossPct"] = expected > 0 ? 100.0 * static_cast<double>(expected > delivered ? expected - delivered : 0) /
                                         static_cast<double>(expected)
                                   : 0.0;
  result["senderDropped"] = dropped;
  result["reordered"] = reordered;
  result["corrupt"] = corrupt;
  result["ownEchoes"] = echoes;
  result["failedClients"] = failedLater;
  if (o.udp) {
    // Receivers' packets by path: all should come by datagram once the set-up is done.
    result["udp"] = true;
    result["udpDelivered"] = byDatagram;
    result["udpReceiversDeliveredByLink"] = byLink;
    result["udpUnreadable"] = unreadable;
  }
  if (failedLater > 0) {
    std::lock_guard lock(shared.errorMutex);
    result["firstFailure"] = shared.firstError;
  }
  // Deliveries per second from runStart to deliveryEnd.
  result["deliveredPerSec"] = elapsed > 0 ? static_cast<double>(delivered) / elapsed : 0.0;
  result["latencyUs"] = {{"p50", latency.quantile(0.5)},
                         {"p99", latency.quantile(0.99)},
                         {"p999", latency.quantile(0.999)},
                         {"max", latency.max()}};
  result["loadToolCpuS"] = ownCpu;
  if (cpuStart >= 0 && cpuEnd >= 0) {
    result["serverCpuS"] = cpuEnd - cpuStart;
    // Server CPU seconds per million deliveries: 2.5 s over 5,000,000 deliveries gives 0.5.
    result["serverCpuSPerMillion"] = delivered > 0 ? (cpuEnd - cpuStart) * 1e6 / static_cast<double>(delivered) : 0.0;
  }
  // Skipped when a sample is -1 or the count went backwards.
  if (writesStart >= 0 && writesEnd >= writesStart) {
    const auto writes = static_cast<std::uint64_t>(writesEnd - writesStart);
    result["serverWrites"] = writes;
    result["deliveriesPerWrite"] = writes > 0 ? static_cast<double>(delivered) / static_cast<double>(writes) : 0.0;
  }
  if (const double sampled = seconds(sampleEnd - runStart); switchesStart && switchesEnd && sampled > 0) {
    // Over the same span as the CPU time: from the run's start to the end of the drain.
    const auto voluntary = static_cast<double>(switchesEnd->voluntary - switchesStart->voluntary);
    const auto involuntary = static_cast<double>(switchesEnd->involuntary - switchesStart->involuntary);
    result["serverVoluntarySwitchesPerSec"] = voluntary / sampled;
    result["serverInvoluntarySwitchesPerSec"] = involuntary / sampled;
    // Both kinds are added: 300 voluntary plus 100 involuntary switches over 4000 deliveries give
    // 0.1.
    result["serverSwitchesPerDelivery"] = delivered > 0 ? (voluntary + involuntary) / static_cast<double>(delivered) : 0.0;
  }
  // Reported only when VmHWM could be read.
  if (peakKb >= 0) result["serverPeakKb"] = peakKb;
  return result;
}

}  // namespace LoadTool
