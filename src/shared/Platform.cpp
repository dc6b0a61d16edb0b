#include "shared/Platform.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <signal.h>

#include <event2/thread.h>

#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

namespace {

// Thread names are keyed by the kernel's thread id. Entries are replaced, never
// removed: a reused id shows the name its new thread registers.
struct ThreadNameRegistry {
  std::mutex mutex;
  std::map<uint32_t, std::string> names;  // guarded by mutex
};

ThreadNameRegistry& registry() {
  // Never destroyed: threads may still log while static destructors run.
  static ThreadNameRegistry* instance = new ThreadNameRegistry();
  return *instance;
}

// Process-wide state of initialize/shutdown. initialize and shutdown run on the main
// thread while no other thread exists; debugOnAbort is read from any thread later.
std::atomic<bool> debugOnAbort{false};
std::mutex initMutex;
int useCount = 0;  // guarded by initMutex

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Adds every PEM certificate of one file; -1 when the file cannot be opened.
int importPemFile(X509_STORE* store, const std::string& path) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return -1;
  }
  int count = 0;
  for (;;) {
    std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // A refusal (typically a duplicate) still counts as imported.
    X509_STORE_add_cert(store, cert.get());
    ++count;
  }
  // The read loop always ends with a "no start line" error; so do refused duplicates.
  ERR_clear_error();
  return count;
}

// Adds the certificates of every regular file in a folder, in name order so the
// result does not depend on the directory's order; -1 when it cannot be opened.
int importPemFolder(X509_STORE* store, const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  std::vector<std::string> files;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string file = path + "/" + entry->d_name;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(std::move(file));
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());
  int count = 0;
  for (const std::string& file : files) count += std::max(0, importPemFile(store, file));
  return count;
}

}  // namespace

namespace Platform {

bool initialize() {
  std::srand(static_cast<unsigned>(::time(nullptr)));
  debugOnAbort.store(Utils::getEnvBool("OMBREL_PLATFORM_DEBUG_ON_ABORT", false));
  std::lock_guard<std::mutex> lock(initMutex);
  if (useCount == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    // Must precede the first event base; libevent refuses to change it afterwards.
    if (::evthread_use_pthreads() != 0) return false;
  }
  ++useCount;
  return true;
}

void shutdown() {
  std::lock_guard<std::mutex> lock(initMutex);
  if (useCount > 0) --useCount;
}

bool isInitialized() {
  std::lock_guard<std::mutex> lock(initMutex);
  return useCount > 0;
}

bool isDebugOnAbort() { return debugOnAbort.load(); }

void abortProcess() {
  if (debugOnAbort.load()) {
    // An untraced SIGTRAP would end the process: break only under a debugger.
    if (Utils::isDebuggerPresent()) ::raise(SIGTRAP);
    return;
  }
  std::abort();
}

uint32_t currentThreadId() { return static_cast<uint32_t>(::gettid()); }

void setThreadName(const char* name) {
  std::string text = name != nullptr ? name : "";
  // The kernel keeps 15 characters and a NUL; a longer name would be refused whole.
  std::string kernelName = text.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), kernelName.c_str());
  ThreadNameRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.names[currentThreadId()] = std::move(text);
}

void getThreadName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  std::memset(buffer, 0, size);
  ThreadNameRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.names.find(currentThreadId());
  if (it == r.names.end()) return;
  std::memcpy(buffer, it->second.data(), std::min(it->second.size(), size - 1));
}

std::string getThreadName() {
  ThreadNameRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.names.find(currentThreadId());
  return it == r.names.end() ? std::string() : it->second;
}

int importSystemCaCertificates(X509_STORE* store, const std::vector<std::string>& names) {
  if (store == nullptr) return 0;
  int count = 0;
  for (const std::string& name : names) {
    if (name == "ROOT") {
      count += std::max(0, importPemFile(store, kSystemCaBundlePath));
      continue;
    }
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) continue;
    int added = S_ISDIR(st.st_mode) ? importPemFolder(store, name) : importPemFile(store, name);
    count += std::max(0, added);
  }
  return count;
}

void appendDefaultCertificateStores(std::vector<std::string>& names) { names.emplace_back("ROOT"); }

}  // namespace Platform
