#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoInit.h"
#include "shared/Crypto/OpenSslErrors.h"
#include "shared/Crypto/TlsContext.h"
#include "support/TestPki.h"
#include "support/TestPkiSuite.h"

// Proof that OpenSSL's QUIC server API carries a link with our contexts: a
// non-blocking listener accepts our client, both ends agree on the exported keying
// material, and data flows both ways on the connection's default stream.
namespace {

// The label under which both ends of a link export their 32 bytes of keying material.
constexpr const char* kKeyingMaterialLabel = "EXTRACTOR-corvale-zttls";
// Ends a handshake or a transfer that stalls; one that progresses ends long before.
constexpr auto kDeadline = std::chrono::seconds(20);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits at most 10 ms for either socket to become readable.
void waitForActivity(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  poll(fds, 2, 10);
}

bool isRetry(SSL* ssl, int result) {
  const int error = SSL_get_error(ssl, result);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

class QuicProofTest : public TestPkiSuite {
 protected:

  void SetUp() override {
    if (!QuicZt::isAvailable()) GTEST_SKIP() << "QUIC not available";
    serverCtx_ = QuicZt::createServerCtx();
    ASSERT_TRUE(serverCtx_);
    std::string error;
    ASSERT_TRUE(Crypto::loadTlsCtxCertificateFromBuffers(
        serverCtx_.get(), TestPki::chainPem({&pki_->leaf(), &pki_->intermediate()}), pki_->leaf().keyPem, error))
        << error;
    clientCtx_ = QuicZt::createClientCtx();
    ASSERT_TRUE(clientCtx_);
    Crypto::X509Ptr root = Crypto::loadCertificateFromPem(pki_->root().certificatePem);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx_.get()), root.get());
    SSL_CTX_set_verify(clientCtx_.get(), SSL_VERIFY_PEER, nullptr);

    // The listener's UDP socket on loopback, port chosen by the system.
    serverFd_ = std::make_unique<Fd>(QuicZt::createUdpSocket(AF_INET));
    ASSERT_GE(serverFd_->get(), 0);
    serverAddress_.sin_family = AF_INET;
    serverAddress_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(serverAddress_);
    ASSERT_EQ(bind(serverFd_->get(), reinterpret_cast<sockaddr*>(&serverAddress_), sizeof(serverAddress_)), 0);
    ASSERT_EQ(getsockname(serverFd_->get(), reinterpret_cast<sockaddr*>(&serverAddress_), &length), 0);
    ASSERT_NE(serverAddress_.sin_port, 0);
    ASSERT_TRUE(setNonBlocking(serverFd_->get()));
    listener_.reset(SSL_new_listener(serverCtx_.get(), 0));
    ASSERT_TRUE(listener_);
    ASSERT_EQ(SSL_set_fd(listener_.get(), serverFd_->get()), 1);
    ASSERT_EQ(SSL_set_blocking_mode(listener_.get(), 0), 1);
    ASSERT_EQ(SSL_listen(listener_.get()), 1);
  }

  // An outbound connection from our client context, offering `alpn` (null: ours).
  Crypto::SslPtr dial(const std::vector<unsigned char>* alpn) {
    clientFd_ = std::make_unique<Fd>(QuicZt::createUdpSocket(AF_INET));
    if (clientFd_->get() < 0 ||
        !QuicZt::connectUdpSocket(clientFd_->get(), reinterpret_cast<sockaddr*>(&serverAddress_)) ||
        !setNonBlocking(clientFd_->get()))
      return nullptr;
    Crypto::SslPtr client(SSL_new(clientCtx_.get()));
    if (!client) return nullptr;
    SSL_set_tlsext_host_name(client.get(), "leaf.test");
    SSL_set1_host(client.get(), "leaf.test");
    const bool alpnSet =
        alpn == nullptr ? QuicZt::setClientAlpn(client.get())
                        : SSL_set_alpn_protos(client.get(), alpn->data(), static_cast<unsigned>(alpn->size())) == 0;
    if (!alpnSet || !QuicZt::setInitialPeerAddress(client.get(), reinterpret_cast<sockaddr*>(&serverAddress_)) ||
        SSL_set_fd(client.get(), clientFd_->get()) != 1 || SSL_set_blocking_mode(client.get(), 0) != 1)
      return nullptr;
    return client;
  }

  // Drives both ends until the client's handshake ends (true: completed) and, when it
  // completed, the listener has handed over a connection whose handshake is done.
  bool driveHandshake(SSL* client, Crypto::SslPtr& accepted, int& clientError) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool clientDone = false;
    clientError = SSL_ERROR_NONE;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!clientDone) {
        ERR_clear_error();
        const int result = SSL_connect(client);
        if (result == 1) {
          clientDone = true;
        } else if (!isRetry(client, result)) {
          clientError = SSL_get_error(client, result);
          clientErrorText_ = Crypto::takeOpenSslErrors();
          // Let the server see the close before giving up.
          SSL_handle_events(listener_.get());
          return false;
        }
      }
      SSL_handle_events(listener_.get());
      if (!accepted) accepted.reset(SSL_accept_connection(listener_.get(), SSL_ACCEPT_CONNECTION_NO_BLOCK));
      if (accepted && !SSL_is_init_finished(accepted.get())) {
        const int result = SSL_do_handshake(accepted.get());
        // A failed server side is dropped; the loop goes on until the client sees it.
        if (result != 1 && !isRetry(accepted.get(), result)) accepted.reset();
      }
      if (clientDone && accepted && SSL_is_init_finished(accepted.get())) return true;
      waitForActivity(serverFd_->get(), clientFd_->get());
    }
    return false;
  }

  // Writes all of `text` on `writer` and reads it whole on `reader`, driving both.
  bool transfer(SSL* writer, SSL* reader, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    size_t written = 0;
    std::string received;
    while (std::chrono::steady_clock::now() < deadline) {
      if (written < text.size()) {
        size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(writer, text.data() + written, text.size() - written, &n) == 1) {
          written += n;
        } else if (!isRetry(writer, 0)) {
          return false;
        }
      }
      SSL_handle_events(writer);
      SSL_handle_events(listener_.get());
      char buffer[256];
      size_t n = 0;
      ERR_clear_error();
      if (SSL_read_ex(reader, buffer, sizeof(buffer), &n) == 1) {
        received.append(buffer, n);
        if (received == text) return true;
      } else if (!isRetry(reader, 0)) {
        return false;
      }
      waitForActivity(serverFd_->get(), clientFd_->get());
    }
    return false;
  }

  std::string clientErrorText_;
  Crypto::SslCtxPtr serverCtx_;
  Crypto::SslCtxPtr clientCtx_;
  std::unique_ptr<Fd> serverFd_;
  std::unique_ptr<Fd> clientFd_;
  sockaddr_in serverAddress_{};
  // Declared after the sockets so the SSL objects go first.
  Crypto::SslPtr listener_;
};

std::string selectedAlpn(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
}

TEST_F(QuicProofTest, ListenerAcceptsOurClientAndBothEndsShareKeyingMaterial) {
  Crypto::SslPtr client = dial(nullptr);
  ASSERT_TRUE(client);
  Crypto::SslPtr accepted;
  int clientError = 0;
  ASSERT_TRUE(driveHandshake(client.get(), accepted, clientError)) << "client error " << clientError;
  ASSERT_TRUE(accepted);
  EXPECT_EQ(selectedAlpn(client.get()), "qvx-zentrail-v1");
  EXPECT_EQ(selectedAlpn(accepted.get()), "qvx-zentrail-v1");
  EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);

  // Exported from the connection objects (a stream object cannot export).
  unsigned char clientKeys[32];
  unsigned char serverKeys[32];
  ASSERT_EQ(SSL_export_keying_material(client.get(), clientKeys, sizeof(clientKeys), kKeyingMaterialLabel,
                                       strlen(kKeyingMaterialLabel), nullptr, 0, 0),
            1);
  ASSERT_EQ(SSL_export_keying_material(accepted.get(), serverKeys, sizeof(serverKeys), kKeyingMaterialLabel,
                                       strlen(kKeyingMaterialLabel), nullptr, 0, 0),
            1);
  EXPECT_EQ(memcmp(clientKeys, serverKeys, sizeof(clientKeys)), 0);
  const unsigned char zeros[32] = {0};
  EXPECT_NE(memcmp(clientKeys, zeros, sizeof(zeros)), 0);

  // The dialling side writes first, which opens the default stream; then both ways.
  ASSERT_TRUE(transfer(client.get(), accepted.get(), std::string("\x01\x00\x00\x13hello from the dialler", 26)));
  ASSERT_TRUE(transfer(accepted.get(), client.get(), "answer from the listener"));
  ASSERT_TRUE(transfer(client.get(), accepted.get(), std::string(3000, 'z')));
}

TEST_F(QuicProofTest, ClientOfferingAnotherAlpnFailsTheHandshake) {
  const std::vector<unsigned char> other = {5, 'o', 't', 'h', 'e', 'r'};
  Crypto::SslPtr client = dial(&other);
  ASSERT_TRUE(client);
  Crypto::SslPtr accepted;
  int clientError = 0;
  EXPECT_FALSE(driveHandshake(client.get(), accepted, clientError));
  EXPECT_EQ(clientError, SSL_ERROR_SSL);
  // The server closed the connection with the TLS alert "no application protocol"
  // (120), which QUIC carries as a crypto error.
  SSL_CONN_CLOSE_INFO info{};
  ASSERT_EQ(SSL_get_conn_close_info(client.get(), &info, sizeof(info)), 1) << clientErrorText_;
  EXPECT_EQ(info.error_code, static_cast<uint64_t>(OSSL_QUIC_ERR_CRYPTO_ERR(SSL_AD_NO_APPLICATION_PROTOCOL)));
  EXPECT_EQ(info.flags & SSL_CONN_CLOSE_FLAG_LOCAL, 0u);
  EXPECT_NE(info.flags & SSL_CONN_CLOSE_FLAG_TRANSPORT, 0u);
  EXPECT_FALSE(SSL_is_init_finished(client.get()));
  EXPECT_EQ(selectedAlpn(client.get()), "");
}

TEST(QuicZtSocketTest, SocketHelpers) {
  EXPECT_TRUE(QuicZt::isAvailable());
  EXPECT_EQ(QuicZt::alpnProtocolListLength(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(QuicZt::alpnProtocolList()) + 1, 15), "qvx-zentrail-v1");
  EXPECT_EQ(QuicZt::alpnProtocolList()[0], 15);

  Fd v4(QuicZt::createUdpSocket(AF_INET));
  ASSERT_GE(v4.get(), 0);
  EXPECT_EQ(fcntl(v4.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  int value = 0;
  socklen_t length = sizeof(value);
  ASSERT_EQ(getsockopt(v4.get(), SOL_SOCKET, SO_REUSEADDR, &value, &length), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(QuicZt::setSocketTtl(v4.get(), 0), 0);
  ASSERT_EQ(getsockopt(v4.get(), IPPROTO_IP, IP_TTL, &value, &length), 0);
  EXPECT_EQ(value, 64);
  EXPECT_EQ(QuicZt::setSocketTtl(v4.get(), 7), 0);
  ASSERT_EQ(getsockopt(v4.get(), IPPROTO_IP, IP_TTL, &value, &length), 0);
  EXPECT_EQ(value, 7);

  sockaddr_in6 loopback6{};
  loopback6.sin6_family = AF_INET6;
  loopback6.sin6_addr = in6addr_loopback;
  loopback6.sin6_port = htons(9);
  Fd v6(QuicZt::createUdpSocket(AF_INET6));
  ASSERT_GE(v6.get(), 0);
  EXPECT_TRUE(QuicZt::connectUdpSocket(v6.get(), reinterpret_cast<sockaddr*>(&loopback6)));
  EXPECT_FALSE(QuicZt::connectUdpSocket(-1, reinterpret_cast<sockaddr*>(&loopback6)));
  EXPECT_FALSE(QuicZt::connectUdpSocket(v6.get(), nullptr));

  Crypto::initialize(nullptr, nullptr);
  Crypto::SslCtxPtr ctx = QuicZt::createClientCtx();
  ASSERT_TRUE(ctx);
  Crypto::SslPtr ssl(SSL_new(ctx.get()));
  ASSERT_TRUE(ssl);
  EXPECT_TRUE(QuicZt::setInitialPeerAddress(ssl.get(), reinterpret_cast<sockaddr*>(&loopback6)));
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(QuicZt::setInitialPeerAddress(ssl.get(), &unix));
  EXPECT_FALSE(QuicZt::setInitialPeerAddress(nullptr, reinterpret_cast<sockaddr*>(&loopback6)));
  EXPECT_FALSE(QuicZt::setClientAlpn(nullptr));
  EXPECT_TRUE(QuicZt::setClientAlpn(ssl.get()));
}

}  // namespace
