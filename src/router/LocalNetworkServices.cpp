// The router's discovery manager and mDNS responder: made and started by start,
// ticked once a second by housekeeping, stopped by stop. The managers live in
// src/discovery; this file only wires them to the router.

#include "BuildInfo.h"
#include "config/CertificateDescriptor.h"
#include "router/Zentrail.h"
#include "shared/Crypto/CertificateFacts.h"
#include "shared/ILogger.h"
#include "shared/UtilsNet.h"

namespace {
constexpr const char* kTag = "Zentrail";
}  // namespace

void Zentrail::startDiscovery() {
  auto discovery = makeRef<DiscoveryManager>();
  discovery->setTaskExecutor(&mainQ_);
  discovery->setPacketAllocator(this);
  discovery->setListener(this);
  discovery->setInterrogator(interrogator_ != nullptr ? interrogator_ : &ownInterrogator_);
  discovery->setTool(std::string("Zentrail ") + ZT_VERSION_TEXT);
  {
    std::lock_guard<std::mutex> lock(localServicesMutex_);
    discovery_ = discovery;
  }

  auto& section = configuration_.discovery;
  if (!(section.ssdp.enabled || section.sap.enabled || section.cistech.enabled || section.trellisware.enabled)) {
    ZT_LOG_I(kTag, "discovery has been disabled");
    return;
  }
  // A pool is handed out only to a manager that opens endpoints on it, so an idle one
  // does not count against the pools' balance.
  discovery->setEventBase(ioPools_.pick());
  for (std::string* name : {&section.ssdp.interfaceName, &section.sap.interfaceName, &section.cistech.interfaceName}) {
    if (name->empty()) *name = configuration_.multicastInterfaceName;
  }
  // A method that cannot run is logged by the manager; the router routes without it.
  if (discovery->configure(&section)) discovery->start();
}

void Zentrail::startMdns() {
  auto& advertising = configuration_.advertising;
  if (!advertising.enabled) return;
  auto mdns = makeRef<MdnsManager>();
  mdns->setEventBase(ioPools_.pick());
  mdns->setPacketAllocator(this);
  mdns->setHostName(advertising.hostName.empty() ? Utils::getHostName() : advertising.hostName);
  mdns->setServiceName(advertising.serviceName);
  mdns->setInterfaceName(advertising.interfaceName);
  // The port the listener is bound to, so "listenPort" 0 (any free port) announces
  // the one the system chose.
  if (advertising.port < 1) advertising.port = listenPort() > 0 ? listenPort() : configuration_.listenPort;
  mdns->setPort(static_cast<uint16_t>(advertising.port));
  mdns->setTtl(advertising.ttl > 0 ? static_cast<uint32_t>(advertising.ttl) : 0);
  mdns->addTxtItem("ver", ZT_VERSION_TEXT);
  for (const Crypto::X509Ptr& certificate : tls_.caCertificates()) {
    ConfigurationObjects::CertificateDescriptor descriptor;
    if (Crypto::fillCertificateDescriptor(certificate.get(), descriptor) && !descriptor.fingerprint.empty()) {
      mdns->addTxtItem("cfsha1", descriptor.fingerprint);
    }
  }
  if (!configuration_.domainName.empty()) mdns->addTxtItem("domain", configuration_.domainName);
  for (const std::string& domain : configuration_.extraDomains) {
    if (!domain.empty()) mdns->addTxtItem("domain", domain);
  }
  if (!mdns->start()) {
    ZT_LOG_E(kTag, "mdns advertising could not be started - the router runs without it");
    return;
  }
  std::lock_guard<std::mutex> lock(localServicesMutex_);
  mdns_ = mdns;
}

void Zentrail::tickLocalNetworkServices() {
  RefPtr<DiscoveryManager> discovery;
  RefPtr<MdnsManager> mdns;
  {
    std::lock_guard<std::mutex> lock(localServicesMutex_);
    discovery = discovery_;
    mdns = mdns_;
  }
  if (discovery) discovery->tick();
  if (mdns) mdns->announce();
}

void Zentrail::stopLocalNetworkServices() {
  RefPtr<DiscoveryManager> discovery;
  RefPtr<MdnsManager> mdns;
  {
    std::lock_guard<std::mutex> lock(localServicesMutex_);
    discovery.swap(discovery_);
    mdns.swap(mdns_);
  }
  if (discovery) discovery->stop();
  if (mdns) mdns->stop();
}

RefPtr<DiscoveryManager> Zentrail::discoveryManager() {
  std::lock_guard<std::mutex> lock(localServicesMutex_);
  return discovery_;
}

RefPtr<MdnsManager> Zentrail::mdnsManager() {
  std::lock_guard<std::mutex> lock(localServicesMutex_);
  return mdns_;
}
