/*
 * Turns the router's UDP streaming offer into a working datagram channel.
 * StreamingOffer::fromMessage reads the offer from a link message, and start() uses it to derive a
 * key from the hex password with PBKDF2-SHA1. When the offer asks for one, start() also builds an
 * IV table, then the cipher, then a connected UDP socket; start() must run before any send or
 * receive. sendDatagram frames each payload behind a fixed header, adds a rolling counter when
 * encrypted, and encrypts it. receive() polls, decrypts and parses until one readable datagram
 * arrives, and onLinkMessage records the router's link-side replies about the UDP path.
 */
#include "testclient/UdpStreamingClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace TestClient {

namespace {

// The fixed derivation constants both ends share.
constexpr char kSalt[] = "5a1e7c3b-90d2-4f68-a1b4-7c2e9d05f3a8";
constexpr char kTableSeedText[] = "e8b40f27-3c5d-4a91-86f2-1d7b0ac9e364";
constexpr int kKeyIterations = 15000;
constexpr int kTableSeedIterations = 10000;
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kSeedLength = 512;
constexpr int kSeedFeed = 511;
// Header layout: byte 0 is the version (always 1 when sent), byte 1 stays zero, byte 2 is the
// kind, and bytes 3 to 10 hold the big-endian session id. Encrypted headers add a 4-byte
// big-endian counter at bytes 11 to 14, which makes 15.
constexpr std::size_t kHeaderEncrypted = 15;
constexpr std::size_t kHeaderPlain = 11;

struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The salt is passed without its terminating NUL. The result is false when OpenSSL reports
// failure.
bool pbkdf2Sha1(const std::uint8_t* password, std::size_t passwordLength, int iterations, std::uint8_t* out,
                std::size_t outLength) {
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), static_cast<int>(passwordLength),
                           reinterpret_cast<const unsigned char*>(kSalt), sizeof(kSalt) - 1, iterations, EVP_sha1(),
                           static_cast<int>(outLength), out) == 1;
}

// Writes the low `bytes` bytes of value, most significant first; putBig(out, 0x0102, 2) gives 01
// 02.
void putBig(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// Inverse of putBig: the bytes 01 02 read with bytes = 2 give 0x0102.
std::uint64_t getBig(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | in[i];
  return value;
}

}  // namespace

// ---- Offer ------------------------------------------------------------------------------------

std::optional<StreamingOffer> StreamingOffer::fromMessage(const Message& m) {
  // Any other op, or a body that is not a JSON object, gives nullopt.
  if (m.op != opServerMediaStreamingInfo) return std::nullopt;
  auto body = m.json();
  if (!body || !body->is_object()) return std::nullopt;
  StreamingOffer offer;
  offer.raw = *body;
  // A missing or non-integer field reads as absent, so the numeric fields below default to 0,
  // while port stays unset.
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = body->find(key);
    if (it == body->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  offer.cryptoType = static_cast<std::int32_t>(number("cryptoType").value_or(0));
  offer.sessionId = number("sessionId").value_or(0);
  offer.lastCtr = static_cast<std::uint32_t>(number("lastCtr").value_or(0));
  offer.bytesInIvField = number("bytesInIvField").value_or(0);
  offer.keepaliveIntervalSecs = static_cast<std::int32_t>(number("keepaliveIntervalSecs").value_or(0));
  if (auto port = number("port")) offer.port = static_cast<std::uint16_t>(*port);
  if (auto it = body->find("streamingPwd"); it != body->end() && it->is_string()) {
    offer.password = it->get<std::string>();
  }
  if (auto it = body->find("address"); it != body->end() && it->is_string()) offer.address = it->get<std::string>();
  return offer;
}

int StreamingOffer::connectSocket(const std::string& fallbackHost, int socketFlags, std::string& error) const {
  // An absent port and a port of 0 are both rejected before any lookup.
  if (!port || *port == 0) {
    error = "the UDP streaming offer names no port";
    return -1;
  }
  const std::string host = address && !address->empty() ? *address : fallbackHost;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICHOST accepts only address text, so a host name fails here instead of causing a DNS
  // lookup. Only the first result is used.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &found) != 0 || found == nullptr) {
    error = "cannot use the offered UDP address '" + host + "'";
    return -1;
  }
  int fd = ::socket(found->ai_family, SOCK_DGRAM | socketFlags, 0);
  // connect() fixes the peer, so sendRaw can use send() and recv() only returns datagrams from
  // that address.
  if (fd < 0 || ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    error = std::string("UDP socket: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

// ---- Keys -------------------------------------------------------------------------------------

std::optional<Bytes> StreamingKeys::deriveKey(const std::string& hexPassword) {
  auto password = fromHex(hexPassword);
  // A password that is not valid hex, or that decodes to nothing, yields nullopt.
  if (!password || password->empty()) return std::nullopt;
  Bytes key(kKeyLength);
  if (!pbkdf2Sha1(password->data(), password->size(), kKeyIterations, key.data(), key.size())) return std::nullopt;
  return key;
}

std::optional<Bytes> StreamingKeys::buildIvTable(const Bytes& key, std::size_t length) {
  if (key.empty() || length == 0) return std::nullopt;
  std::uint8_t tableKey[kKeyLength];
  // The table's AES key is derived from the stream key itself as the password, with the same salt
  // and iteration count as deriveKey.
  if (!pbkdf2Sha1(key.data(), key.size(), kKeyIterations, tableKey, sizeof tableKey)) return std::nullopt;
  Bytes material = key;
  material.insert(material.end(), kTableSeedText, kTableSeedText + sizeof(kTableSeedText) - 1);
  std::uint8_t seed[kSeedLength];
  if (!pbkdf2Sha1(material.data(), material.size(), kTableSeedIterations, seed, sizeof seed)) return std::nullopt;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, tableKey, nullptr) != 1) return std::nullopt;
  // Room for one more feed than needed and the final block.
  Bytes table(length + kSeedLength + 32);
  std::size_t at = 0;
  while (at < length) {
    int produced = 0;
    if (EVP_EncryptUpdate(ctx.get(), table.data() + at, &produced, seed, kSeedFeed) != 1) return std::nullopt;
    // Each round's output becomes the next round's input. When fewer than 511 bytes were produced,
    // the tail of the feed still holds earlier seed bytes.
    std::memcpy(seed, table.data() + at, static_cast<std::size_t>(produced));
    at += static_cast<std::size_t>(produced);
  }
  int produced = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), table.data() + at, &produced) != 1) return std::nullopt;
  // Padding and overrun beyond the requested length are dropped.
  table.resize(length);
  return table;
}

// ---- Cipher -------------------------------------------------------------------------------------

std::unique_ptr<StreamingCipher> StreamingCipher::create(std::int32_t cryptoType, const Bytes& key, Bytes ivTable) {
  // Only types 1 to 4 with a 32-byte key are accepted. Types 2 and 4 take the IV from the table;
  // the others carry a random 16-byte IV in each datagram.
  if (cryptoType < 1 || cryptoType > 4 || key.size() != kKeyLength) return nullptr;
  const bool tableType = cryptoType == 2 || cryptoType == 4;
  // A table type needs a table of at least 2 bytes, and every other type must be given an empty
  // one.
  if (tableType != !ivTable.empty() || (tableType && ivTable.size() < 2)) return nullptr;
  return std::unique_ptr<StreamingCipher>(new StreamingCipher(cryptoType, key, std::move(ivTable)));
}

// Reads 16 consecutive table bytes from index, wrapping to 0 at the usable length. With usable 20
// and index 10, it takes bytes 10 to 19 and then 0 to 5. An index equal to the usable length
// starts at 0.
Bytes StreamingCipher::ivAt(std::uint16_t index) const {
  Bytes iv(16);
  const std::size_t usable = usableTableLength();
  std::size_t at = index;
  for (std::size_t i = 0; i < 16; ++i) {
    if (at >= usable) at = 0;
    iv[i] = ivTable_[at++];
  }
  return iv;
}

std::optional<Bytes> StreamingCipher::run(bool encrypt, const std::uint8_t iv[16], const std::uint8_t* data,
                                          std::size_t size) const {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = isAes() ? EVP_aes_256_cbc() : EVP_chacha20();
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key_.data(), iv, encrypt ? 1 : 0) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // 32 spare bytes leave room for the padding block CBC adds on encryption.
  Bytes out(size + 32);
  int produced = 0;
  int total = 0;
  // An empty input skips the update, so Final alone produces the single padding block.
  if (size > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &produced, data, static_cast<int>(size)) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  total = produced;
  // On AES decryption, Final checks the padding, so a wrong key or corrupted data usually fails
  // here and gives nullopt.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &produced) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(total + produced));
  return out;
}

Bytes StreamingCipher::encryptWithIv(const Bytes& plaintext, const std::uint8_t iv[16]) const {
  auto body = run(true, iv, plaintext.data(), plaintext.size());
  if (!body) return {};
  // Wire form: the 16 IV bytes, then the ciphertext. An empty result means failure.
  Bytes out(iv, iv + 16);
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Bytes StreamingCipher::encryptWithIndex(const Bytes& plaintext, std::uint16_t index) const {
  if (!usesTable() || index > usableTableLength()) return {};
  const Bytes iv = ivAt(index);
  auto body = run(true, iv.data(), plaintext.data(), plaintext.size());
  if (!body) return {};
  // Wire form: the table index as 2 big-endian bytes (index 0x0123 gives 01 23), then the
  // ciphertext.
  Bytes out{static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Bytes StreamingCipher::encrypt(const Bytes& plaintext) const {
  if (usesTable()) {
    std::uint16_t random = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
    // The random index is reduced to the range from 0 below the usable table length.
    return encryptWithIndex(plaintext, static_cast<std::uint16_t>(random % usableTableLength()));
  }
  std::uint8_t iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) return {};
  return encryptWithIv(plaintext, iv);
}

std::optional<Bytes> StreamingCipher::decrypt(const std::uint8_t* data, std::size_t size) const {
  const std::size_t ivField = usesTable() ? 2 : 16;
  // The minimum size is the IV field plus, for AES, one 16-byte block, so an AES table datagram
  // needs at least 18 bytes.
  if (size < ivField + (isAes() ? 16 : 0)) return std::nullopt;
  Bytes iv;
  if (usesTable()) {
    // The first two bytes are the big-endian table index written by encryptWithIndex, and an index
    // beyond the usable length is rejected.
    const std::size_t index = static_cast<std::size_t>(data[0]) << 8 | data[1];
    if (index > usableTableLength()) return std::nullopt;
    iv = ivAt(static_cast<std::uint16_t>(index));
  } else {
    iv.assign(data, data + 16);
  }
  return run(false, iv.data(), data + ivField, size - ivField);
}

// ---- Client -------------------------------------------------------------------------------------

UdpStreamingClient::~UdpStreamingClient() { close(); }

void UdpStreamingClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UdpStreamingClient::start(const StreamingOffer& offer, const std::string& fallbackHost) {
  // All per-session state is reset first, so a failed restart leaves no old socket, cipher or
  // flags behind.
  close();
  cipher_.reset();
  error_.clear();
  sessionId_ = offer.sessionId;
  counter_ = 0;
  routerReceivesUs_ = false;
  unavailable_ = false;
  // Crypto type 0 means plaintext datagrams, so no key or cipher is built.
  if (offer.cryptoType != 0) {
    auto key = StreamingKeys::deriveKey(offer.password);
    if (!key) {
      error_ = "cannot derive a key from the offered password";
      return false;
    }
    Bytes table;
    if (offer.bytesInIvField > 0) {
      auto built = StreamingKeys::buildIvTable(*key, offer.bytesInIvField);
      if (!built) {
        error_ = "cannot build the IV table";
        return false;
      }
      table = std::move(*built);
    }
    cipher_ = StreamingCipher::create(offer.cryptoType, *key, std::move(table));
    if (!cipher_) {
      error_ = "unsupported offer: crypto type " + std::to_string(offer.cryptoType);
      return false;
    }
  }
  // The socket is opened only once the cipher is ready, so a crypto failure leaves no open
  // descriptor. On failure, connectSocket fills error_ and fd_ becomes -1.
  fd_ = offer.connectSocket(fallbackHost, SOCK_CLOEXEC, error_);
  return fd_ >= 0;
}

std::uint16_t UdpStreamingClient::localPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // The result is 0 before start() or when getsockname fails. IPv6 and IPv4 keep the port in
  // different structures.
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool UdpStreamingClient::sendRaw(const Bytes& datagram) {
  if (fd_ < 0) {
    error_ = "not started";
    return false;
  }
  const ssize_t sent = ::send(fd_, datagram.data(), datagram.size(), 0);
  // A UDP send is all or nothing, so any count other than the full size is treated as an error.
  if (sent != static_cast<ssize_t>(datagram.size())) {
    error_ = std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool UdpStreamingClient::sendDatagram(std::uint8_t kind, const Bytes& payload, std::optional<std::uint32_t> counter) {
  Bytes plain(cipher_ ? kHeaderEncrypted : kHeaderPlain);
  plain[0] = 1;
  plain[2] = kind;
  putBig(plain.data() + 3, sessionId_, 8);
  if (cipher_) {
    // An explicit counter is used as given and becomes the new base for later sends. Otherwise the
    // counter increments, going from 0xFFFFFFFF to 1 so that 0 is never sent implicitly; counter_
    // = 5 gives 6.
    const std::uint32_t next = counter ? *counter : (counter_ == 0xFFFFFFFFu ? 1 : counter_ + 1);
    counter_ = next;
    putBig(plain.data() + 11, next, 4);
  }
  plain.insert(plain.end(), payload.begin(), payload.end());
  // Plaintext mode sends the 11-byte header and payload as they are, with no counter.
  if (!cipher_) return sendRaw(plain);
  Bytes datagram = cipher_->encrypt(plain);
  if (datagram.empty()) {
    error_ = "encryption failed";
    return false;
  }
  return sendRaw(datagram);
}

bool UdpStreamingClient::sendStreamData(std::uint16_t token, const Bytes& packet, std::optional<std::uint32_t> counter) {
  // encodeStreamData returns empty when the packet does not fit, which is reported here as too
  // large.
  Bytes message = encodeStreamData(token, packet.data(), packet.size());
  if (message.empty()) {
    error_ = "stream packet too large";
    return false;
  }
  return sendDatagram(kDatagramMedia, message, counter);
}

std::optional<StreamingDatagram> UdpStreamingClient::receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // 65536 bytes holds any UDP payload, so recv never truncates a datagram.
  Bytes buffer(65536);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The deadline covers the whole call, including datagrams that arrive but are skipped as
    // unreadable.
    if (left < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    // A poll interrupted by a signal is retried with the remaining time. A poll failure or
    // time-out gives nullopt.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    const std::size_t size = static_cast<std::size_t>(n);
    Bytes plain;
    std::size_t header = kHeaderPlain;
    if (cipher_) {
      // A datagram that fails to decrypt or is shorter than its header is counted in unreadable_
      // and skipped, and the loop waits for the next one.
      auto decrypted = cipher_->decrypt(buffer.data(), size);
      if (!decrypted || decrypted->size() < kHeaderEncrypted) {
        ++unreadable_;
        continue;
      }
      plain = std::move(*decrypted);
      header = kHeaderEncrypted;
    } else {
      if (size < kHeaderPlain) {
        ++unreadable_;
        continue;
      }
      plain.assign(buffer.begin(), buffer.begin() + n);
    }
    StreamingDatagram datagram;
    datagram.version = plain[0];
    datagram.kind = plain[2];
    datagram.sessionId = getBig(plain.data() + 3, 8);
    // Plaintext datagrams carry no counter, so 0 is reported for them.
    datagram.counter = cipher_ ? static_cast<std::uint32_t>(getBig(plain.data() + 11, 4)) : 0;
    datagram.payload.assign(plain.begin() + static_cast<std::ptrdiff_t>(header), plain.end());
    // wireSize is the size as received, before decryption and header removal.
    datagram.wireSize = size;
    return datagram;
  }
}

// Returns true only for the two UDP-status ops it consumes. An unavailable notice also clears any
// earlier receive acknowledgement.
bool UdpStreamingClient::onLinkMessage(const Message& m) {
  if (m.op == opUdpStreamingRxOk) {
    routerReceivesUs_ = true;
    return true;
  }
  if (m.op == opUdpStreamingUnavailable) {
    unavailable_ = true;
    routerReceivesUs_ = false;
    return true;
  }
  return false;
}

// Builds the JSON body with the client timestamp and whether UDP reception is reported as working.
nlohmann::json roundtripBody(std::uint64_t clientTs, bool udpRxOk) {
  return nlohmann::json{{"clientTs", clientTs}, {"skuUdpRxOk", udpRxOk}};
}

}  // namespace TestClient
