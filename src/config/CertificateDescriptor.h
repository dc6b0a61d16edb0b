#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// One entry of a certificate name: its attribute short name ("C", "O", "CN", ...) and
// value. An entry with no "=" has an empty value.
class CertificateSubjectElement : public ConfigurationObjectBase {
public:
    CertificateSubjectElement() = default;
    CertificateSubjectElement(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}

    void clear()
    {
        key.clear();
        value.clear();
    }

    std::string key;
    std::string value;
};

// The plain description of one X.509 certificate: the texts the router logs, compares
// and hashes instead of handling the certificate itself. It has no JSON form.
//
// Filling (Crypto::fillCertificateDescriptor) replaces the texts but appends to the two
// element lists, so a descriptor is cleared before it is filled again.
class CertificateDescriptor : public ConfigurationObjectBase {
public:
    CertificateDescriptor() = default;

    // Empties every text and both element lists, selfSigned false, version 0; the base
    // members stay as they are.
    void clear();

    // Destroys every element in place; the list's storage is kept.
    static void clearElements(std::vector<CertificateSubjectElement>& elements) { elements.clear(); }

    std::string subject;     // one-line form: /C=US/O=Example/CN=router1
    std::string issuer;      // same form
    bool selfSigned = false;
    int32_t version = 0;     // X.509 version number plus 1 (3 for a v3 certificate)
    std::string notBefore;   // as the TLS library prints a time ("... GMT")
    std::string notAfter;
    std::string serial;      // upper-case hex bytes joined by ":"; empty when none
    std::string fingerprint; // SHA-1 of the certificate, upper-case hex bytes joined by ":"
    std::vector<CertificateSubjectElement> subjectElements;
    std::vector<CertificateSubjectElement> issuerElements;
    std::string certificatePem;
    std::string publicKeyPem;  // "PUBLIC KEY" (SubjectPublicKeyInfo)
};

}  // namespace ConfigurationObjects
