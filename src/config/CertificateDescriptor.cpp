/*
 * Resets a descriptor's texts, flags and both element lists, so a new fill appends to empty lists
 * rather than to old entries.
 */
#include "config/CertificateDescriptor.h"

namespace ConfigurationObjects {

void CertificateDescriptor::clear()
{
    subject.clear();
    issuer.clear();
    selfSigned = false;
    version = 0;
    notBefore.clear();
    notAfter.clear();
    serial.clear();
    fingerprint.clear();
    clearElements(subjectElements);
    clearElements(issuerElements);
    certificatePem.clear();
    publicKeyPem.clear();
}

}  // namespace ConfigurationObjects
