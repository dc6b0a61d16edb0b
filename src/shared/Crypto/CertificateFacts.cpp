/*
 * Reads facts out of an X509 certificate with OpenSSL: validity against the current time, printed
 * dates, the serial and SHA-1 fingerprint as separated hex, and subject and issuer names split
 * into key/value pairs from their one-line form. fillCertificateDescriptor gathers them into a
 * descriptor, and describeCertificate prints that descriptor as labelled lines. Text passes
 * through memory BIOs; failures give empty text and clear the OpenSSL error queue.
 */
#include "shared/Crypto/CertificateFacts.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "shared/Crypto/Certificates.h"
#include "shared/Utils.h"

namespace Crypto {
namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free>;

std::string memoryBioText(BIO* bio, size_t limit) {
  char* data = nullptr;
  // The BIO keeps ownership of data. The text is copied, at most limit bytes, and an empty BIO
  // gives an empty string.
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) return std::string();
  return std::string(data, std::min(static_cast<size_t>(length), limit));
}

// "/C=US/CN=a" -> {"C","US"}, {"CN","a"}; a piece without '=' is all key.
template <typename Visit>
void forEachNameEntry(const std::string& oneLine, Visit visit) {
  size_t start = 0;
  // For "/C=US/CN=a", the leading '/' gives an empty piece, which is skipped; then come "C=US" and
  // "CN=a", and start passes the size, which ends the loop. A visit that returns true stops it
  // early.
  while (start <= oneLine.size()) {
    size_t end = oneLine.find('/', start);
    if (end == std::string::npos) end = oneLine.size();
    if (end > start) {
      const std::string piece = oneLine.substr(start, end - start);
      const size_t equals = piece.find('=');
      if (equals == std::string::npos) {
        if (visit(piece, std::string())) return;
      } else if (visit(piece.substr(0, equals), piece.substr(equals + 1))) {
        return;
      }
    }
    start = end + 1;
  }
}

std::string nameOneLine(const X509_NAME* name) {
  if (name == nullptr) return std::string();
  // With no buffer given, OpenSSL allocates the text, which must be freed with OPENSSL_free.
  char* text = X509_NAME_oneline(name, nullptr, 0);
  if (text == nullptr) return std::string();
  std::string result(text);
  OPENSSL_free(text);
  return result;
}

void appendElements(const std::string& oneLine, std::vector<ConfigurationObjects::CertificateSubjectElement>& out) {
  forEachNameEntry(oneLine, [&out](const std::string& key, const std::string& value) {
    ConfigurationObjects::CertificateSubjectElement element;
    element.key = key;
    element.value = value;
    out.push_back(std::move(element));
    return false;
  });
}

std::string publicKeyToPem(X509* certificate) {
  // The key stays owned by the certificate (get0) and is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (key == nullptr || !bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
    ERR_clear_error();
    return std::string();
  }
  return memoryBioText(bio.get(), SIZE_MAX);
}

}  // namespace

CertificateDates checkCertificateDates(X509* certificate) {
  // X509_cmp_current_time: -1 when the time is at or before now, 1 after, 0 on error.
  if (certificate == nullptr || X509_cmp_current_time(X509_get0_notBefore(certificate)) != -1) return cdNotYetValid;
  if (X509_cmp_current_time(X509_get0_notAfter(certificate)) == 1) return cdValid;
  return cdExpired;
}

bool asn1TimeToText(const ASN1_TIME* time, std::string& text) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (time == nullptr || !bio) return false;
  ASN1_TIME_print(bio.get(), time);
  ERR_clear_error();
  std::string printed = memoryBioText(bio.get(), 256);
  if (printed.empty()) return false;
  text = std::move(printed);
  return true;
}

std::string certificateSerialHex(X509* certificate, const char* separator) {
  if (certificate == nullptr) return std::string();
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  if (serial == nullptr) return std::string();
  BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
  if (number == nullptr) {
    ERR_clear_error();
    return std::string();
  }
  // A serial of zero has no bytes and yields an empty string. Only the first character of
  // separator is used, so ":" and ":-" both join with ':'.
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(number)));
  if (!bytes.empty()) BN_bn2bin(number, bytes.data());
  BN_free(number);
  if (bytes.empty()) return std::string();
  const char joiner = (separator != nullptr) ? separator[0] : '\0';
  return Utils::toHexWithSeparator(bytes.data(), bytes.size(), joiner);
}

std::string certificateSubjectValue(X509* certificate, const std::string& key) {
  if (certificate == nullptr) return std::string();
  std::string found;
  forEachNameEntry(nameOneLine(X509_get_subject_name(certificate)),
                   [&](const std::string& entryKey, const std::string& value) {
                     // The first subject entry with the key wins: key "CN" on "/C=US/CN=a" gives
                     // "a". No match leaves the result empty.
                     if (entryKey != key) return false;
                     found = value;
                     return true;
                   });
  return found;
}

std::string subjectElementValue(const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
                                const std::string& key) {
  for (const auto& element : elements)
    if (element.key == key) return element.value;
  return std::string();
}

bool fillCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor) {
  if (certificate == nullptr) return false;
  descriptor.subject = nameOneLine(X509_get_subject_name(certificate));
  // Elements are appended, not replaced, so a descriptor filled twice holds them twice.
  appendElements(descriptor.subject, descriptor.subjectElements);
  descriptor.issuer = nameOneLine(X509_get_issuer_name(certificate));
  appendElements(descriptor.issuer, descriptor.issuerElements);
  // X509_check_issued compares the issuer with the certificate's own subject and key extensions;
  // it does not verify the signature.
  descriptor.selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK;
  // OpenSSL counts versions from 0, so a v3 certificate (stored as 2) reads as 3.
  descriptor.version = static_cast<int32_t>(X509_get_version(certificate) + 1);
  // A date that cannot be printed leaves its field as it was.
  asn1TimeToText(X509_get0_notBefore(certificate), descriptor.notBefore);
  asn1TimeToText(X509_get0_notAfter(certificate), descriptor.notAfter);
  descriptor.serial = certificateSerialHex(certificate, ":");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (X509_digest(certificate, EVP_sha1(), digest, &digestLength) == 1) {
    descriptor.fingerprint = Utils::toHexWithSeparator(digest, digestLength, ':');
  } else {
    descriptor.fingerprint.clear();
  }
  descriptor.certificatePem = certificateToPem(certificate);
  descriptor.publicKeyPem = publicKeyToPem(certificate);
  // Errors that the lookups above may have queued are dropped, so later OpenSSL calls do not see
  // them.
  ERR_clear_error();
  return true;
}

std::string describeCertificate(X509* certificate) {
  if (certificate == nullptr) return "null certificate";
  ConfigurationObjects::CertificateDescriptor d;
  fillCertificateDescriptor(certificate, d);
  std::string text;
  text += "subject..........: [" + d.subject + "]\n";
  text += "issuer...........: [" + d.issuer + "]\n";
  text += std::string("selfSigned.......: [") + (d.selfSigned ? "1" : "0") + "]\n";
  text += "version..........: [" + std::to_string(d.version) + "]\n";
  text += "notBefore........: [" + d.notBefore + "]\n";
  text += "notAfter.........: [" + d.notAfter + "]\n";
  text += "serial...........: [" + d.serial + "]\n";
  text += "fingerprint......: [" + d.fingerprint + "]";
  return text;
}

}  // namespace Crypto
