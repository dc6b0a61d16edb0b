#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "config/CertificateDescriptor.h"

// The facts of a certificate that the router logs, compares and hashes. Any thread may
// call; the functions use only their arguments and log nothing.
namespace Crypto {

enum CertificateDates : int { cdValid = 0, cdNotYetValid = 1, cdExpired = 2 };
// Whether now lies inside the certificate's validity (a failed comparison counts as
// outside on that side).
CertificateDates checkCertificateDates(X509* certificate);

// Fills the members of a cleared descriptor (the element lists are appended to).
// False only for a null certificate.
bool fillCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor);

// Eight labelled lines (subject, issuer, selfSigned, version, notBefore, notAfter,
// serial, fingerprint), or "null certificate".
std::string describeCertificate(X509* certificate);

// The library's printed form of a time ("Jan  2 03:04:05 2030 GMT"); false when
// nothing was printed.
bool asn1TimeToText(const ASN1_TIME* time, std::string& text);

// Serial bytes as upper-case hex pairs joined by the first character of `separator`
// (none when null or empty); "" for a null certificate or a serial of 0.
std::string certificateSerialHex(X509* certificate, const char* separator);

// The value of the first subject entry whose key equals `key` exactly; "" when none.
std::string certificateSubjectValue(X509* certificate, const std::string& key);
std::string subjectElementValue(const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
                                const std::string& key);

}  // namespace Crypto
