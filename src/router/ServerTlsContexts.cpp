/*
 * Keeps one OpenSSL server context per TLS identity, keyed by upper-cased server name with "*" as
 * the fallback, and decides whether a far end's certificate is accepted. createSslCtxForName
 * builds each context and stores this object both in the context's ex-data slot and as the SNI
 * argument, so cb_SslSniCallback can move a handshake onto the context of the requested name and
 * cb_certificateVerifierHelper can find this object again from whichever context a handshake ends
 * up on. loadCaCertificatesAndCrl must run before prepareVerification, which builds the store from
 * the loaded CA certificates. verifyCertificate then applies CRL serials, validity dates, the
 * self-signed switch and the store, in that order. The verify mode is fixed when a context is
 * made, so setVerification has to come before createSslCtxForName.
 */
#include "router/ServerTlsContexts.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

#include "shared/Crypto/CertificateFacts.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/OpenSslErrors.h"
#include "shared/Crypto/TlsContext.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace {
constexpr const char* kTag = "Zentrail";

// Works on a copy and casts each byte to unsigned char first, since std::toupper on a negative
// char value is undefined; bytes that are not letters in the current locale pass through
// unchanged.
std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// "aabb:cc" -> "AA:BB:CC": upper case, separators removed, one ':' between pairs.
std::string normaliseCrlSerial(const std::string& text) {
  std::string digits;
  for (char c : upperCased(text)) {
    if (c != ':') digits.push_back(c);
  }
  std::string out;
  // Colons are dropped first, so separators in any position are ignored, and then one ':' goes
  // before every even index. For example "aabb:cc" gives the digits "AABBCC", indices 2 and 4 get
  // a ':' in front, and the result is "AA:BB:CC". Other characters are kept and left to the
  // caller's hex check.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && i % 2 == 0) out.push_back(':');
    out.push_back(digits[i]);
  }
  return out;
}
}  // namespace

int ServerTlsContexts::exDataIndex() {
  // A function-local static, so the slot is allocated once, on first use, with the one thread-safe
  // initialisation C++ guarantees. Every context shares this index, which is how both callbacks
  // read this object back.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Only stored here. Contexts already made keep the verify mode they were given, while the
// callbacks read both flags at each handshake.
void ServerTlsContexts::setVerification(bool verifyPeers, bool allowSelfSignedCertificates) {
  verifyPeers_ = verifyPeers;
  allowSelfSigned_ = allowSelfSignedCertificates;
}

bool ServerTlsContexts::createSslCtxForName(const std::string& name, const SSL_METHOD* method,
                                            const std::string& certificate, const std::string& key) {
  Crypto::SslCtxPtr context = Crypto::createSslCtx(method);
  if (!context) {
    ZT_LOG_F(kTag, "createSslCtx() failed");
    return false;
  }
  // Zero leaves the library's default ceiling in place.
  if (maxProtocolVersion_ != 0) SSL_CTX_set_max_proto_version(context.get(), maxProtocolVersion_);
  // Most links sit idle between bursts; without this each keeps OpenSSL's 16 KiB+ read
  // and write record buffers for its whole life (a third of an idle link's memory).
  SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
  // Lets cb_certificateVerifierHelper reach this object from a handshake's current context,
  // including after the SNI callback has switched it.
  SSL_CTX_set_ex_data(context.get(), exDataIndex(), this);
  SSL_CTX_set_tlsext_servername_callback(context.get(), cb_SslSniCallback);
  SSL_CTX_set_tlsext_servername_arg(context.get(), this);

  std::string error;
  // On failure the loader's error text and any queued OpenSSL errors are joined into one fatal log
  // line. Nothing is stored, so an earlier context of the same name stays in use.
  if (!Crypto::loadTlsCtxCertificateFromBuffers(context.get(), certificate, key, error)) {
    std::string queued = Crypto::takeOpenSslErrors();
    ZT_LOG_F(kTag, "%s%s%s", error.empty() ? "no certificate" : error.c_str(), queued.empty() ? "" : ": ",
             queued.c_str());
    return false;
  }
  // Verification is bound now, from verifyPeers_, so setVerification must be called before this
  // method.
  if (verifyPeers_) installVerification(context.get());

  std::string description;
  {
    // resolveCertificateReference rewrites its argument in place, so a copy is resolved and the
    // caller's text is left alone; the parsed certificate only feeds the log line.
    std::string resolved = certificate;
    Crypto::resolveCertificateReference(resolved);
    Crypto::X509Ptr parsed = Crypto::loadCertificateFromPem(resolved);
    description = Crypto::describeCertificate(parsed.get());
  }
  // Upper-casing makes SNI lookups case-insensitive; assigning replaces any context already stored
  // under that name.
  sniContexts_[upperCased(name)] = std::move(context);
  ZT_LOG_I(kTag, "loaded identity certificate for '%s':\n%s", name.c_str(), description.c_str());
  return true;
}

void ServerTlsContexts::installVerification(SSL_CTX* context) {
  if (context == nullptr) return;
  // Set again here because a context passed in from elsewhere, such as the QUIC one, would
  // otherwise carry no pointer back to this object.
  SSL_CTX_set_ex_data(context, exDataIndex(), this);
  // FAIL_IF_NO_PEER_CERT makes the handshake fail when the far end sends no certificate, and
  // CLIENT_ONCE stops the certificate from being requested again on renegotiation.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                     cb_certificateVerifierHelper);
}

// For example "Edge.Local" is looked up as "EDGE.LOCAL". When that entry is missing, or the name
// is null, the "*" context is returned; with no "*" either, the result is null.
SSL_CTX* ServerTlsContexts::lookupSslCtx(const char* name) const {
  if (name != nullptr) {
    auto found = sniContexts_.find(upperCased(name));
    if (found != sniContexts_.end()) return found->second.get();
  }
  auto fallback = sniContexts_.find("*");
  return fallback == sniContexts_.end() ? nullptr : fallback->second.get();
}

void ServerTlsContexts::clearCaCertificatesAndCrl() {
  Crypto::freeCertificates(caCertificateList_);
  crlSerialList_.clear();
}

void ServerTlsContexts::loadCaCertificatesAndCrl(ConfigurationObjects::Tls& tls) {
  // Cleared first, so each call replaces the previous CA set and CRL rather than adding to them.
  clearCaCertificatesAndCrl();
  for (const std::string& text : tls.caCertificates) {
    // One configuration entry may hold a bundle of several PEM certificates. An entry that yields
    // none is logged and skipped without stopping the rest.
    Crypto::CertificateCollection loaded = Crypto::loadCertificatesFromPemBundle(text);
    if (loaded.empty()) {
      ZT_LOG_E(kTag, "failed to load ca certificate(s) '%s'", text.c_str());
      continue;
    }
    for (Crypto::X509Ptr& certificate : loaded) {
      ZT_LOG_I(kTag, "loaded ca certificate '%s':\n%s", text.c_str(),
               Crypto::describeCertificate(certificate.get()).c_str());
      caCertificateList_.push_back(std::move(certificate));
    }
  }
  for (std::string& entry : tls.crlSerials) {
    // The entry in `tls` is overwritten with its normalised form even when it is then rejected.
    entry = normaliseCrlSerial(entry);
    // Only non-empty hex entries are stored, in the colon-separated form that matches the ':'
    // separator verifyCertificate passes to certificateSerialHex.
    if (!entry.empty() && Utils::isHexText(entry.c_str(), entry.size())) {
      crlSerialList_.push_back(entry);
      ZT_LOG_I(kTag, "loaded crl serial '%s'", entry.c_str());
    } else {
      ZT_LOG_E(kTag, "Invalid CRL serial '%s', must be valid even-length hex (as xx:xx:...)", entry.c_str());
    }
  }
}

bool ServerTlsContexts::prepareVerification() {
  // Reset before the build, so a failed rebuild leaves no store and verifyCertificate refuses
  // every far end instead of using the old store.
  verifyStore_.reset();
  std::string error;
  verifyStore_ = Crypto::buildVerifyStore(caCertificateList_, &error);
  if (!verifyStore_) {
    ZT_LOG_E(kTag, "Failed to create verification store: %s", error.c_str());
    return false;
  }
  return true;
}

void ServerTlsContexts::freeSslContexts() {
  // The CA certificates and CRL serials are kept; the destructor clears them separately.
  sniContexts_.clear();
  verifyStore_.reset();
}

// Always returns SSL_TLSEXT_ERR_OK, so a missing or unknown name never aborts the handshake. The
// handshake is only moved when the looked-up context differs from the current one.
int ServerTlsContexts::cb_SslSniCallback(SSL* ssl, int* /*alert*/, void* arg) {
  try {
    auto* self = static_cast<ServerTlsContexts*>(arg);
    const char* serverName = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (serverName == nullptr) {
      ZT_LOG_D(kTag, "cb_SslSniCallback no servername");
      return SSL_TLSEXT_ERR_OK;
    }
    SSL_CTX* wanted = self == nullptr ? nullptr : self->lookupSslCtx(serverName);
    if (wanted != nullptr && wanted != SSL_get_SSL_CTX(ssl)) {
      // SSL_set_SSL_CTX returns the context it installed, so any other result means the handshake
      // goes on with its previous identity.
      if (SSL_set_SSL_CTX(ssl, wanted) == wanted) {
        ZT_LOG_D(kTag, "cb_SslSniCallback set SSL_CTX for %s", Utils::clipForLog(serverName).c_str());
      } else {
        ZT_LOG_E(kTag, "cb_SslSniCallback failed for SSL_set_SSL_CTX for %s", Utils::clipForLog(serverName).c_str());
      }
    }
  } catch (const std::exception&) {
    // An unknown name is served with the current identity.
  }
  return SSL_TLSEXT_ERR_OK;
}

int ServerTlsContexts::cb_certificateVerifierHelper(int preverifyOk, X509_STORE_CTX* storeContext) {
  try {
    // OpenSSL keeps the handshake's SSL object in the store context under this library-defined
    // index.
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) {
      ZT_LOG_E(kTag, "cb_certificateVerifierHelper could not get ssl object");
      return 0;
    }
    // After an SNI switch this is the switched-to context, which createSslCtxForName gave the same
    // ex-data.
    SSL_CTX* context = SSL_get_SSL_CTX(ssl);
    auto* self = context == nullptr ? nullptr
                                    : static_cast<ServerTlsContexts*>(SSL_CTX_get_ex_data(context, exDataIndex()));
    // Without this object no rules can be applied, so the certificate is refused.
    if (self == nullptr) {
      ZT_LOG_E(kTag, "cb_certificateVerifierHelper could not get zentrail object");
      return 0;
    }
    // Contexts made while verification was on keep calling here after setVerification(false); the
    // current switch wins and the certificate is accepted.
    if (!self->verifyPeers_) {
      ZT_LOG_W(kTag, "certificateVerifier called even though verification was turned off");
      return 1;
    }
    // The library's view of a chain certificate is not the verdict: the far end's
    // chain is only a set of candidate intermediates, so the whole decision is made
    // once, for the far end's own certificate at depth 0.
    (void)preverifyOk;
    // Returning 1 at every depth above 0 lets the library go on to the far end's own certificate,
    // whatever it recorded for the chain certificates.
    if (X509_STORE_CTX_get_error_depth(storeContext) != 0) return 1;
    int verdict = self->verifyCertificate(X509_STORE_CTX_get_current_cert(storeContext), storeContext);
    // Clearing the recorded error on acceptance keeps an error the library noted at this depth
    // from standing as the handshake's verify result.
    if (verdict == 1) X509_STORE_CTX_set_error(storeContext, X509_V_OK);
    return verdict;
  } catch (const std::exception&) {
    // Any exception refuses the certificate instead of escaping into OpenSSL.
    return 0;
  }
}

int ServerTlsContexts::verifyCertificate(X509* certificate, X509_STORE_CTX* storeContext) const {
  if (certificate == nullptr) {
    ZT_LOG_W(kTag, "far-end did not present a certificate");
    return 0;
  }
  const std::string description = Crypto::describeCertificate(certificate);

  // With no CRL loaded the serial is never read, so a certificate without a serial is refused only
  // while a CRL is in force.
  if (!crlSerialList_.empty()) {
    std::string serial = Crypto::certificateSerialHex(certificate, ":");
    if (serial.empty()) {
      ZT_LOG_E(kTag, "far-end's certificate does not have a serial number:\n%s", description.c_str());
      return 0;
    }
    // An exact string match, so both sides depend on the same AA:BB form.
    if (std::find(crlSerialList_.begin(), crlSerialList_.end(), serial) != crlSerialList_.end()) {
      ZT_LOG_E(kTag, "far-end's certificate is on our CRL:\n%s", description.c_str());
      return 0;
    }
  }

  switch (Crypto::checkCertificateDates(certificate)) {
    case Crypto::cdNotYetValid:
      ZT_LOG_E(kTag, "far-end's certificate is not yet valid:\n%s", description.c_str());
      return 0;
    case Crypto::cdExpired:
      ZT_LOG_E(kTag, "far-end's certificate has expired:\n%s", description.c_str());
      return 0;
    case Crypto::cdValid:
      break;
  }

  // A certificate that checks as its own issuer counts as self-signed. When that is allowed it is
  // accepted here with no chain or store check at all.
  if (X509_check_issued(certificate, certificate) == X509_V_OK) {
    if (allowSelfSigned_) return 1;
    ZT_LOG_E(kTag, "far-end presented a self-signed certificate:\n%s", description.c_str());
    return 0;
  }

  // No store means prepareVerification failed or never ran, so every far end that is not
  // self-signed is refused.
  if (!verifyStore_) {
    ZT_LOG_E(kTag, "isCertVerifiedByCollection failed: %s\n%s\n%s", "no verification store", description.c_str(),
             Crypto::certificateToPem(certificate).c_str());
    return 0;
  }
  // The far end's extra certificates are passed only as untrusted candidates for building the
  // chain, and the anchors come from verifyStore_. Without a store context the chain is built from
  // the store alone.
  STACK_OF(X509)* farEndChain = storeContext == nullptr ? nullptr : X509_STORE_CTX_get0_untrusted(storeContext);
  std::string error;
  if (!Crypto::isCertVerifiedByCollection(certificate, nullptr, &error, &*verifyStore_, farEndChain)) {
    ZT_LOG_E(kTag, "isCertVerifiedByCollection failed: %s\n%s\n%s", error.c_str(), description.c_str(),
             Crypto::certificateToPem(certificate).c_str());
    return 0;
  }
  return 1;
}
