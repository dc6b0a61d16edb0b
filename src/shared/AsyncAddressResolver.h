#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "shared/ReferenceCountedObject.h"

// One host-name lookup (getaddrinfo) on a detached thread of its own, which the caller
// polls and may abandon at any time.
//
// The object is reference-counted: start() hands the caller one reference
// (inside the RefPtr it returns) and keeps one for the lookup thread, so whichever side
// finishes last frees it. A caller that gives up simply drops its RefPtr; the lookup
// runs on and the object is deleted when the thread ends.
//
// Any thread may poll; results_ and state_ are touched only under mutex_.
class AsyncAddressResolver : public ReferenceCountedObject {
 public:
  enum State : int32_t { rsPending = 0, rsResolved = 1, rsFailed = 2 };

  // Starts resolving host. families are the wanted address families (AF_INET,
  // AF_INET6) in order of preference: they filter and order the results, so with
  // {AF_INET, AF_INET6} every IPv4 address comes before every IPv6 one; an empty list
  // always fails. A null host, or a thread that cannot be launched, gives a resolver
  // that has already failed. Never returns null.
  static RefPtr<AsyncAddressResolver> start(const char* host, const std::vector<int>& families);

  AsyncAddressResolver(const AsyncAddressResolver&) = delete;
  AsyncAddressResolver& operator=(const AsyncAddressResolver&) = delete;

  // The state; when it is rsResolved, out := a copy of the addresses found (each a
  // zeroed sockaddr_storage holding one AF_INET or AF_INET6 address, port 0).
  int32_t poll(std::vector<sockaddr_storage>& out) const;

  const std::string& host() const { return host_; }

 private:
  AsyncAddressResolver(std::string host, std::vector<int> families);
  ~AsyncAddressResolver() override = default;

  // The lookup thread's body; releases the thread's reference at its end.
  void run();
  void finish(std::vector<sockaddr_storage> found);

  // Constant after construction.
  const std::string host_;
  const std::vector<int> families_;

  mutable std::recursive_mutex mutex_;
  std::vector<sockaddr_storage> results_;  // guarded by mutex_
  int32_t state_ = rsPending;              // guarded by mutex_
};
