#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>

#include "shared/Crypto/CryptoInit.h"

// Putting an identity into a TLS context, and the QUIC client and server contexts with
// the program's application protocol. Contexts are made by Crypto::createSslCtx, so
// FIPS hardening applies to all of them; they belong to their callers.
namespace Crypto {

using SslPtr = OpenSslPtr<SSL, SSL_free>;

// Uses the first certificate of `certificateText` and the key of `privateKeyText`
// (either may be a reference) in `context`, checks that they match, and adds every
// further certificate of the text as an extra chain certificate in text order. False
// with the failing step in `error` ("SSL_CTX_use_certificate() failed", ...); an
// empty certificate text fails with an empty error. Logs nothing.
bool loadTlsCtxCertificateFromBuffers(SSL_CTX* context, const std::string& certificateText,
                                      const std::string& privateKeyText, std::string& error);

}  // namespace Crypto

// QUIC contexts, application-protocol negotiation and the UDP sockets QUIC links use.
// Every function may run on any thread; the protocol list is a constant.
namespace QuicZt {

inline constexpr const char* kAlpnName = "qvx-zentrail-v1";

// The protocol list in RFC 7301 wire form: a length byte, then the name.
const unsigned char* alpnProtocolList();
size_t alpnProtocolListLength();

// The library offers both the QUIC client and the QUIC server method.
bool isAvailable();

// New contexts owned by the caller, or null (logged, tag "QuicZt"). The server context
// selects only "qvx-zentrail-v1" and fails every other offer with a fatal alert.
Crypto::SslCtxPtr createClientCtx();
Crypto::SslCtxPtr createServerCtx();

// The server's protocol-selection callback (installed by createServerCtx).
int alpnSelectCallback(SSL* ssl, const unsigned char** selected, unsigned char* selectedLength,
                       const unsigned char* offered, unsigned int offeredLength, void* arg);

// Offers "qvx-zentrail-v1" on an outbound QUIC connection; false for null or when the
// library refuses.
bool setClientAlpn(SSL* connection);

// A close-on-exec datagram socket of `family` with SO_REUSEADDR on, or -1.
int createUdpSocket(int family);

// Utils::setSocketTtl with 64 in place of a ttl of 0 or less.
int setSocketTtl(int socket, int ttl);

// Connects the datagram socket to `address` (AF_INET or AF_INET6); false for -1 or null.
bool connectUdpSocket(int socket, const sockaddr* address);

// Makes an IPv4 or IPv6 `address` the connection's initial peer address; false for
// null arguments, other families, or when the library refuses.
bool setInitialPeerAddress(SSL* connection, const sockaddr* address);

}  // namespace QuicZt
