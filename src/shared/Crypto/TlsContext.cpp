/*
 * Loads certificates into TLS contexts and sets up QUIC connections. The Crypto part reads PEM
 * text: it installs the certificate and its private key, then adds the bundle's later certificates
 * as extra chain certificates. The QuicZt part builds QUIC client and server contexts through
 * Crypto::createSslCtx, so those contexts get the same settings as every other context. Only one
 * ALPN protocol is accepted: a server context rejects a client that does not offer it, and each
 * client connection must call setClientAlpn itself. The remaining functions prepare the UDP socket
 * and the first peer address for a connection.
 */
#include "shared/Crypto/TlsContext.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/quic.h>

#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/OpenSslErrors.h"
#include "shared/ILogger.h"
#include "shared/UtilsNet.h"

namespace Crypto {

bool loadTlsCtxCertificateFromBuffers(SSL_CTX* context, const std::string& certificateText,
                                      const std::string& privateKeyText, std::string& error) {
  error.clear();
  auto fail = [&error](const char* text) {
    error = text;
    ERR_clear_error();
    return false;
  };
  // Each failure sets error and empties the OpenSSL error queue.
  if (context == nullptr) return fail("no SSL_CTX");
  std::optional<CertificateAndKey> loaded =
      loadCertificateAndKey(certificateText, privateKeyText, krPrivateKey, &error);
  // Here loadCertificateAndKey has already written its own message into error.
  if (!loaded) return false;
  if (SSL_CTX_use_certificate(context, loaded->certificate.get()) != 1) return fail("SSL_CTX_use_certificate() failed");
  // A private key is optional. When one is present it must match the certificate, or the load
  // fails.
  if (loaded->privateKey) {
    if (SSL_CTX_use_PrivateKey(context, loaded->privateKey.get()) != 1) return fail("SSL_CTX_use_PrivateKey() failed");
    if (SSL_CTX_check_private_key(context) != 1) return fail("SSL_CTX_check_private_key() failed");
  }
  CertificateCollection chain = loadCertificatesFromPemBundle(certificateText);
  // Entry 0 is skipped; only the bundle's later certificates are added as chain certificates.
  for (size_t i = 1; i < chain.size(); ++i) {
    // On success the context owns the certificate.
    if (SSL_CTX_add_extra_chain_cert(context, chain[i].get()) != 1)
      return fail("SSL_CTX_add_extra_chain_cert() failed");
    // Ownership moves to the context only after a successful add. On failure the entry stays owned
    // by chain and is freed with it.
    chain[i].release();
  }
  return true;
}

}  // namespace Crypto

namespace QuicZt {
namespace {

constexpr const char* kTag = "QuicZt";

// A length byte followed by "qvx-zentrail-v1".
constexpr unsigned char kAlpnList[] = {15, 'q', 'v', 'x', '-', 'z', 'e', 'n', 't', 'r', 'a', 'i', 'l', '-', 'v', '1'};
// This check keeps the length byte and the name's characters in agreement at compile time.
static_assert(sizeof(kAlpnList) == 1 + std::char_traits<char>::length(kAlpnName));

}  // namespace

const unsigned char* alpnProtocolList() { return kAlpnList; }
size_t alpnProtocolListLength() { return sizeof(kAlpnList); }

// Both methods are required, so a build that offers only one side counts as not available.
bool isAvailable() { return OSSL_QUIC_client_method() != nullptr && OSSL_QUIC_server_method() != nullptr; }

Crypto::SslCtxPtr createClientCtx() {
  if (!isAvailable()) {
    ZT_LOG_E(kTag, "OSSL_QUIC_client_method() is not available");
    return nullptr;
  }
  Crypto::SslCtxPtr context = Crypto::createSslCtx(OSSL_QUIC_client_method());
  if (!context) ZT_LOG_E(kTag, "createSslCtx(OSSL_QUIC_client_method) failed");
  return context;
}

Crypto::SslCtxPtr createServerCtx() {
  if (!isAvailable()) {
    ZT_LOG_E(kTag, "OSSL_QUIC_server_method() is not available");
    return nullptr;
  }
  Crypto::SslCtxPtr context = Crypto::createSslCtx(OSSL_QUIC_server_method());
  if (!context) {
    ZT_LOG_E(kTag, "createSslCtx(OSSL_QUIC_server_method) failed");
    return nullptr;
  }
  // Only server contexts choose a protocol. Clients offer theirs per connection through
  // setClientAlpn.
  SSL_CTX_set_alpn_select_cb(context.get(), alpnSelectCallback, nullptr);
  return context;
}

int alpnSelectCallback(SSL* /*ssl*/, const unsigned char** selected, unsigned char* selectedLength,
                       const unsigned char* offered, unsigned int offeredLength, void* /*arg*/) {
  unsigned char* chosen = nullptr;
  unsigned char chosenLength = 0;
  // The server's list comes first, and anything other than an agreed protocol fails the handshake
  // with a fatal alert.
  if (SSL_select_next_proto(&chosen, &chosenLength, kAlpnList, sizeof(kAlpnList), offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *selected = chosen;
  *selectedLength = chosenLength;
  return SSL_TLSEXT_ERR_OK;
}

bool setClientAlpn(SSL* connection) {
  if (connection == nullptr) return false;
  // SSL_set_alpn_protos answers 0 on success.
  return SSL_set_alpn_protos(connection, kAlpnList, sizeof(kAlpnList)) == 0;
}

int createUdpSocket(int family) {
  const int s = Utils::openSocket(family, SOCK_DGRAM, IPPROTO_UDP);
  // Address reuse is turned on only when the socket was opened, and its result is not checked.
  if (s != -1) Utils::setReuseAddress(s, true);
  return s;
}

// A TTL of zero or less is replaced with 64; for example, setSocketTtl(s, 0) sets 64.
int setSocketTtl(int socket, int ttl) { return Utils::setSocketTtl(socket, ttl <= 0 ? 64 : ttl); }

bool connectUdpSocket(int socket, const sockaddr* address) {
  if (socket == -1 || address == nullptr) return false;
  // Any family other than AF_INET6 is given the IPv4 address size.
  const socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return connect(socket, address, length) == 0;
}

bool setInitialPeerAddress(SSL* connection, const sockaddr* address) {
  if (connection == nullptr || address == nullptr) return false;
  BIO_ADDR* peer = BIO_ADDR_new();
  if (peer == nullptr) return false;
  bool made = false;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // The port is passed as stored in the socket address, in network byte order.
    made = BIO_ADDR_rawmake(peer, AF_INET, &in->sin_addr, sizeof(in->sin_addr), in->sin_port) == 1;
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    made = BIO_ADDR_rawmake(peer, AF_INET6, &in6->sin6_addr, sizeof(in6->sin6_addr), in6->sin6_port) == 1;
  }
  // Families other than AF_INET and AF_INET6 leave made false. The set1 call takes its own
  // reference, so peer is freed here on every path.
  const bool accepted = made && SSL_set1_initial_peer_addr(connection, peer) == 1;
  BIO_ADDR_free(peer);
  if (!accepted) ERR_clear_error();
  return accepted;
}

}  // namespace QuicZt
