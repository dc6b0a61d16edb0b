/*
 * Runs the router's lifecycle. The constructor records the instance as the process router and
 * wires the reflector factory and UDP sender into the routing pieces. start settles configuration
 * defaults, builds the TLS contexts and verification material, checks the restrictions, then
 * starts the executors, watchdog, i/o pools, TCP listener and optional services in a fixed order.
 * stop tears these down so that every event and link goes before the i/o pool bases it belongs to,
 * and the executors stop last. Work that changes routing state during start and stop is posted to
 * "ztMainQ" with submitAndWait rather than run on the calling thread.
 */
#include "router/Zentrail.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <regex.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/Crypto/CertificateFacts.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/Random.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"
#include "shared/UtilsProcess.h"

namespace {
constexpr const char* kTag = "Zentrail";

// Each constructor overwrites this record. The destructor clears it only while it still names that
// instance, so a later router's record survives the destruction of an earlier one.
std::atomic<Zentrail*> gProcessRouter{nullptr};

// Works byte by byte. The unsigned char cast keeps toupper defined for bytes above 127. Example:
// "zt-a1" gives "ZT-A1".
std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Checks only the first character, so "yes", "Y" and "yellow" all give true. Empty text gives
// false.
bool startsWithYes(const std::string& text) { return !text.empty() && (text[0] == 'Y' || text[0] == 'y'); }
}  // namespace

// Null before any router was constructed, or after the last recorded one was destroyed.
Zentrail* Zentrail::processRouter() { return gProcessRouter.load(); }

Zentrail::Zentrail(const ConfigurationObjects::ZentrailServer& configuration, std::shared_ptr<IRouterClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SteadyRouterClock>()),
      configuration_(configuration),
      primaryBufferPool_(std::make_unique<BufferPool>()),
      processStartMs_(Utils::systemNowMs()) {
  // Only the stored copy is changed, so getRouterId returns "ZT-1" for a configured "zt-1".
  configuration_.id = upperCased(configuration_.id);
  registration_.setReflectorFactory([this](const ReflectorRequest& request) { return makeReflector(request); });
  // Done in the body, where every member already exists; fanOut_ is declared before udp_.
  fanOut_.setUdpStreaming(&udp_);
  gProcessRouter.store(this);
}

Zentrail::~Zentrail() {
  // stop does nothing unless running_ is set. The SSL contexts are freed here whether or not stop
  // ran.
  stop();
  tls_.freeSslContexts();
  Zentrail* self = this;
  // If another router was constructed after this one, the exchange fails and that router's record
  // stays.
  gProcessRouter.compare_exchange_strong(self, nullptr);
}

namespace {

// The far-end identity patterns are POSIX extended expressions. Start refuses a
// pattern that does not compile, so at run time every pattern compiles.
constexpr int kPatternFlags = REG_EXTENDED | REG_NOSUB;

// Compiles the pattern only to learn whether it is valid, then frees it at once.
bool patternCompiles(const std::string& pattern) {
  regex_t compiled;
  if (regcomp(&compiled, pattern.c_str(), kPatternFlags) != 0) return false;
  regfree(&compiled);
  return true;
}

}  // namespace

// Compiles the pattern again on every call. REG_NOSUB yields only match or no match. A pattern
// that fails to compile counts as no match. Example: text "ZT-A" with pattern "^ZT" gives true.
bool Zentrail::regexContentSearch(const std::string& text, const std::string& pattern) {
  regex_t compiled;
  if (regcomp(&compiled, pattern.c_str(), kPatternFlags) != 0) return false;
  const bool found = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&compiled);
  return found;
}

PooledPacketPtr Zentrail::allocatePacket(int kind) {
  // Only blob packets come from a pool here; any other kind gets an empty pointer.
  if (kind != IPooledPacket::kKindBlob) return PooledPacketPtr();
  return PooledPacketPtr(blobPacketPool_.acquire());
}

// Reads the port from the bound socket rather than from the configuration, so a configured port 0
// reports the port the kernel chose. Returns 0 when there is no listener or getsockname fails.
int Zentrail::listenPort() const {
  if (!listener_) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(evconnlistener_get_fd(listener_.get()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  // The family decides which address layout holds the port; the port is in network order in both.
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// ---- start ---------------------------------------------------------------------------

void Zentrail::applyPoolLimits() {
  struct Default {
    uint32_t ConfigurationObjects::TuningSettings::*member;
    uint32_t value;
    const char* key;
  };
  // Each zero setting takes its default. For example, maxPooledBufferMb 0 becomes 64, which is 64
  // × 1048576 = 67108864 bytes below. Non-zero settings are kept.
  static constexpr Default kDefaults[] = {
      {&ConfigurationObjects::TuningSettings::maxPooledRtpMb, 64, "maxPooledRtpMb"},
      {&ConfigurationObjects::TuningSettings::maxPooledBlobMb, 64, "maxPooledBlobMb"},
      {&ConfigurationObjects::TuningSettings::maxPooledBufferMb, 64, "maxPooledBufferMb"},
      {&ConfigurationObjects::TuningSettings::maxActiveRtpObjects, 8192, "maxActiveRtpObjects"},
      {&ConfigurationObjects::TuningSettings::maxActiveBlobObjects, 8192, "maxActiveBlobObjects"},
      {&ConfigurationObjects::TuningSettings::maxActiveBufferObjects, 8192, "maxActiveBufferObjects"},
  };
  ConfigurationObjects::TuningSettings& tuning = configuration_.tuning;
  for (const Default& entry : kDefaults) {
    if (tuning.*entry.member == 0) {
      tuning.*entry.member = entry.value;
      ZT_LOG_D(kTag, "assigning default %u to %s", entry.value, entry.key);
    }
  }
  // These three counts are forced to 0 whatever the configuration says, so the buffer pool below
  // always receives 0 as its pooled-object limit.
  tuning.maxPooledRtpObjects = 0;
  tuning.maxPooledBlobObjects = 0;
  tuning.maxPooledBufferObjects = 0;
  // Widened to 64 bits before multiplying, so large values cannot overflow. For example, 4096 MB
  // gives 4294967296 bytes.
  primaryBufferPool_->setMaxPooledBytes(static_cast<uint64_t>(tuning.maxPooledBufferMb) * 1048576ULL);
  primaryBufferPool_->setMaxPooledObjects(tuning.maxPooledBufferObjects);
  primaryBufferPool_->setMaxActiveObjects(tuning.maxActiveBufferObjects);
}

bool Zentrail::selectServerMethod() {
  // Only the exact text "1.2" caps the version; any other value, empty included, takes the 1.3
  // branch.
  std::string version = Utils::getEnvString("OMBREL_TLS_VERSION", "1.3");
  // The library's TLS 1.2-only methods are gone; the version-flexible method capped
  // at 1.2 is the same offer.
  serverMethod_ = TLS_server_method();
  if (version == "1.2") {
    tls_.setMaxProtocolVersion(TLS1_2_VERSION);
    ZT_LOG_W(kTag, "using TLSv1.2");
  } else {
    tls_.setMaxProtocolVersion(0);
    ZT_LOG_I(kTag, "using TLSv1.3");
  }
  if (serverMethod_ == nullptr) {
    ZT_LOG_F(kTag, "TLS_server_method() failed");
    return false;
  }
  return true;
}

bool Zentrail::createServerContexts() {
  tls_.setVerification(configuration_.tls.verifyPeers, configuration_.tls.allowSelfSignedCertificates);
  // "*" is the default identity that defaultServerContext looks up. If it fails, start stops
  // before any additional identity is tried.
  if (!tls_.createSslCtxForName("*", serverMethod_, configuration_.certificate.certificate,
                                configuration_.certificate.key)) {
    ZT_LOG_F(kTag, "createSslCtxForName() for '*' failed");
    return false;
  }
  // The first additional identity that fails ends start; start then frees the contexts already
  // made.
  for (const ConfigurationObjects::NamedIdentity& identity : configuration_.additionalIdentities) {
    if (!tls_.createSslCtxForName(identity.name, serverMethod_, identity.certificate.certificate,
                                  identity.certificate.key)) {
      ZT_LOG_F(kTag, "createSslCtx() for '%s' failed", identity.name.c_str());
      return false;
    }
  }
  // The websocket certificate is only loaded to log its description; nothing in this block can
  // return false.
  if (configuration_.websocket.enabled) {
    std::string text = configuration_.websocket.certificate.certificate;
    Crypto::resolveCertificateReference(text);
    Crypto::X509Ptr certificate = Crypto::loadCertificateFromPem(text);
    ZT_LOG_I(kTag, "using websocket certificate:\n%s", Crypto::describeCertificate(certificate.get()).c_str());
  }
  return true;
}

void Zentrail::prepareVerificationMaterial() {
  if (configuration_.tls.verifyPeers) {
    // Runs only when peers are verified. The other branch clears the CA and CRL material instead.
    tls_.loadCaCertificatesAndCrl(configuration_.tls);
    // Built now, before any handshake can need it, so no handshake builds it lazily.
    tls_.prepareVerification();
  } else {
    ZT_LOG_W(kTag, "WARNING: Certificate verification has been disabled!");
    tls_.clearCaCertificatesAndCrl();
  }
}

// A report that is enabled but has no file name is switched off. A refresh interval below 1
// becomes 1, so intervalSecs 0 or -5 ends up as 1.
void Zentrail::settleReportSettings() {
  auto& status = configuration_.statusReport;
  if (status.enabled && status.fileName.empty()) {
    ZT_LOG_W(kTag, "status reporting disable due to no file name provided");
    status.enabled = false;
  }
  if (status.intervalSecs < 1) {
    status.intervalSecs = 1;
    ZT_LOG_W(kTag, "status reporting intervalSecs forced to %d seconds", status.intervalSecs);
  }
  auto& graph = configuration_.linkGraph;
  if (graph.enabled && graph.fileName.empty()) {
    ZT_LOG_W(kTag, "link graph reporting disable due to no file name provided");
    graph.enabled = false;
  }
  if (graph.minRefreshSecs < 1) {
    graph.minRefreshSecs = 1;
    ZT_LOG_W(kTag, "link graph reporting minRefreshSecs forced to %d seconds", graph.minRefreshSecs);
  }
  auto& routes = configuration_.routeMap;
  if (routes.enabled && routes.fileName.empty()) {
    ZT_LOG_W(kTag, "route map reporting disable due to no file name provided");
    routes.enabled = false;
  }
  if (routes.minRefreshSecs < 1) {
    routes.minRefreshSecs = 1;
    ZT_LOG_W(kTag, "route map reporting minRefreshSecs forced to %d seconds", routes.minRefreshSecs);
  }
}

void Zentrail::settleLimits() {
  auto& limits = configuration_.limits;
  // Zero means unset: the CPU threshold defaults to 75 and the backlog to 64. Any non-zero value
  // is kept as given.
  if (limits.denyNewConnectionCpuThreshold == 0) {
    limits.denyNewConnectionCpuThreshold = 75;
    ZT_LOG_W(kTag, "no denyNewConnectionCpuThreshold provided - defaulting to %u",
             limits.denyNewConnectionCpuThreshold);
  }
  if (limits.maxInboundBacklog == 0) {
    limits.maxInboundBacklog = 64;
    ZT_LOG_W(kTag, "no maxInboundBacklog provided - defaulting to %u", limits.maxInboundBacklog);
  }
}

bool Zentrail::checkRestrictions() {
  const auto& multicast = configuration_.multicastRestrictions;
  // Type values above 2 are refused. An empty multicast whitelist only warns, meaning every
  // multicast is refused, while an empty group whitelist below is fatal.
  if (multicast.type > 2) {
    ZT_LOG_F(kTag, "unsupported multicast restriction type %d - cannot continue operation",
             static_cast<int>(multicast.type));
    return false;
  }
  if (multicast.type == ConfigurationObjects::rtWhitelist && multicast.elements.empty()) {
    ZT_LOG_W(kTag, "multicastRestrictions is set to whitelist but none specified - no multicasts will be allowed");
  }
  if (multicast.type == ConfigurationObjects::rtNone && !multicast.elements.empty()) {
    ZT_LOG_F(kTag, "a multicast restriction list was provided but with no type - cannot continue operation");
    return false;
  }
  const auto& groups = configuration_.groupRestrictions;
  if (groups.type > 2) {
    ZT_LOG_F(kTag, "unsupported group restriction type %d - cannot continue operation",
             static_cast<int>(groups.type));
    return false;
  }
  if (groups.type == ConfigurationObjects::rtWhitelist && groups.elements.empty()) {
    ZT_LOG_F(kTag, "groupIdRestrictions is set to whitelist but none specified - cannot continue operation");
    return false;
  }
  if (groups.type == ConfigurationObjects::rtNone && !groups.elements.empty()) {
    ZT_LOG_F(kTag, "a group restriction list was provided but with no type - cannot continue operation");
    return false;
  }
  // A pattern that does not compile would match nothing: a deny entry with a typo
  // would let every far end through without a word.
  for (const auto& entry : configuration_.extendedGroupRestrictions) {
    for (const auto& restriction : entry.restrictions) {
      for (const std::string& pattern : restriction.elements) {
        if (!patternCompiles(pattern)) {
          ZT_LOG_F(kTag, "extendedGroupRestriction regex string is invalid [%s] - cannot continue operation",
                   pattern.c_str());
          return false;
        }
      }
    }
  }
  // Rebuilt on each start from the group list, upper-cased, so "grp-a" is stored as "GRP-A".
  restrictedGroupIds_.clear();
  for (const std::string& id : groups.elements) restrictedGroupIds_.insert(upperCased(id));
  return true;
}

void Zentrail::setUpMainQueue() {
  // Cleared on each start, so a restarted router counts its task kinds from zero.
  for (std::atomic<uint64_t>& count : taskKindCounts_) count.store(0, std::memory_order_relaxed);
  // Five categories, matching catStreamPackets through catRt (0 to 4); catNone (-1) lies outside
  // them.
  mainQ_.setCategoryCount(5);
  mainQ_.setFunctionCounting(startsWithYes(Utils::getEnvString("OMBREL_TRACK_TE_FUNCTION_COUNTS", "")));
  // The console is not cleared: the log shares the terminal and a daemon has no screen.
  const char* showStats = std::getenv("OMBREL_SHOW_STATS_IN_HOUSEKEEPING");
  // Unset, or any value not starting with Y or y, leaves the stats off.
  showStatsInHousekeeping_ = showStats != nullptr && startsWithYes(showStats);

  mainQ_.setName("ztMainQ");
  uint32_t bias = configuration_.normalTaskQueueBias;
  // Only a bias from 2 to 999 is applied; otherwise the queue keeps its own. Either way the
  // configuration is rewritten with the bias the queue actually uses, so configuration() shows the
  // effective value.
  if (bias >= 2 && bias <= 999) mainQ_.setNormalQueueBias(static_cast<int32_t>(bias));
  configuration_.normalTaskQueueBias = static_cast<uint32_t>(mainQ_.getNormalQueueBias());
  mainQ_.start(TaskExecutor::kModeTimeCritical);

  reportingQ_.setName("cmdAndReporting");
  reportingQ_.setAccepting(true);
  // Opened to tasks before it starts. stop closes it with setAccepting(false) before draining it.
  reportingQ_.start(0);
}

void Zentrail::startWatchdog() {
  const auto& watchdog = configuration_.watchdog;
  // A debugger overrides the configuration: the watchdog stays off even when enabled.
  if (Utils::isDebuggerPresent()) {
    ZT_LOG_W(kTag, "watchdog has been disabled due to this process being debugged");
  } else if (watchdog.enabled) {
    TaskExecutor::WatchdogSettings settings;
    settings.enabled = true;
    settings.intervalMs = watchdog.intervalMs;
    settings.hangDetectionMs = watchdog.hangDetectionMs;
    settings.abortOnHang = watchdog.abortOnHang;
    settings.slowExecutionThresholdMs = watchdog.slowExecutionThresholdMs;
    mainQ_.configureWatchdog(&settings);
  } else {
    ZT_LOG_W(kTag, "watchdog has been disabled in configuration");
  }
  // Applied in all three branches; a threshold of 0 or below becomes 0.
  mainQ_.setSlowExecutionThresholdMs(
      watchdog.slowExecutionThresholdMs > 0 ? static_cast<uint64_t>(watchdog.slowExecutionThresholdMs) : 0);
}

// Binds to the family's wildcard address unless interfaceName is set. In that case the interface's
// first address of that family must be found and parsed, or false is returned.
bool Zentrail::resolveListenAddress(sockaddr_storage& address, socklen_t& length) {
  std::memset(&address, 0, sizeof(address));
  const bool ipv6 = configuration_.ipFamily == ConfigurationObjects::ipfIpv6;
  const int family = ipv6 ? AF_INET6 : AF_INET;
  const uint16_t port = static_cast<uint16_t>(configuration_.listenPort);
  std::string ip;
  if (!configuration_.interfaceName.empty() &&
      !Utils::getFirstIpForNicByName(configuration_.interfaceName.c_str(), family, ip)) {
    ZT_LOG_W(kTag, "getFirstIpForNicByName('%s') failed, errno=%d", configuration_.interfaceName.c_str(), errno);
    return false;
  }
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_any;
    if (!ip.empty()) {
      // A scoped text such as "fe80::1%eth0" is cut at '%' to "fe80::1" for inet_pton. The scope
      // is then set from the interface index.
      std::string bare = ip.substr(0, ip.find('%'));
      if (inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr) != 1) {
        ZT_LOG_W(kTag, "getFirstIpForNicByName('%s') failed, errno=%d", configuration_.interfaceName.c_str(), EINVAL);
        return false;
      }
      in6->sin6_scope_id = if_nametoindex(configuration_.interfaceName.c_str());
    }
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    // With no interface named, ip stays empty and the wildcard address is kept.
    if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) != 1) {
      ZT_LOG_W(kTag, "getFirstIpForNicByName('%s') failed, errno=%d", configuration_.interfaceName.c_str(), EINVAL);
      return false;
    }
    length = sizeof(sockaddr_in);
  }
  return true;
}

bool Zentrail::openTcpListener(const sockaddr_storage& address, socklen_t length) {
  // The listener and the DNS resolver each take a base from ioPools_.pick(). This is why ioPools_
  // must be open before this call.
  event_base* listenerBase = ioPools_.pick();
  event_base* dnsPoolBase = ioPools_.pick();
  dnsBase_.reset(evdns_base_new(dnsPoolBase, EVDNS_BASE_INITIALIZE_NAMESERVERS));
  // Cleared so that a failure which leaves errno untouched is logged as "unknown error" rather
  // than a stale code.
  errno = 0;
  // The backlog comes from settleLimits (64 when unset). LEV_OPT_CLOSE_ON_FREE closes the socket
  // when listener_ is reset, and LEV_OPT_REUSEABLE lets the port be rebound soon after a previous
  // bind.
  listener_.reset(evconnlistener_new_bind(
      listenerBase, cb_acceptConnection, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_THREADSAFE,
      static_cast<int>(configuration_.limits.maxInboundBacklog), reinterpret_cast<const sockaddr*>(&address),
      static_cast<int>(length)));
  if (!listener_) {
    int error = errno;
    ZT_LOG_F(kTag, "evconnlistener_new_bind() for port %d failed err=%d (%s)", configuration_.listenPort, error,
             error != 0 ? strerror(error) : "unknown error");
    return false;
  }
  evconnlistener_set_error_cb(listener_.get(), &Zentrail::cb_acceptError);
  // Attached only after a successful bind; stop detaches it before resetting listener_.
  acceptPause_.attach(listener_.get());
  return true;
}

// A file and a command together are refused. A negative check interval becomes 60. Values from 1
// to 29 are kept but warned about, while 0 and values of 30 or more pass silently.
bool Zentrail::checkPeeringFileSettings() {
  const bool hasFile = !configuration_.peeringConfigurationFileName.empty();
  const bool hasCommand = !configuration_.peeringConfigurationFileCommand.empty();
  if (hasFile && hasCommand) {
    ZT_LOG_F(kTag, "cannot specify peeringConfigurationFileName AND peeringConfigurationFileCommand");
    return false;
  }
  if (hasFile || hasCommand) {
    int32_t& secs = configuration_.peeringConfigurationFileCheckSecs;
    if (secs < 0) {
      secs = 60;
      ZT_LOG_I(kTag, "setting peeringConfigurationFileCheckSecs to %d seconds", secs);
    } else if (secs >= 1 && secs <= 29) {
      ZT_LOG_W(kTag, "peeringConfigurationFileCheckSecs of %d seconds may cause excessive I/O", secs);
    }
    // The watcher starts only when a file or command is configured.
    startPeeringWatcher();
  }
  return true;
}

bool Zentrail::checkStaticReflectors() {
  // Without static reflectors, multicast forwarding is not required.
  if (configuration_.staticReflectors.empty()) return true;
  if (!configuration_.allowMulticastForwarding) {
    ZT_LOG_F(kTag, "static multicast reflectors have been defined but 'allowMulticastForwarding' is false");
    return false;
  }
  // The listener already admits clients whose registrations change the routing map on
  // "ztMainQ": the static streams join it there too, not from this thread.
  mainQ_.submitAndWait("wireStaticReflectors", [this] { wireStaticReflectors(); }, 0, 0, catStreams);
  return true;
}

void Zentrail::startHealthCheckResponder() {
  const auto& settings = configuration_.externalHealthCheckResponder;
  // Port 0 means no responder is wanted.
  if (settings.listenPort == 0) return;
  // A port outside the TCP range would be cut to another port by the bind.
  if (settings.listenPort < 0 || settings.listenPort > 65535) {
    ZT_LOG_E(kTag, "externalHealthCheckResponder listenPort %d is not a TCP port - not started", settings.listenPort);
    return;
  }
  // The responder receives *this so that each probe reaches onHealthCheck.
  healthCheck_ = std::make_unique<ExternalHealthCheckResponder>(settings.listenPort, settings.immediateClose, *this);
  // Its threads retry a busy port themselves; a responder that cannot start never stops
  // the router.
  if (!healthCheck_->start()) healthCheck_.reset();
}

void Zentrail::startConfigurationCheckSignal() {
  if (configuration_.configurationCheckSignalName.empty()) {
    ZT_LOG_W(kTag, "no configurationCheckSignalName provided - signalled change will not be supported");
    return;
  }
  // "${id}" becomes the upper-cased router id, then environment variables are expanded. For
  // example, "zt-${id}" with id "ZT1" gives "zt-ZT1".
  std::string name = Utils::replaceAll(configuration_.configurationCheckSignalName, "${id}", configuration_.id);
  name = Utils::expandEnvironmentVariables(name.c_str());
  ZT_LOG_I(kTag, "configuration check semaphore name is '%s'", name.c_str());
  // Failure is only logged; start still succeeds without signalled checks.
  if (!signalListener_.start(name.c_str(), &Zentrail::onCheckConfigurationSignalled, this)) {
    ZT_LOG_E(kTag, "failed to start the configuration signal listener with a name of '%s'", name.c_str());
  }
}

// stop does nothing until running_ is set, so before that point the TLS contexts are freed here
// when freeTls is true.
void Zentrail::failStart(bool freeTls) {
  stop();
  if (freeTls) tls_.freeSslContexts();
}

bool Zentrail::start() {
  // A second start on a running router returns true without redoing anything.
  if (running_.load()) return true;

  // Domain ids are rebuilt before any step or link can ask for them.
  domains_.reset(configuration_.domainName, configuration_.allowedDomains, configuration_.blockedDomains);

  const bool ipv6 = configuration_.ipFamily == ConfigurationObjects::ipfIpv6;
  ZT_LOG_I(kTag, "zentrail '%s' (%s) listening on %s TCP port %d with %d i/o pools", configuration_.id.c_str(),
           configuration_.domainName.c_str(), ipv6 ? "ipv6" : "ipv4", configuration_.listenPort,
           configuration_.ioPools);
  if (configuration_.quic.enabled && configuration_.quic.listenPort > 0) {
    ZT_LOG_I(kTag, "zentrail '%s' QUIC listen enabled on UDP port %d", configuration_.id.c_str(),
             configuration_.quic.listenPort);
  }

  applyPoolLimits();
  // UDP streaming: settings, cipher, per-run password and crypto (freed again by every
  // failure below: by stop once running, by hand before).
  if (!udp_.settle(configuration_)) return false;

  // running_ is still false here, so stop would do nothing. Each failure up to running_ frees by
  // hand exactly what was made so far.
  if (!selectServerMethod()) {
    udp_.freeCrypto();
    return false;
  }
  if (!createServerContexts()) {
    tls_.freeSslContexts();
    udp_.freeCrypto();
    return false;
  }
  // Runs whether or not verification is on: it either loads the CA material or clears it.
  prepareVerificationMaterial();
  clientMethod_ = TLS_client_method();
  if (clientMethod_ == nullptr) {
    ZT_LOG_F(kTag, "TLSv1_2_client_method() failed");
    failStart(true);
    return false;
  }

  // The token counter starts at a random 16-bit value on each start.
  routing_.seedTokenCounter(Crypto::random16());
  reports_.reset();
  statusReporter_.reset();
  settleReportSettings();
  settleLimits();
  // Checked after the defaults are settled and before any executor starts.
  if (!checkRestrictions()) {
    failStart(true);
    return false;
  }
  settleMeshSettings();

  // The executors start before running_ is set; every failure after running_ goes through stop,
  // which stops them again.
  setUpMainQueue();
  processMonitor_.start();
  startWatchdog();

  IoPools::enableThreadSupport();
  roundTripCommandsCancelled_.store(false);
  // Set before the listener opens, so stop, which checks running_, tears down everything started
  // from here on.
  running_.store(true);

  sockaddr_storage address{};
  socklen_t length = 0;
  // This failure comes before ioPools_.open. stop alone undoes the executors, monitor, TLS
  // contexts and UDP crypto started above.
  if (!resolveListenAddress(address, length)) {
    stop();
    return false;
  }
  ioPools_.open(configuration_.ioPools);
  if (!openTcpListener(address, length)) {
    failStart(true);
    return false;
  }
  // The UDP socket and the health-check responder open after the listener; neither can make start
  // fail.
  openUdpStreamingSocket();
  startHealthCheckResponder();
  // A QUIC listener that cannot be opened leaves the router without QUIC only.
  if (configuration_.quic.enabled && configuration_.quic.listenPort > 0) {
    quicListener_ = QuicListener::open(configuration_, tls_, ioPools_.pick(), *this);
  }
  startDiscovery();
  startMdns();

  // Checked only after the listener and services are up, so failStart must tear all of them down
  // again.
  if (configuration_.igmpSnooping.enabled) {
    ZT_LOG_F(kTag, "igmpSnooping has been enabled but is not available on this platform");
    failStart(true);
    return false;
  }
  // The configuration's own peering (empty at the first start), before the watcher
  // brings the file's.
  mainQ_.submitAndWait(
      "applyPeeringConfiguration", [this] { applyPeeringConfiguration(configuration_.peeringConfiguration); }, 0, 0,
      catNone);
  // Ticks every 1000 ms from here on; stop stops it before anything else.
  mainTimer_.start("mainTimer", &Zentrail::timerCallback, this, 1000);
  // Short-circuit evaluation: the static reflectors are not checked when the peering settings
  // fail.
  if (!checkPeeringFileSettings() || !checkStaticReflectors()) {
    failStart(true);
    return false;
  }
  // Neither the signal listener nor the export timer can make start fail.
  startConfigurationCheckSignal();
  startStreamStatsExportTimer();
  return true;
}

// ---- stop ----------------------------------------------------------------------------

void Zentrail::stop() {
  if (!running_.load()) return;
  ZT_LOG_D(kTag, "stopping...");
  // Cleared first, so the timer callback, which posts only while running, stops adding work during
  // the teardown.
  running_.store(false);
  mainTimer_.stop();
  // Its thread would otherwise outlive the router.
  signalListener_.stop();
  stopLocalNetworkServices();
  // A running peering command is cancelled, so the stop never waits it out.
  if (peeringWatcher_) peeringWatcher_->stop();
  peeringWatcher_.reset();
  roundTripCommandsCancelled_.store(true);
  if (healthCheck_) {
    healthCheck_->stop();
    healthCheck_.reset();
  }
  // Outbound peer links stop while their i/o pools still run their teardown.
  if (mainQ_.isRunning()) {
    // The mesh stops its outbound links on "ztMainQ", where mesh state changes.
    mainQ_.submitAndWait("stopOutboundPeerLinks", [this] { mesh_.stopOutboundLinks(); }, 0, 0, catConnections);
  }

  // Every event goes before the bases of the i/o pools that own them.
  acceptPause_.detach();
  // Freed after its pause is detached, so acceptPause_ never refers to a freed listener.
  listener_.reset();
  // No more QUIC accepts or pumps; the links free their connections as they stop.
  if (quicListener_) quicListener_->close();

  if (mainQ_.isRunning()) {
    // One task, not two: queued registrations of links still in the map would otherwise
    // run between them and make routing entries and reflector sockets after the map was
    // emptied, outliving the i/o pools their events belong to. Once it has run no link
    // is left to register for, and no new one is admitted (processIncomingConnection).
    mainQ_.submitAndWait(
        "cleanupStreamsAndConnections",
        [this] {
          // Streams go before connections, inside the one task.
          cleanupStreams();
          cleanupConnections();
        },
        0, 0, catConnections);
  }
  processMonitor_.stop();
  mainQ_.stopWatchdog();
  // Freed, not forgotten, and before the pool that runs its events goes.
  dnsBase_.reset();
  udp_.removeReadEvent();
  stopStreamStatsExportTimer();

  // Every i/o base goes here; everything with an event on them was freed above.
  ioPools_.close();
  // Dropped only after its pools closed; its links may still hold their own references to it.
  quicListener_.reset();
  tls_.freeSslContexts();

  reportingQ_.setAccepting(false);
  // Waits at most 600 × 100 ms = 60 seconds for queued reports to finish, then stops the queue
  // anyway.
  for (int i = 0; i < 600 && !reportingQ_.isIdle(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  reportingQ_.stop();
  // Stops after reportingQ_, so reporting tasks no longer run when the main queue ends.
  mainQ_.stop();
  // After the i/o pools ended: the trackers' references go last.
  mesh_.deletePeerTrackers();
  outboundTls_.clear();
  tls_.clearCaCertificatesAndCrl();
  // Pooled blob packets are released once no queue or i/o thread can ask for one.
  blobPacketPool_.purge();
  // "ztMainQ" no longer sends on it.
  udp_.closeSocket();
  // Freed last, after the socket that used it has closed.
  udp_.freeCrypto();
  ZT_LOG_D(kTag, "stopped");
}
