/*
 * Runs one host-name lookup on a detached thread and lets any thread poll it for the outcome.
 * start() builds the object, takes a second reference for the thread and launches run(), which
 * calls getaddrinfo, keeps only the wanted families in the caller's order, and publishes the list
 * through finish(). finish() stores the results and state under the mutex, and poll() reads them
 * under it.
 */
#include "shared/AsyncAddressResolver.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "shared/Platform.h"

namespace {

// Frees the whole getaddrinfo list when the unique_ptr leaves scope, on every path out of run().
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The number of bytes copied per address; 0 marks a family run() skips.
size_t addressLengthOf(int family) {
  switch (family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default: return 0;
  }
}

}  // namespace

AsyncAddressResolver::AsyncAddressResolver(std::string host, std::vector<int> families)
    : host_(std::move(host)), families_(std::move(families)) {}

RefPtr<AsyncAddressResolver> AsyncAddressResolver::start(const char* host,
                                                         const std::vector<int>& families) {
  RefPtr<AsyncAddressResolver> resolver = RefPtr<AsyncAddressResolver>::ref(
      new AsyncAddressResolver(host != nullptr ? host : "", families));
  // With no host, no thread starts; finish with no addresses sets rsFailed.
  if (host == nullptr) {
    resolver->finish({});
    return resolver;
  }
  // The thread's own reference, released at the end of run().
  resolver->addRef();
  // The lambda captures a raw pointer; the manual reference taken above keeps the object alive
  // until run() releases it.
  AsyncAddressResolver* self = resolver.get();
  try {
    std::thread([self] { self->run(); }).detach();
  } catch (const std::system_error&) {
    // If the thread cannot start, the resolver fails and the thread's reference is dropped,
    // leaving the caller's reference as the only one.
    self->finish({});
    self->release();
  }
  return resolver;
}

int32_t AsyncAddressResolver::poll(std::vector<sockaddr_storage>& out) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // out is left untouched while pending or failed.
  if (state_ == rsResolved) out = results_;
  return state_;
}

void AsyncAddressResolver::run() {
  Platform::setThreadName("addressResolver");

  std::vector<sockaddr_storage> found;
  addrinfo hints{};
  // AF_UNSPEC fetches every family so the loop below can filter and order them; SOCK_STREAM keeps
  // one entry per address rather than one per socket type.
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host_.c_str(), nullptr, &hints, &raw) == 0) {
    AddrInfoList list(raw);
    // With the family loop outside, {AF_INET6, AF_INET} lists every IPv6 address first; a family
    // named twice repeats its addresses.
    for (int family : families_) {
      const size_t length = addressLengthOf(family);
      if (length == 0) continue;
      for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != family || entry->ai_addr == nullptr || entry->ai_addrlen < length) {
          continue;
        }
        sockaddr_storage address;
        // Zeroing first leaves the bytes after the copied address as zeros.
        std::memset(&address, 0, sizeof(address));
        std::memcpy(&address, entry->ai_addr, length);
        found.push_back(address);
      }
    }
  }
  finish(std::move(found));
  // release comes after finish because it may delete this object when the caller has already
  // dropped its reference.
  release();
}

void AsyncAddressResolver::finish(std::vector<sockaddr_storage> found) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  results_ = std::move(found);
  // A lookup that succeeds but matches none of the families counts as rsFailed.
  state_ = results_.empty() ? rsFailed : rsResolved;
}
