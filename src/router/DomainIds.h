#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The router's numbering of domain names and the domains it lets link to it.
//
// Threads: getDomainId and isDomainAllowed are called from i/o threads (hello handlers)
// and from "ztMainQ"; reset runs at start. The name map and its counter are guarded by
// mapMutex_, the two sets by setMutex_; neither is held while taking the other.
class DomainIds {
 public:
  // Empties the map and restarts its numbering, numbers the own domain, and rebuilds the allowed set (own number
  // when non-zero, then each allowed domain) and the blocked set.
  void reset(const std::string& ownDomainName, const std::vector<std::string>& allowedDomains,
             const std::vector<std::string>& blockedDomains);
  // 0 for an empty name; else the upper-cased name's number, a new name taking the next.
  uint64_t getDomainId(const std::string& domainName);
  // Every domain while the router has none of its own; never an empty name; else a
  // domain in the allowed set and not in the blocked set.
  bool isDomainAllowed(const std::string& domainName);
  uint64_t ownDomainId() const;

 private:
  mutable std::mutex mapMutex_;
  std::map<std::string, uint64_t> ids_;  // guarded by mapMutex_
  uint64_t counter_ = 0;                 // guarded by mapMutex_
  uint64_t ownId_ = 0;                   // guarded by mapMutex_

  mutable std::mutex setMutex_;
  std::set<uint64_t> allowed_;  // guarded by setMutex_
  std::set<uint64_t> blocked_;  // guarded by setMutex_
};
