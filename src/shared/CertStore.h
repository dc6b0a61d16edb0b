#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "shared/Crypto/CertificateTypes.h"

// The 64-byte store key constant as 128 hexadecimal characters. It must equal the
// constant of the tool that writes store files; the value here is a placeholder of
// this project, so configure with cmake -DZT_CERTSTORE_KEY_HEX=<128 hex digits> to read
// files written with another key.
#ifndef ZT_CERTSTORE_KEY_HEX
#define ZT_CERTSTORE_KEY_HEX                                                      \
  "D4E3BD83BC586D56DBDCDEA5B18F0BE1D0BBE1E442297C47C41E5877681849B5" \
  "3CEA35FCB6B4069FBB477912685CB1D5FED0024C2F548BA3AA57B1619FDA9DFB"
#endif

// The decrypted document of a store file.
namespace ConfigurationObjects {

class CertStoreCertificate : public ConfigurationObjectBase {
 public:
  void clear();

  std::string id;              // the name used in "@certstore://" references
  std::string certificatePem;  // PEM, or a certificate reference
  std::string privateKeyPem;   // PEM, may be empty
  // Parsed at load, never serialised; makes the record move-only.
  Crypto::X509Ptr certificate;
  std::string tags;  // separated by any of blank, ',', ';' and tab
};

class KvPair : public ConfigurationObjectBase {
 public:
  void clear();

  std::string key;
  std::string tags;
};

class CertStore : public ConfigurationObjectBase {
 public:
  void clear();
  // Reads the JSON text. False for a null or empty text, invalid JSON (comments are
  // invalid) or a document that is not an object; `error` (when given) then says why
  // and the record is empty. A list is read all or nothing: one that is not an array,
  // or holds an element that is not an object or a certificate without a string "id"
  // or "certificatePem", is dropped whole with a warning naming it, and the rest of
  // the document is still read (true). An optional text member of another type reads
  // as empty, with a warning.
  bool deserialize(const char* text, std::string* error = nullptr);

  std::string id;  // read, not used
  std::vector<CertStoreCertificate> certificates;
  std::vector<KvPair> kvp;  // read and kept, never looked up
};

}  // namespace ConfigurationObjects

// The process's certificate store: certificates with private keys and tags, read from
// an encrypted file and looked up by id or tag.
//
// File layout (offsets in bytes):
//   0   16  "Ombrel CertStore"
//   16  16  not read
//   32   1  format version 1
//   33  17  not read
//   50  16  key salt
//   66  32  SHA-256 of bytes 0..65 followed by bytes 98..end
//   98  ..  body: one AES-256-CBC message of Crypto::Transformer (16-byte IV, PKCS#7
//           ciphertext) whose plaintext is the JSON document, optionally NUL-ended
// The key is Crypto::deriveKeyFromHex of buildKeyMaterial(password, salt).
//
// Any thread: every member takes the recursive mutex (a certificate reference resolved
// during a load may call back into the same store on the same thread, and finds
// nothing because the store is not loaded yet). Owned by the process globals.
class CertStore {
 public:
  static constexpr size_t kHeaderLength = 98;
  static constexpr size_t kKeySaltLength = 16;
  // Larger files are refused rather than read into memory.
  static constexpr size_t kMaxFileLength = 64u << 20;

  CertStore() = default;
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;
  ~CertStore();

  // Reads the file and loads it with loadFromBuffer. False without a message when the
  // file cannot be opened; "Invalid certstore file size" / "Cannot read certstore"
  // (error) for a short, oversized or unreadable file.
  bool load(const char* path, const char* passwordHex);

  // Either ends loaded with every entry checked, or (every failure logged once at
  // error level) empty and not loaded. A store of exactly the header is loaded and
  // empty whatever the password.
  bool loadFromBuffer(const uint8_t* bytes, size_t size, const char* passwordHex);

  // Frees every entry's parsed certificate, empties the document, not loaded.
  void clear();

  bool isLoaded() const;
  std::string fileName() const;

  // The PEM texts of the first entry whose id matches exactly (the key may be empty).
  // Not found: "Cannot find certificate for '%s'" / "Cannot find private key for '%s'"
  // (error), pem emptied, false.
  bool getCertificatePem(const std::string& id, std::string& pem) const;
  bool getPrivateKeyPem(const std::string& id, std::string& pem) const;

  // The id of the first entry, in file order, carrying the tag (exact, case-sensitive
  // match of one piece of its tags text). None: id emptied, false.
  bool findIdByTag(const std::string& tag, std::string& id) const;
  // The ids of every entry carrying the tag, in file order.
  std::vector<std::string> idsByTag(const std::string& tag) const;
  // The union of idsByTag over the tags, each id once, sorted.
  std::set<std::string> idsForTags(const std::vector<std::string>& tags) const;

  // The key material text: the key constant (bytes 11 and 12 exchanged) as 128
  // upper-case hexadecimal characters, the password exactly as given (null: empty),
  // then the salt as 32 upper-case hexadecimal characters.
  static std::string buildKeyMaterial(const char* password, const uint8_t* salt);

 private:
  bool loadLocked(const uint8_t* bytes, size_t size);
  // True when the store is loaded; otherwise logs "No or invalid certstore" (debug).
  bool usableLocked() const;
  const ConfigurationObjects::CertStoreCertificate* findByIdLocked(const std::string& id) const;

  mutable std::recursive_mutex mutex_;
  // State below is guarded by mutex_.
  ConfigurationObjects::CertStore document_;
  std::string fileName_;  // last given to load
  std::string password_;  // last given to loadFromBuffer; wiped when replaced or destroyed
  bool loaded_ = false;   // true only after a completely successful load
  std::array<uint8_t, kHeaderLength> header_{};  // of the last load attempt
};
