/*
 * Numbers domain names without regard to case and decides which domains may link to the router.
 * reset empties the name map under mapMutex_, then numbers the own, allowed and blocked names
 * through getDomainId, and finally swaps the new sets in under setMutex_. getDomainId takes
 * mapMutex_ itself, so reset releases that lock before numbering. isDomainAllowed reads the
 * numbers under mapMutex_ and the sets under setMutex_, one lock at a time.
 */
#include "router/DomainIds.h"

#include <algorithm>
#include <cctype>

void DomainIds::reset(const std::string& ownDomainName, const std::vector<std::string>& allowedDomains,
                      const std::vector<std::string>& blockedDomains) {
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    ids_.clear();
    // Numbers start again with the map: a restart numbers the same names the same way.
    counter_ = 0;
    ownId_ = 0;
  }
  uint64_t own = getDomainId(ownDomainName);
  std::set<uint64_t> allowed;
  std::set<uint64_t> blocked;
  // An empty own name numbers 0, which stays out of the allowed set.
  if (own != 0) allowed.insert(own);
  for (const std::string& name : allowedDomains) allowed.insert(getDomainId(name));
  for (const std::string& name : blockedDomains) blocked.insert(getDomainId(name));
  // An empty name in either list numbers 0; erasing it keeps 0 out of both sets.
  allowed.erase(0);
  blocked.erase(0);
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    // The own number is published only after the sets are built; until then isDomainAllowed admits
    // every domain.
    ownId_ = own;
  }
  std::lock_guard<std::mutex> lock(setMutex_);
  allowed_ = std::move(allowed);
  blocked_ = std::move(blocked);
}

uint64_t DomainIds::getDomainId(const std::string& domainName) {
  if (domainName.empty()) return 0;
  std::string key = domainName;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::lock_guard<std::mutex> lock(mapMutex_);
  auto [it, inserted] = ids_.try_emplace(key, 0);
  // For example, "alpha" and "ALPHA" share one key: the first new key after a reset takes 1, the
  // next 2.
  if (inserted) it->second = ++counter_;
  return it->second;
}

bool DomainIds::isDomainAllowed(const std::string& domainName) {
  if (ownDomainId() == 0) return true;
  if (domainName.empty()) return false;
  uint64_t id = getDomainId(domainName);
  std::lock_guard<std::mutex> lock(setMutex_);
  // A domain in both lists is refused.
  if (blocked_.count(id) != 0) return false;
  return allowed_.count(id) != 0;
}

uint64_t DomainIds::ownDomainId() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return ownId_;
}
