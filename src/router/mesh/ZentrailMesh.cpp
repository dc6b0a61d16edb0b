// The facade's mesh entry points: the peering source (watcher, signal, loading and the
// hand-over to "ztMainQ"), the mesh task bodies, and what the mesh asks of the router
// (outbound link objects, stream subscriptions of peer links).

#include <openssl/ssl.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "net/Connection.h"
#include "router/Zentrail.h"
#include "router/mesh/PeerDialSchedule.h"
#include "shared/Crypto/CertificateFacts.h"
#include "shared/Crypto/CertificateVerifier.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/Random.h"
#include "shared/Crypto/TlsContext.h"
#include "shared/ILogger.h"
#include "shared/UtilsProcess.h"

namespace {
constexpr const char* kTag = "Zentrail";
}  // namespace

// ---- Start and stop -------------------------------------------------------------------

void Zentrail::settleMeshSettings() {
  // The mesh gets its own copy of these values, taken at this point. A later change to
  // configuration_ or to restrictedGroupIds_ reaches the mesh only when this runs again.
  MeshSettings& mesh = meshSettings_;
  mesh.ownId = configuration_.id;
  mesh.name = configuration_.name;
  mesh.domainName = configuration_.domainName;
  mesh.isMeshLeaf = configuration_.isMeshLeaf;
  mesh.extraDomains = configuration_.extraDomains;
  mesh.groupRestrictionType = static_cast<int32_t>(configuration_.groupRestrictions.type);
  mesh.groupRestrictionIds = restrictedGroupIds_;
  mesh.maxOutboundDeltaSecs = configuration_.maxOutboundPeerConnectionIntervalDeltaSecs;
  if (mesh.maxOutboundDeltaSecs == 0) {
    // A delta of 0 would make every redial wait divide by zero.
    mesh.maxOutboundDeltaSecs = PeerDialSchedule::kDefaultMaxDeltaSecs;
    ZT_LOG_W(kTag, "maxOutboundPeerConnectionIntervalDeltaSecs of 0 is not usable - defaulting to %u",
             mesh.maxOutboundDeltaSecs);
  }
  mesh.ownCertificate = configuration_.certificate;
  mesh.verifyPeers = configuration_.tls.verifyPeers;
  mesh.webSocketRequireTls = configuration_.websocket.requireTls;
  // The loader is emptied before the source is installed. The source lambda asks the loader for
  // its document on every call, so each hello carries whatever the loader holds when it is sent,
  // not a copy taken here.
  peeringLoader_.reset();
  mesh_.setPeeringSource([this] { return peeringLoader_.documentForHello(); });
}

void Zentrail::startPeeringWatcher() {
  const std::string& file = configuration_.peeringConfigurationFileName;
  const std::string& command = configuration_.peeringConfigurationFileCommand;
  // With neither a file nor a command, no watcher is created and peeringWatcher_ stays null.
  // onCheckConfigurationSignalled tests that before it rereads anything.
  if (file.empty() && command.empty()) return;
  peeringWatcher_ = std::make_unique<ContentWatcher>();
  const int secs = configuration_.peeringConfigurationFileCheckSecs;
  // A file name wins when both a file and a command are set. A file change is reread from disk by
  // path, while the command's output arrives as the notification's own bytes.
  if (!file.empty()) {
    peeringWatcher_->start(file.c_str(), secs, this,
                           [this](ContentWatcher* watcher, ContentWatcher::NotificationType_t, void*, const uint8_t*,
                                  size_t) { processPeeringFileChange(watcher->name().c_str()); });
  } else {
    // The command goes to the watcher with an "@" prefix, so "get-peers" becomes "@get-peers". Its
    // output is then handed to processPeeringContentChange as data and length.
    peeringWatcher_->start(("@" + command).c_str(), secs, this,
                           [this](ContentWatcher* watcher, ContentWatcher::NotificationType_t type, void* userData,
                                  const uint8_t* data, size_t length) {
                             processPeeringContentChange(watcher, type, userData, data, length);
                           });
  }
}

// ---- The peering source ------------------------------------------------------------------

void Zentrail::processPeeringFileChange(const char* path) {
  // Notifications that arrive once running_ is false are dropped.
  if (!running_.load()) return;
  ZT_LOG_D(kTag, "processPeeringFileChange '%s'", path);
  // errno is cleared first, so the logged err comes from this read. An empty file counts as
  // unreadable and is logged with whatever errno the read left.
  errno = 0;
  const std::string text = Utils::readFileToString(path);
  if (text.empty()) {
    ZT_LOG_F(kTag, "could not read peering configuration from '%s' err=%d", path, errno);
    return;
  }
  loadAndHandOverPeering(text);
}

void Zentrail::processPeeringContentChange(ContentWatcher* /*watcher*/, ContentWatcher::NotificationType_t /*type*/,
                                           void* /*userData*/, const uint8_t* data, size_t length) {
  // A notification is ignored when it has no data, has zero length, or its first byte is the
  // character '0'.
  if (!running_.load() || data == nullptr || length == 0 || data[0] == '0') return;
  ZT_LOG_D(kTag, "processPeeringContentChange");
  loadAndHandOverPeering(std::string(reinterpret_cast<const char*>(data), length));
}

void Zentrail::onCheckConfigurationSignalled(void* router) {
  auto* self = static_cast<Zentrail*>(router);
  ZT_LOG_D(kTag, "onCheckConfigurationSignalled");
  // A signal rereads the file by path only when a watcher was started.
  if (self->peeringWatcher_) self->processPeeringFileChange(self->configuration_.peeringConfigurationFileName.c_str());
}

bool Zentrail::loadPeeringConfiguration(const std::string& text, ConfigurationObjects::PeeringConfiguration& out) {
  return peeringLoader_.load(text, out);
}

void Zentrail::loadAndHandOverPeering(const std::string& text) {
  // The hand-over mutex serialises concurrent calls here. One list's TLS preparation and hand-over
  // therefore finish before the next list is loaded.
  std::lock_guard lock(peeringLoader_.handOverMutex());
  auto configuration = std::make_unique<ConfigurationObjects::PeeringConfiguration>();
  // A list that fails to load is dropped. configuration_.peeringConfiguration is left as it was.
  if (!loadPeeringConfiguration(text, *configuration)) return;
  // The TLS contexts the list needs are built here, off "ztMainQ", which then only
  // takes references to them.
  std::vector<ConfigurationObjects::ZentrailPeer> entries;
  for (const ConfigurationObjects::ZentrailPeer& peer : configuration->peers) {
    // Only id, host, protocol and certificate are copied. The mesh's default certificate is then
    // applied, so each context is prepared with the certificate as defaulted.
    ConfigurationObjects::ZentrailPeer entry;
    entry.id = peer.id;
    entry.host = peer.host;
    entry.protocol = peer.protocol;
    entry.certificate = peer.certificate;
    mesh_.applyDefaultCertificate(entry);
    entries.push_back(std::move(entry));
  }
  // Building happens on the calling thread. The queued task on "ztMainQ" then only uses what
  // outboundTls_ already holds.
  outboundTls_.prepare(entries);
  applyLoadedPeeringConfiguration(std::move(configuration));
}

void Zentrail::applyLoadedPeeringConfiguration(std::unique_ptr<ConfigurationObjects::PeeringConfiguration> loaded) {
  // The body counts the task, and it stores the list in configuration_ only when the mesh reports
  // that it was applied.
  auto body = [this](ConfigurationObjects::PeeringConfiguration& configuration) {
    countTaskKind(tkPeeringConfiguration);
    if (applyPeeringConfiguration(configuration)) configuration_.peeringConfiguration = configuration;
  };
  // When already on "ztMainQ", the body runs inline instead of queuing behind the current task.
  if (mainQ_.isWorkerThread()) {
    body(*loaded);
    return;
  }
  // The queued lambda captures a shared_ptr, which keeps the lambda copyable and keeps the list
  // alive until the task runs.
  std::shared_ptr<ConfigurationObjects::PeeringConfiguration> shared = std::move(loaded);
  // If the task cannot be queued, the failure is logged and the list is discarded.
  if (!mainQ_.submit("applyLoadedPeeringConfiguration", [body, shared] { body(*shared); }, 0, 0, catNone)) {
    ZT_LOG_E(kTag, "TaskExecutor enqueue failure for applyLoadedPeeringConfiguration()");
  }
}

bool Zentrail::applyPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration& configuration) {
  // The mesh applies the list first, so the trackers reflect it before the contexts are pruned.
  const bool applied = mesh_.applyPeeringConfiguration(configuration);
  // Contexts of entries no tracker names any more go with their last link.
  std::vector<const ConfigurationObjects::ZentrailPeer*> inUse;
  // The collected pointers refer to the trackers' own peer entries. Only trackers that currently
  // have an outbound link contribute one.
  for (const auto& [id, tracker] : peerTrackers_) {
    if (tracker->outboundLink) inUse.push_back(&tracker->peer);
  }
  outboundTls_.retainOnly(inUse);
  return applied;
}

void Zentrail::sendPeerHello(IConnection* link) {
  // A null link is ignored. The hello carries the loader's current document.
  if (link != nullptr) mesh_.sendPeerHello(*link, peeringLoader_.documentForHello());
}

// ---- Task bodies ----------------------------------------------------------------------------

void Zentrail::handlePeerHello(uint64_t connectionId, uint32_t transaction, const std::string& peerId,
                               const std::string& name, const std::string& domainName, uint64_t domainId,
                               bool isResponse) {
  countTaskKind(tkLinkAndStreamEvents);
  if (isResponse) {
    mesh_.peerHelloResponse(connectionId, peerId, name, domainName, domainId);
  } else {
    mesh_.peerHello(connectionId, transaction, peerId, name, domainName, domainId);
  }
}

void Zentrail::handlePeerLinkEvent(const char* taskName, uint64_t connectionId) {
  countTaskKind(tkLinkAndStreamEvents);
  // Routing is marked changed before dispatch, even for a task name that matches no entry.
  markRoutingChanged();
  // The table maps task names to PeerMesh members. A linear strcmp over the four entries picks the
  // one to call.
  struct Route {
    const char* name;
    void (PeerMesh::*body)(uint64_t);
  };
  static constexpr Route kRoutes[] = {
      {"onOutboundPeerConnectionEstablished", &PeerMesh::outboundEstablished},
      {"onOutboundPeerConnectionLost", &PeerMesh::outboundLost},
      {"onInboundPeerConnectionEstablished", &PeerMesh::inboundEstablished},
      {"onInboundPeerConnectionLost", &PeerMesh::inboundLost},
  };
  for (const Route& route : kRoutes) {
    if (std::strcmp(route.name, taskName) == 0) {
      (mesh_.*route.body)(connectionId);
      return;
    }
  }
  // An unmatched name has still been counted and marked changed; apart from that, it is only
  // logged.
  ZT_LOG_E(kTag, "%s: no such peer link event (connection %llu)", taskName,
           static_cast<unsigned long long>(connectionId));
}

// ---- IMeshHost -----------------------------------------------------------------------------

uint64_t Zentrail::meshRandom64() { return Crypto::random64(); }

OutboundTlsContexts::Built Zentrail::buildOutboundTlsContext(const ConfigurationObjects::ZentrailPeer& peer) {
  OutboundTlsContexts::Built built;
  // A QUIC peer gets a QUIC client context; the link dials it on its own UDP socket.
  built.context = peer.protocol == ConfigurationObjects::ppQuic ? QuicZt::createClientCtx()
                                                                 : Crypto::createSslCtx(clientMethod_);
  // Failures here throw runtime_error instead of returning an empty context.
  if (!built.context) throw std::runtime_error("createSslCtx() failed");
  // The verification hook and the cached CA certificates are installed only when verifyPeers is
  // set.
  if (configuration_.tls.verifyPeers) {
    tls_.installVerification(built.context.get());
    Crypto::appendCachedCaCertificates(SSL_CTX_get_cert_store(built.context.get()));
  }
  std::string error;
  if (!Crypto::loadTlsCtxCertificateFromBuffers(built.context.get(), peer.certificate.certificate,
                                                peer.certificate.key, error)) {
    throw std::runtime_error("loadTlsCtxCertificateFromBuffers() failed");
  }
  // The certificate is read back from the context, so the description and fingerprint match what
  // was actually loaded.
  X509* certificate = SSL_CTX_get0_certificate(built.context.get());
  built.description = Crypto::describeCertificate(certificate);
  ConfigurationObjects::CertificateDescriptor descriptor;
  // The fingerprint stays empty when the descriptor cannot be filled.
  if (Crypto::fillCertificateDescriptor(certificate, descriptor)) built.fingerprint = descriptor.fingerprint;
  return built;
}

RefPtr<IConnection> Zentrail::makeOutboundLink(const ConfigurationObjects::ZentrailPeer& peer) {
  const char* id = peer.id.c_str();
  const char* address = peer.host.address.c_str();
  const int port = peer.host.port;
  OutboundTlsContexts::Lease lease;
  try {
    lease = outboundTls_.acquire(peer);
    // An empty context with no exception is turned into the same error, so both cases are logged
    // below and rethrown.
    if (!lease.context) throw std::runtime_error("createSslCtx() failed");
  } catch (const std::runtime_error& e) {
    // Reported here, for the entry that needed the context, not where it was built.
    ZT_LOG_E(kTag, "%s for outbound connection to [%s @ '%s':%d]", e.what(), id, address, port);
    // The original exception is rethrown, so the caller still sees the failure.
    throw;
  }
  // The certificate is described in full once, when its context is first used.
  if (!lease.description.empty()) {
    ZT_LOG_I(kTag, "adding peer connection [%s @ '%s':%d] sni='%s' with certificate\n%s", id, address, port,
             peer.sni.c_str(), lease.description.c_str());
  } else {
    ZT_LOG_I(kTag, "adding peer connection [%s @ '%s':%d] sni='%s' with certificate [%s] (described before)", id,
             address, port, peer.sni.c_str(), lease.fingerprint.c_str());
  }
  // fetch_add returns the old value. Starting from a counter of 0, the first link gets id 1 and
  // the next gets 2.
  const uint64_t connectionId = nextConnectionId_.fetch_add(1) + 1;
  // Held as the interface from the start (see makeInboundLink).
  return RefPtr<IConnection>::ref(new Connection(std::move(lease.context), connectionId, this, nullptr));
}

// Both of these forward to subscriptions_ on the same link.
void Zentrail::unsubscribeAllPeerKeys(IConnection& link) { subscriptions_.unsubscribeAllPeerKeys(link); }

void Zentrail::registerStreamsWithPeer(IConnection& link) { subscriptions_.registerStreamsWithPeer(link); }
