#pragma once

#include <string>

// What the discovery manager reports to the router: assets and groups seen, seen
// again and lost, and the answers of interrogated services. Texts are compact JSON.
//
// Threads: called on "ztMainQ" (datagram tasks), the housekeeping path (tick), the
// stop path, and on interrogation worker threads, while the discovery manager holds
// its mutex: an implementation copies what it needs and posts its own work, never
// calls back into the manager.
class IDiscoveryListener {
 public:
  virtual ~IDiscoveryListener() = default;

  virtual void onAssetDiscovered(const std::string& assetId, const std::string& assetJson) = 0;
  virtual void onAssetRediscovered(const std::string& assetId, const std::string& assetJson) = 0;
  // Expired, removed with its hosting service, or dropped at stop.
  virtual void onAssetUndiscovered(const std::string& assetId, const std::string& assetJson) = 0;
  virtual void onGroupDiscovered(const std::string& groupId, const std::string& groupJson) = 0;
  virtual void onGroupRediscovered(const std::string& groupId, const std::string& groupJson) = 0;
  // Expired or dropped at stop.
  virtual void onGroupUndiscovered(const std::string& groupId, const std::string& groupJson) = 0;
  // The body of a successful interrogation of a Kavrel service.
  virtual void onForwardKavrelQueryToActiveDiscoveryManager(const std::string& responseBody) = 0;
  // Part of the interface; this discovery manager never calls it.
  virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const std::string& twwConfiguration,
                                                                 const std::string& voiceGatewayConfiguration) = 0;
};
