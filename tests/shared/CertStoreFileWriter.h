#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/CertStore.h"

// Writes certificate store files for tests, the way the store tool does, with the
// library's raw calls rather than the code under test: header, SHA-256 over header and
// body, and the body encrypted with AES-256-CBC under PBKDF2-HMAC-SHA1 of the key
// material. Salt and IV are fixed so every outcome is reproducible.
struct CertStoreFileWriter {
  std::string password = "A1B2C3D4";
  std::string document = R"({"id":"store","certificates":[],"kvp":[]})";
  bool nulTerminated = false;  // store the document's terminating NUL too
  bool withBody = true;        // false: a header-only file of 98 bytes
  uint8_t version = 1;
  uint8_t salt[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  uint8_t iv[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

  static std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  }

  static std::string upperHex(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
      text += kDigits[data[i] >> 4];
      text += kDigits[data[i] & 15];
    }
    return text;
  }

  // The key material text: constant with bytes 11 and 12 exchanged, password, salt.
  std::string keyMaterial() const {
    auto constant = hexBytes(ZT_CERTSTORE_KEY_HEX);
    std::swap(constant[11], constant[12]);
    return upperHex(constant.data(), constant.size()) + password + upperHex(salt, sizeof salt);
  }

  std::vector<uint8_t> body() const {
    const auto material = hexBytes(keyMaterial());
    static const char kSalt[] = "5a1e7c3b-90d2-4f68-a1b4-7c2e9d05f3a8";
    uint8_t key[32];
    if (PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(material.data()), static_cast<int>(material.size()),
                               reinterpret_cast<const unsigned char*>(kSalt), 36, 15000, sizeof key, key) != 1) {
      throw std::runtime_error("PBKDF2 failed");
    }
    const size_t plainLength = document.size() + (nulTerminated ? 1 : 0);
    std::vector<uint8_t> out(16 + plainLength + 16);
    std::memcpy(out.data(), iv, 16);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int n = 0, final = 0;
    const bool ok = EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    EVP_EncryptUpdate(context, out.data() + 16, &n,
                                      reinterpret_cast<const unsigned char*>(document.c_str()),
                                      static_cast<int>(plainLength)) == 1 &&
                    EVP_EncryptFinal_ex(context, out.data() + 16 + n, &final) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) throw std::runtime_error("AES encryption failed");
    out.resize(16 + static_cast<size_t>(n + final));
    return out;
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> file(CertStore::kHeaderLength, 0);
    std::memcpy(file.data(), "Ombrel CertStore", 16);
    for (size_t i = 16; i < 32; ++i) file[i] = static_cast<uint8_t>(0xA0 + i);  // ignored by readers
    file[32] = version;
    for (size_t i = 33; i < 50; ++i) file[i] = static_cast<uint8_t>(0x50 + i);  // ignored by readers
    std::memcpy(file.data() + 50, salt, sizeof salt);
    if (withBody) {
      const auto encrypted = body();
      file.insert(file.end(), encrypted.begin(), encrypted.end());
    }
    resealDigest(file);
    return file;
  }

  // Recomputes the digest at offset 66 over bytes 0..65 and 98..end.
  static void resealDigest(std::vector<uint8_t>& file) {
    std::vector<uint8_t> covered(file.begin(), file.begin() + 66);
    covered.insert(covered.end(), file.begin() + 98, file.end());
    unsigned int length = 0;
    if (EVP_Digest(covered.data(), covered.size(), file.data() + 66, &length, EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
  }
};
