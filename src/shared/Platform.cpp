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
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <signal.h>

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

}  // namespace

namespace Platform {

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

}  // namespace Platform
