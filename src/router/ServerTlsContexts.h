#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/TlsAndAddresses.h"
#include "shared/Crypto/CertificateTypes.h"
#include "shared/Crypto/CertificateVerifier.h"
#include "shared/Crypto/CryptoInit.h"

// The router's TLS server identities and the check of far-end certificates.
//
// One server context per identity: "*" for the main certificate and one per additional
// identity, chosen per handshake by the server name the far end asks for (an unknown
// name gets "*"). When peer verification is on, every context requires a far-end
// certificate and runs cb_certificateVerifierHelper, which finds this object through the
// context's ex-data, so several routers (tests) can live in one process.
//
// Trust: only the configured CA certificates (and the cached system roots) are anchors.
// The certificates a far end sends with its own are candidate intermediates that can
// link its certificate to an anchor, never anchors themselves. The verification store is
// built once by prepareVerification at start and only read by handshakes afterwards.
//
// Threads: every setter (create, load, prepare, free) runs on the router's start/stop
// thread while no handshake runs; the callbacks and lookupSslCtx run on i/o threads
// concurrently and only read.
class ServerTlsContexts {
 public:
  ServerTlsContexts() = default;
  ServerTlsContexts(const ServerTlsContexts&) = delete;
  ServerTlsContexts& operator=(const ServerTlsContexts&) = delete;
  ~ServerTlsContexts() { freeSslContexts(); clearCaCertificatesAndCrl(); }

  // The "tls" switches in force for the contexts made from now on and for the checks.
  void setVerification(bool verifyPeers, bool allowSelfSignedCertificates);
  bool verifyPeers() const { return verifyPeers_; }
  // Highest protocol version of the contexts made from now on; 0 is the library's.
  void setMaxProtocolVersion(int version) { maxProtocolVersion_ = version; }
  int maxProtocolVersion() const { return maxProtocolVersion_; }

  // Makes the context of one identity and keeps it under the upper-cased name (replacing
  // one of the same name). False (logged at fatal level) when the context or the identity
  // cannot be made.
  bool createSslCtxForName(const std::string& name, const SSL_METHOD* method, const std::string& certificate,
                           const std::string& key);

  // The context of the upper-cased name, else "*", else null. Null name means "*".
  SSL_CTX* lookupSslCtx(const char* name) const;

  // Loads the CA certificates and CRL serials of `tls`; each CRL entry is written back in
  // its normalised form (AA:BB:CC). Unusable entries are logged and skipped.
  void loadCaCertificatesAndCrl(ConfigurationObjects::Tls& tls);
  void clearCaCertificatesAndCrl();
  // Builds the verification store from the loaded CA certificates. False (logged) when
  // it cannot be built; every far end is then refused.
  bool prepareVerification();

  // Requires and checks far-end certificates on `context` with this object's rules (the
  // QUIC server context takes the same check).
  void installVerification(SSL_CTX* context);

  // 1 accepts the far end's certificate, 0 refuses it (logged). `storeContext` may be
  // null (then the far end's chain is unknown).
  int verifyCertificate(X509* certificate, X509_STORE_CTX* storeContext) const;

  // Frees every context and the verification store.
  void freeSslContexts();

  size_t contextCount() const { return sniContexts_.size(); }
  size_t caCertificateCount() const { return caCertificateList_.size(); }
  const std::vector<std::string>& crlSerials() const { return crlSerialList_; }
  const Crypto::CertificateCollection& caCertificates() const { return caCertificateList_; }

  // OpenSSL callbacks; no exception leaves them.
  static int cb_SslSniCallback(SSL* ssl, int* alert, void* arg);
  static int cb_certificateVerifierHelper(int preverifyOk, X509_STORE_CTX* storeContext);

 private:
  static int exDataIndex();

  // Written on the start/stop thread only; read by handshakes.
  bool verifyPeers_ = true;
  bool allowSelfSigned_ = false;
  int maxProtocolVersion_ = 0;
  std::map<std::string, Crypto::SslCtxPtr> sniContexts_;
  Crypto::CertificateCollection caCertificateList_;
  std::vector<std::string> crlSerialList_;
  std::optional<Crypto::VerifyStore> verifyStore_;
};
