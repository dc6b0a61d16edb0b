/*
 * Defines the process-wide values the header declares, plus the calls that bring up and take down
 * the singletons. createProcessSingletons keeps the logger in a file-local owner, publishes its
 * raw pointer through processLogger, then builds GlobalVars; destroyProcessSingletons undoes these
 * steps in reverse. The certstore resolvers look up processGlobalVars afresh on every call.
 */
#include "app/ProcessGlobals.h"

#include "router/Zentrail.h"
#include "shared/ILogger.h"

// Compilation fails on any target where atomic<int> would need a lock, because requestStop stores
// into it from a signal handler.
static_assert(std::atomic<int>::is_always_lock_free, "stopRequested is set from a signal handler");

namespace {
// The owner of the object processLogger points at.
std::unique_ptr<ILogger> ownedProcessLogger;
}  // namespace

std::unique_ptr<GlobalVars> processGlobalVars;
ConfigurationObjects::ZentrailServer processConfiguration;
std::unique_ptr<Zentrail> processRouter;
std::string processInstanceId;
int64_t processStartTimeMs = 0;
std::atomic<int> stopRequested{0};

GlobalVars::GlobalVars() : certStore(std::make_unique<CertStore>()) {}

GlobalVars::~GlobalVars() = default;

void createProcessSingletons(std::unique_ptr<ILogger> logger) {
  ownedProcessLogger = std::move(logger);
  processLogger = ownedProcessLogger.get();
  processGlobalVars = std::make_unique<GlobalVars>();
}

void destroyProcessSingletons() {
  processGlobalVars.reset();
  // Cleared before the logger goes, so nothing formats into a logger being destroyed.
  processLogger = nullptr;
  ownedProcessLogger.reset();
}

void requestStop() { stopRequested.store(1); }

bool resolveCertStoreCertificate(const std::string& id, std::string& pem) {
  // Cleared first, so every false answer leaves pem empty, including the one for a missing
  // GlobalVars.
  pem.clear();
  GlobalVars* globals = processGlobalVars.get();
  return globals != nullptr && globals->certStore != nullptr && globals->certStore->getCertificatePem(id, pem);
}

bool resolveCertStorePrivateKey(const std::string& id, std::string& pem) {
  pem.clear();
  GlobalVars* globals = processGlobalVars.get();
  return globals != nullptr && globals->certStore != nullptr && globals->certStore->getPrivateKeyPem(id, pem);
}
