#pragma once

// The small records that recur throughout the configuration files: a network address,
// a certificate with its key, a named identity, a typed list of restriction strings and
// the TLS verification settings.

#include <cstdint>
#include <string>
#include <vector>

#include "config/RecordFields.h"

namespace ConfigurationObjects {

// Restriction list kinds ("type" of StringRestrictionList and NetworkAddressRestrictionList).
enum RestrictionType : int32_t {
    rtNone = 0,
    rtWhitelist = 1,
    rtBlacklist = 2,
};

// What the strings of an extended group restriction are matched against.
enum RestrictionElementsType : int32_t {
    retUndefined = 0,
    retCertificateSubjectElement = 2,  // the subject element keyed "1.3.6.1.4.1.32473.1"
    retCertificateSerialNumber = 3,
    retCertificateFingerprint = 4,
    retCertificateSubject = 5,
    retCertificateIssuer = 6,
};

// A host text (numeric address or, where the user resolves names, a host name) and a
// port; several users treat a port of 0 or below as not given.
class NetworkAddress : public ConfigurationObjectBase {
public:
    std::string address;
    int32_t port = 0;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NetworkAddress;
        return std::make_tuple(keep("address", &R::address), keep("port", &R::port));
    }
};
ZT_CONFIG_RECORD_IO(NetworkAddress);

// A certificate (with its chain when needed) and its private key, each PEM text or a
// reference ("@certstore://id", "@file://path", "@path") resolved when used.
class SecurityCertificate : public ConfigurationObjectBase {
public:
    std::string certificate;
    std::string key;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = SecurityCertificate;
        return std::make_tuple(withDefault("certificate", &R::certificate), withDefault("key", &R::key));
    }
};
ZT_CONFIG_RECORD_IO(SecurityCertificate);

// One entry of "additionalIdentities": the TLS server name it answers and its identity.
class NamedIdentity : public ConfigurationObjectBase {
public:
    std::string name;
    SecurityCertificate certificate;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NamedIdentity;
        return std::make_tuple(keep("name", &R::name), section("certificate", &R::certificate));
    }
};
ZT_CONFIG_RECORD_IO(NamedIdentity);

class StringRestrictionList : public ConfigurationObjectBase {
public:
    RestrictionType type = rtNone;
    RestrictionElementsType elementsType = retUndefined;
    std::vector<std::string> elements;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = StringRestrictionList;
        return std::make_tuple(withDefault("type", &R::type), withDefault("elementsType", &R::elementsType),
                               list("elements", &R::elements));
    }
};
ZT_CONFIG_RECORD_IO(StringRestrictionList);

// How far ends' certificates are verified: the server's "tls", "statusUpload"."tls" and
// "discovery"."kavrel"."tls". The trust lists restrict access, so an unusable value in
// them is a fatal read issue.
class Tls : public ConfigurationObjectBase {
public:
    bool verifyPeers = true;
    bool allowSelfSignedCertificates = false;
    std::vector<std::string> caCertificates;   // PEM texts or references
    StringRestrictionList subjectRestrictions; // held; no verification consults it
    StringRestrictionList issuerRestrictions;  // held; no verification consults it
    std::vector<std::string> crlSerials;       // even-length hex, ":" optional, any case
    bool useOsTrustStore = true;               // held; no verification consults it

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = Tls;
        return std::make_tuple(withDefault("verifyPeers", &R::verifyPeers),
                               withDefault("allowSelfSignedCertificates", &R::allowSelfSignedCertificates),
                               list("caCertificates", &R::caCertificates).restricting(),
                               section("subjectRestrictions", &R::subjectRestrictions),
                               section("issuerRestrictions", &R::issuerRestrictions),
                               list("crlSerials", &R::crlSerials).restricting(),
                               withDefault("useOsTrustStore", &R::useOsTrustStore));
    }
};
ZT_CONFIG_RECORD_IO(Tls);

}  // namespace ConfigurationObjects
