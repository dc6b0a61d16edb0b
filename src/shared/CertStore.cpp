/*
 * Loads an encrypted certificate store and answers lookups on it by id or tag. load reads the file
 * and passes the bytes to loadFromBuffer, which keeps the header and runs loadLocked. loadLocked
 * checks the magic and version and verifies a digest over the header and body. It then derives a
 * key from a built-in constant, the password and the file's salt, decrypts with AES-256-CBC and
 * parses the JSON through ConfigurationObjects::CertStore::deserialize. Last, it loads each
 * certificate. One recursive mutex guards the document, flags and password. Every failed load
 * empties the store, and password and key texts are wiped after use.
 */
#include "shared/CertStore.h"

#include <sys/stat.h>

#include <cstring>
#include <optional>

#include <openssl/crypto.h>

#include "config/JsonConvert.h"
#include "shared/Crypto/ByteArray.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/Digester.h"
#include "shared/Crypto/KeyDerivation.h"
#include "shared/Crypto/Transformer.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

namespace {

constexpr char kTag[] = "CertStore";
constexpr char kMagic[] = "Ombrel CertStore";
constexpr size_t kMagicLength = sizeof(kMagic) - 1;
// Header layout by byte offset: magic from 0, version byte at 32, key salt at 50, the stored
// 32-byte digest at 66; the encrypted body starts at kHeaderLength.
constexpr size_t kVersionOffset = 32;
constexpr uint8_t kVersion = 1;
constexpr size_t kKeySaltOffset = 50;
constexpr size_t kDigestOffset = 66;
constexpr size_t kDigestLength = 32;
// Separators between the tags of an entry's "tags" text.
constexpr char kTagDelimiters[] = " ,;\t";

// The constant comes from a build macro; the static_assert below stops a build whose macro is not
// 128 hexadecimal characters.
constexpr char kKeyConstantHex[] = ZT_CERTSTORE_KEY_HEX;
constexpr size_t kKeyConstantLength = 64;

// constexpr so that the static_assert can run it at compile time.
constexpr bool isHexDigits(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
// sizeof counts the terminator: 2 * 64 + 1 = 129.
static_assert(sizeof(kKeyConstantHex) == 2 * kKeyConstantLength + 1 &&
                  isHexDigits(kKeyConstantHex, 2 * kKeyConstantLength),
              "ZT_CERTSTORE_KEY_HEX must be 128 hexadecimal characters");

// Wipes a text that held a password or key material.
void wipe(std::string& text) {
  // OPENSSL_cleanse overwrites the characters in a way the compiler keeps; clear alone would only
  // reset the length and leave them in memory.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

bool entryHasTag(const ConfigurationObjects::CertStoreCertificate& entry, const std::string& tag) {
  if (entry.tags.empty()) return false;
  // Matches whole tags only: "tls, client" holds "client" but not "cli".
  for (const auto& piece : Utils::split(entry.tags, kTagDelimiters)) {
    if (piece == tag) return true;
  }
  return false;
}

}  // namespace

// ---- The document -----------------------------------------------------------------

namespace ConfigurationObjects {

namespace {

// Reads an optional string member: absent leaves the default (empty); present with
// another type reads as empty, with a warning naming it.
void readOptionalText(const nlohmann::json& object, const char* key, std::string& member, const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end()) return;
  if (!found->is_string()) {
    ZT_LOG_W(kTag, "%s: \"%s\" is not a string - read as empty", where.c_str(), key);
    member.clear();
    return;
  }
  member = found->get<std::string>();
}

// An empty string passes. On failure the member is left as it was, and error names the place, such
// as "certificates[2]: "id" missing or not a string".
bool readRequiredText(const nlohmann::json& object, const char* key, std::string& member, std::string& error,
                      const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    error = where + ": \"" + key + "\" missing or not a string";
    return false;
  }
  member = found->get<std::string>();
  return true;
}

// Reads the list under `key` all or nothing: absent leaves `out` empty; a value that
// is not an array, or one element that readElement cannot read, leaves it empty too
// and names the list in a warning. The rest of the document is read either way.
template <typename Element, typename ReadElement>
void readList(const nlohmann::json& document, const char* key, std::vector<Element>& out, ReadElement readElement) {
  // Cleared first, so an absent or dropped list never keeps entries from an earlier read.
  out.clear();
  const auto found = document.find(key);
  if (found == document.end()) return;
  std::string reason;
  if (!found->is_array()) {
    reason = std::string("\"") + key + "\" is not an array";
  } else {
    for (size_t i = 0; i < found->size(); ++i) {
      const auto& element = (*found)[i];
      const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
      Element entry;
      if (!element.is_object()) {
        reason = where + " is not an object";
      } else if (readElement(element, where, entry, reason)) {
        out.push_back(std::move(entry));
        continue;
      }
      // The first unreadable element stops the loop, and the non-empty reason then empties the
      // whole list.
      break;
    }
  }
  if (reason.empty()) return;
  out.clear();
  ZT_LOG_W(kTag, "the \"%s\" list of the store was dropped: %s", key, reason.c_str());
}

}  // namespace

// Only clears; CertStore::clear wipes the private key text before it calls this.
void CertStoreCertificate::clear() {
  id.clear();
  certificatePem.clear();
  privateKeyPem.clear();
  certificate.reset();
  tags.clear();
}

void KvPair::clear() {
  key.clear();
  tags.clear();
}

void CertStore::clear() {
  id.clear();
  certificates.clear();
  kvp.clear();
}

bool CertStore::deserialize(const char* text, std::string* error) {
  std::string reason;
  // A lambda, so that every early return reaches the single cleanup below.
  const bool ok = [&] {
    if (text == nullptr || *text == '\0') {
      reason = "empty document";
      return false;
    }
    std::optional<nlohmann::json> parsed = ConfigurationObjects::JsonConvert::parseDocument(text, &reason);
    if (!parsed) return false;
    const nlohmann::json& document = *parsed;
    // Runs only after a successful parse; a failed parse is emptied at the cleanup instead.
    clear();
    if (!document.is_object()) {
      reason = "the document is not an object";
      return false;
    }
    readOptionalText(document, "id", id, "store");
    readList(document, "certificates", certificates,
             [](const nlohmann::json& element, const std::string& where, CertStoreCertificate& entry,
                std::string& error) {
               if (!readRequiredText(element, "id", entry.id, error, where) ||
                   !readRequiredText(element, "certificatePem", entry.certificatePem, error, where)) {
                 return false;
               }
               readOptionalText(element, "privateKeyPem", entry.privateKeyPem, where);
               readOptionalText(element, "tags", entry.tags, where);
               return true;
             });
    // This reader always returns true, so the kvp list is dropped only when it is not an array or
    // one element is not an object.
    readList(document, "kvp", kvp,
             [](const nlohmann::json& element, const std::string& where, KvPair& pair, std::string&) {
               readOptionalText(element, "key", pair.key, where);
               readOptionalText(element, "tags", pair.tags, where);
               return true;
             });
    return true;
  }();
  if (!ok) {
    clear();
    if (error != nullptr) *error = reason;
  }
  return ok;
}

}  // namespace ConfigurationObjects

// ---- The store --------------------------------------------------------------------

CertStore::~CertStore() {
  // The password is wiped here as well, because clear() leaves it in place.
  clear();
  wipe(password_);
}

// The material is the hex of the 64-byte constant (128 characters, with bytes 11 and 12 swapped),
// then the password text as given, then the salt in hex. The decoded constant is cleansed before
// return.
std::string CertStore::buildKeyMaterial(const char* password, const uint8_t* salt) {
  uint8_t constant[kKeyConstantLength];
  Utils::hexToBytes(kKeyConstantHex, 2 * kKeyConstantLength, constant, sizeof constant);
  std::swap(constant[11], constant[12]);
  std::string material = Utils::toHex(constant, sizeof constant);
  OPENSSL_cleanse(constant, sizeof constant);
  if (password != nullptr) material += password;
  material += Utils::toHex(salt, kKeySaltLength);
  return material;
}

bool CertStore::load(const char* path, const char* passwordHex) {
  ZT_LOG_I(kTag, "Loading '%s'", path != nullptr ? path : "");
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  fileName_ = path != nullptr ? path : "";
  // Unlocked for the file read, so lookups on other threads are not held up; loadFromBuffer locks
  // again.
  lock.unlock();

  Utils::UniqueFile file(Utils::openFile(path, "rb"));
  struct stat status {};
  // A directory or device fails the S_ISREG test, and the store is emptied like on any other
  // failure.
  if (!file || fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
    // The caller reports a store it cannot open; a failed load still empties the store.
    clear();
    return false;
  }
  const auto size = static_cast<size_t>(status.st_size);
  // The size is bounded before the buffer is allocated.
  if (size < kHeaderLength || size > kMaxFileLength) {
    ZT_LOG_E(kTag, "Invalid certstore file size");
    clear();
    return false;
  }
  ByteArray bytes;
  bytes.append(nullptr, size);
  if (std::fread(bytes.data(), 1, size, file.get()) != size) {
    ZT_LOG_E(kTag, "Cannot read certstore");
    clear();
    return false;
  }
  return loadFromBuffer(bytes.data(), bytes.size(), passwordHex);
}

bool CertStore::loadFromBuffer(const uint8_t* bytes, size_t size, const char* passwordHex) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The old password is wiped before the new one replaces it. The header is zeroed, so a rejected
  // buffer keeps nothing of an earlier file.
  clear();
  wipe(password_);
  password_ = passwordHex != nullptr ? passwordHex : "";
  header_.fill(0);
  // Checked again for callers that hand in a buffer directly rather than through load.
  if (bytes == nullptr || size < kHeaderLength) {
    ZT_LOG_E(kTag, "Invalid certstore file size");
    return false;
  }
  std::memcpy(header_.data(), bytes, kHeaderLength);
  if (!loadLocked(bytes, size)) {
    clear();
    return false;
  }
  // Set only after every step succeeded; each lookup checks it through usableLocked.
  loaded_ = true;
  return true;
}

// Each failure logs its line and answers false; every object made here is owned by a
// local and freed on return, and the caller empties the store.
bool CertStore::loadLocked(const uint8_t* bytes, size_t size) {
  // kMagicLength leaves out the terminator, so only the text's characters are compared.
  if (std::memcmp(bytes, kMagic, kMagicLength) != 0) {
    ZT_LOG_E(kTag, "Not an Ombrel CertStore");
    return false;
  }
  if (bytes[kVersionOffset] != kVersion) {
    ZT_LOG_E(kTag, "Unsupported certstore version");
    return false;
  }

  Crypto::Digester digester;
  if (!digester.init()) {
    ZT_LOG_E(kTag, "Cannot create digestor");
    return false;
  }
  // The first chunk covers magic, version and salt up to the stored digest; the digest bytes
  // themselves are never hashed.
  if (!digester.update(bytes, kDigestOffset)) {
    ZT_LOG_E(kTag, "Cannot digest chunk 1");
    return false;
  }
  // A header-only file has no body to hash.
  if (size != kHeaderLength && !digester.update(bytes + kHeaderLength, size - kHeaderLength)) {
    ZT_LOG_E(kTag, "Cannot digest chunk 2");
    return false;
  }
  if (!digester.finalize()) {
    ZT_LOG_E(kTag, "Digest failure");
    return false;
  }
  // The length is checked first so that only 32 bytes of digest() are compared; CRYPTO_memcmp
  // takes the same time wherever the bytes differ.
  if (digester.digestLength() != kDigestLength ||
      CRYPTO_memcmp(digester.digest(), bytes + kDigestOffset, kDigestLength) != 0) {
    ZT_LOG_E(kTag, "CertStore has been corrupted");
    return false;
  }
  // A verified store with no body loads empty, without a key being derived.
  if (size == kHeaderLength) return true;

  std::string material = buildKeyMaterial(password_.c_str(), bytes + kKeySaltOffset);
  const std::optional<ByteArray> key = Crypto::deriveKeyFromHex(material.c_str());
  wipe(material);
  if (!key) {
    ZT_LOG_E(kTag, "Password failure");
    return false;
  }
  // 256 is the key length in bits. A decryptor that reports another direction is refused.
  const auto decryptor = Crypto::newDecryptor(Crypto::ciAes256Cbc, key->data(), 256);
  if (!decryptor || decryptor->direction() != Crypto::tdDecrypt) {
    ZT_LOG_E(kTag, "newDecryptor failed");
    return false;
  }
  const size_t bodyLength = size - kHeaderLength;
  ByteArray plain;
  plain.append(nullptr, bodyLength + Crypto::kTransformOverhead);
  // A result of 0 counts as failure, so an empty plain text is also refused.
  const size_t plainLength = decryptor->transform(bytes + kHeaderLength, bodyLength, 0, plain.data());
  if (plainLength == 0) {
    ZT_LOG_E(kTag, "Cannot decrypt certstore");
    return false;
  }
  // The document ends at its first NUL (writers may store the terminator).
  const char* text = reinterpret_cast<const char*>(plain.data());
  // When no NUL is present, strnlen stops at plainLength, so the copy never reads past the
  // decrypted bytes.
  std::string json(text, strnlen(text, plainLength));
  std::string reason;
  const bool parsed = document_.deserialize(json.c_str(), &reason);
  wipe(json);
  if (!parsed) {
    ZT_LOG_E(kTag, "CertStore is corrupted: %s", reason.c_str());
    return false;
  }

  for (auto& entry : document_.certificates) {
    // deserialize accepts empty strings, so empty ids and contents are refused here; one bad entry
    // fails the whole store.
    if (entry.id.empty()) {
      ZT_LOG_E(kTag, "Certificate has no ID");
      return false;
    }
    if (entry.certificatePem.empty()) {
      ZT_LOG_E(kTag, "Certificate has no content");
      return false;
    }
    std::string error;
    // Only the certificate is parsed; the private key stays as PEM text in privateKeyPem and is
    // returned as such by getPrivateKeyPem.
    auto loadedCertificate =
        Crypto::loadCertificateAndKey(entry.certificatePem, std::string(), Crypto::krNone, &error);
    if (!loadedCertificate || !loadedCertificate->certificate) {
      ZT_LOG_E(kTag, "Certificate and/or keys could not be loaded [%s] for '%s'", error.c_str(), entry.id.c_str());
      return false;
    }
    entry.certificate = std::move(loadedCertificate->certificate);
    ZT_LOG_I(kTag, "loaded '%s'", entry.id.c_str());
  }
  return true;
}

void CertStore::clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Certificate objects are freed and key texts wiped before document_.clear() drops the entries.
  for (auto& entry : document_.certificates) {
    entry.certificate.reset();
    wipe(entry.privateKeyPem);
  }
  document_.clear();
  loaded_ = false;
}

bool CertStore::isLoaded() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return loaded_;
}

std::string CertStore::fileName() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return fileName_;
}

bool CertStore::usableLocked() const {
  if (loaded_) return true;
  ZT_LOG_D(kTag, "No or invalid certstore");
  return false;
}

// The first entry with this id wins. The pointer points into document_ and stays valid only while
// the lock is held, so callers copy what they need.
const ConfigurationObjects::CertStoreCertificate* CertStore::findByIdLocked(const std::string& id) const {
  for (const auto& entry : document_.certificates) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

bool CertStore::getCertificatePem(const std::string& id, std::string& pem) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Cleared first, so every false answer leaves pem empty.
  pem.clear();
  if (!usableLocked()) return false;
  const auto* entry = findByIdLocked(id);
  if (entry == nullptr) {
    ZT_LOG_E(kTag, "Cannot find certificate for '%s'", id.c_str());
    return false;
  }
  pem = entry->certificatePem;
  return true;
}

bool CertStore::getPrivateKeyPem(const std::string& id, std::string& pem) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  pem.clear();
  if (!usableLocked()) return false;
  const auto* entry = findByIdLocked(id);
  if (entry == nullptr) {
    ZT_LOG_E(kTag, "Cannot find private key for '%s'", id.c_str());
    return false;
  }
  pem = entry->privateKeyPem;
  return true;
}

// Answers the first entry in document order that carries the tag.
bool CertStore::findIdByTag(const std::string& tag, std::string& id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  id.clear();
  if (!usableLocked()) return false;
  for (const auto& entry : document_.certificates) {
    if (entryHasTag(entry, tag)) {
      id = entry.id;
      return true;
    }
  }
  ZT_LOG_D(kTag, "Cannot find element with tag '%s'", tag.c_str());
  return false;
}

std::vector<std::string> CertStore::idsByTag(const std::string& tag) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> ids;
  if (!usableLocked()) return ids;
  for (const auto& entry : document_.certificates) {
    if (entryHasTag(entry, tag)) ids.push_back(entry.id);
  }
  return ids;
}

std::set<std::string> CertStore::idsForTags(const std::vector<std::string>& tags) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::set<std::string> ids;
  for (const auto& tag : tags) {
    // idsByTag takes mutex_ again; the recursive mutex allows this. The set drops ids found under
    // several tags and sorts them. An unusable store yields an empty set, with one debug line per
    // tag.
    for (auto& id : idsByTag(tag)) ids.insert(std::move(id));
  }
  return ids;
}
