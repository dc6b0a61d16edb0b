#include "shared/NicAddressCache.h"

#include <utility>

NicAddressCache::NicAddressCache(Reader reader) { setReader(std::move(reader)); }

void NicAddressCache::setReader(Reader reader) {
  reader_ = reader ? std::move(reader) : Reader(Utils::listNicAddresses);
  read_ = false;
}

void NicAddressCache::setInterfaces(std::vector<std::string> names) {
  names_ = std::move(names);
  nics_.clear();
  read_ = false;
}

bool NicAddressCache::isOnLink(const sockaddr* source, int64_t nowMs) {
  if (source == nullptr || names_.empty()) return false;
  // A clock that went back (a test's) also reads again rather than keep a list for long.
  if (!read_ || nowMs - readMs_ >= kRefreshMs || nowMs < readMs_) {
    nics_ = reader_(names_);
    read_ = true;
    readMs_ = nowMs;
  }
  for (const std::string& name : names_) {
    if (Utils::isAddressOnNicLink(nics_, name.c_str(), source)) return true;
  }
  return false;
}
