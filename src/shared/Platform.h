#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;

// The few process-wide services that depend on the operating system.
//
// initialize runs on the main thread first thing, before other threads or any event
// base exist, and shutdown last, after the other threads have ended. The thread-name
// registry and abortProcess may be used from any thread.
namespace Platform {

// Seeds rand(), reads OMBREL_PLATFORM_DEBUG_ON_ABORT, and on the first of nested calls
// ignores SIGPIPE for the process (a peer closing a socket must not end the daemon)
// and turns on libevent's pthreads locking. False when that set-up fails. Each
// successful call must be matched by one shutdown.
bool initialize();

// Undoes one initialize; the count of initialisations never goes below 0.
void shutdown();

// True between the first initialize and the shutdown that matches it.
bool isInitialized();

// The fatal stop for states treated as corruption. With debug-on-abort it stops in a
// debugger when one is attached and then returns, so the caller carries on;
// otherwise the process ends with abort().
void abortProcess();

// The value initialize read from OMBREL_PLATFORM_DEBUG_ON_ABORT.
bool isDebugOnAbort();

// The kernel's id of the calling thread (gettid), as printed in log lines.
uint32_t currentThreadId();

// Registers the calling thread's name (null registers an empty name), replacing an
// earlier one, and also gives the kernel the first 15 characters. Every thread body
// calls it first.
void setThreadName(const char* name);

// Fills the buffer with zero bytes, then copies the calling thread's registered name
// into it (at most size - 1 characters); an unnamed thread leaves it empty.
void getThreadName(char* buffer, size_t size);
std::string getThreadName();

// The system bundle that the store name "ROOT" stands for.
inline constexpr const char* kSystemCaBundlePath = "/etc/ssl/certs/ca-certificates.crt";

// Adds the certificates of the named stores to the TLS store and answers how many
// were parsed (a certificate the store refuses as a duplicate still counts). "ROOT"
// is the system's trusted roots; any other name is read as a PEM file or as a folder
// of PEM files. A name that cannot be opened is skipped. 0 for a null store.
int importSystemCaCertificates(X509_STORE* store, const std::vector<std::string>& names);

// Appends "ROOT", the name of the system's trusted root store.
void appendDefaultCertificateStores(std::vector<std::string>& names);

}  // namespace Platform
