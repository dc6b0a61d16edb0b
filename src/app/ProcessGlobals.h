#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigurationObjects.h"
#include "shared/CertStore.h"

class ILogger;
class UrlRetriever;
class Zentrail;

// The few values the whole process shares, and the singletons the process entry
// creates first and tears down last. processLogger itself is declared in
// shared/ILogger.h (everything logs through it); its owner lives here.
//
// Threads: the process entry creates and destroys the singletons on the main thread
// while no other thread of ours runs. Between those points other threads may read
// every value here; only the members of GlobalVars that name their lock may change.

// The process singleton shared by the certificate-store resolvers and discovery.
class GlobalVars {
 public:
  // Creates the certificate store, empty and not loaded.
  GlobalVars();
  GlobalVars(const GlobalVars&) = delete;
  GlobalVars& operator=(const GlobalVars&) = delete;
  virtual ~GlobalVars();

  // The lock of the discovery state and of the two retriever lists below. Recursive:
  // discovery code that holds it calls helpers that take it again.
  std::recursive_mutex mutex;
  // Interrogation requests in flight. Guarded by mutex; the discovery code owns the
  // requests (GlobalVars never deletes them).
  std::set<UrlRetriever*> activeRetrievers;
  // Finished requests that the discovery tick deletes. Guarded by mutex; owned as above.
  std::vector<UrlRetriever*> finishedRetrievers;
  // Owned; created with this object and never replaced. The store locks itself.
  const std::unique_ptr<CertStore> certStore;
};

// Created by createProcessSingletons, destroyed by destroyProcessSingletons.
extern std::unique_ptr<GlobalVars> processGlobalVars;

// The one server configuration: defaults from static initialisation, filled by the
// loader on the main thread before the router is built (the router keeps a copy).
extern ConfigurationObjects::ZentrailServer processConfiguration;

// The running router; owned here so that deleting it also clears the pointer (a
// console command that reads it later finds null, never a deleted router).
extern std::unique_ptr<Zentrail> processRouter;

// 32 lower-case hexadecimal digits, new for every run.
extern std::string processInstanceId;

// Wall-clock milliseconds since 1970-01-01 UTC when the process started.
extern int64_t processStartTimeMs;

// 0 until a stop is requested (console "quit", a signal, the service manager), then
// 1. Lock-free, so a signal handler may set it.
extern std::atomic<int> stopRequested;

// Makes processLogger the given logger (owned from now on) and creates
// processGlobalVars. Called once, first thing.
void createProcessSingletons(std::unique_ptr<ILogger> logger);

// Deletes processGlobalVars (and its certificate store), then clears processLogger and
// deletes the logger, in that order. Each step is skipped when already done, so every
// exit path may call it.
void destroyProcessSingletons();

// Sets stopRequested. Async-signal-safe.
void requestStop();

// The "@certstore://" resolvers handed to the crypto toolkit: the certificate PEM and
// the private-key PEM stored under id in the certificate store of processGlobalVars.
// False, with pem emptied, when there is no such entry, no GlobalVars or no store.
bool resolveCertStoreCertificate(const std::string& id, std::string& pem);
bool resolveCertStorePrivateKey(const std::string& id, std::string& pem);
