#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/UtilsNet.h"

// The addresses of a few network interfaces, read from the system at most once per
// kRefreshMs, for judging whether datagram sources are on their links. Reading the list
// costs tens of microseconds (more on a host with many interfaces); a check against the
// kept list costs a comparison per address, so a sender that repeats itself is judged for
// little more than reading its datagram, and a flood of senders costs one read a second.
// An address the interface gains or loses counts from the next read.
//
// Not thread-safe: one owner, or callers under the owner's lock.
class NicAddressCache {
 public:
  static constexpr int64_t kRefreshMs = 1000;
  // The descriptors of the named interfaces as they are now; tests count the reads.
  using Reader = std::function<std::vector<Utils::NicDescriptor>(const std::vector<std::string>& names)>;

  // `reader` null: Utils::listNicAddresses.
  explicit NicAddressCache(Reader reader = nullptr);

  // The interfaces whose links count, by their system names (not aliases); what was read
  // before is forgotten. No interface: no source is on a link.
  void setInterfaces(std::vector<std::string> names);
  void setReader(Reader reader);

  // Whether `source` (AF_INET or AF_INET6) is on a link of one of the interfaces
  // (Utils::isAddressOnNicLink), by the list read at most kRefreshMs before `nowMs` (a
  // steady clock in milliseconds); an older list, or none yet, is read again first.
  bool isOnLink(const sockaddr* source, int64_t nowMs);

 private:
  Reader reader_;
  std::vector<std::string> names_;
  std::vector<Utils::NicDescriptor> nics_;
  bool read_ = false;
  int64_t readMs_ = 0;
};
