#pragma once

// Local-network discovery ("discovery" with its five methods) and the router's own mDNS
// announcement ("advertising").

#include <cstdint>
#include <string>
#include <vector>

#include "config/RecordFields.h"
#include "config/TlsAndAddresses.h"

namespace ConfigurationObjects {

// "advertising" inside "ssdp" and "sap"; only "alwaysAdvertise" of "sap" is consulted.
class Advertising : public ConfigurationObjectBase {
public:
    bool enabled = false;
    int32_t intervalMs = 20000;
    bool alwaysAdvertise = false;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = Advertising;
        return std::make_tuple(withDefault("enabled", &R::enabled), withDefault("intervalMs", &R::intervalMs),
                               withDefault("alwaysAdvertise", &R::alwaysAdvertise));
    }
};
ZT_CONFIG_RECORD_IO(Advertising);

// "kavrel": SSDP announcements of the Kavrel platform service, interrogated over HTTPS.
class DiscoveryKavrel : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string interfaceName;
    SecurityCertificate security;  // client identity of the interrogation
    Tls tls;                       // verification of the interrogated service

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = DiscoveryKavrel;
        return std::make_tuple(withDefault("enabled", &R::enabled), section("tls", &R::tls),
                               section("security", &R::security), withDefault("interfaceName", &R::interfaceName));
    }
};
ZT_CONFIG_RECORD_IO(DiscoveryKavrel);

// "ssdp". A present section gets "255.255.255.255" for an empty address and 1900 for a
// port of 0 or below; the reset address stays empty with port 0.
class DiscoverySsdp : public ConfigurationObjectBase {
public:
    static constexpr const char* kDefaultAddress = "255.255.255.255";
    static constexpr int32_t kDefaultPort = 1900;

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    std::vector<std::string> searchTerms;  // held
    int32_t ageTimeoutMs = 30000;          // held
    Advertising advertising;               // held

    void clear() { resetRecord(*this); }
    void afterRead(const nlohmann::json& value, const ReadContext& ctx);
    static constexpr auto fields()
    {
        using R = DiscoverySsdp;
        return std::make_tuple(withDefault("enabled", &R::enabled), keep("interfaceName", &R::interfaceName),
                               section("address", &R::address), list("searchTerms", &R::searchTerms),
                               withDefault("ageTimeoutMs", &R::ageTimeoutMs), section("advertising", &R::advertising));
    }
};
ZT_CONFIG_RECORD_IO(DiscoverySsdp);

// "sap": SAP/SDP group adverts. A present section gets "224.2.127.254" for an empty
// address and 9875 for a port of 0 or below.
class DiscoverySap : public ConfigurationObjectBase {
public:
    static constexpr const char* kDefaultAddress = "224.2.127.254";
    static constexpr int32_t kDefaultPort = 9875;

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    int32_t ageTimeoutMs = 30000;
    Advertising advertising;

    void clear() { resetRecord(*this); }
    void afterRead(const nlohmann::json& value, const ReadContext& ctx);
    static constexpr auto fields()
    {
        using R = DiscoverySap;
        return std::make_tuple(withDefault("enabled", &R::enabled), keep("interfaceName", &R::interfaceName),
                               section("address", &R::address), withDefault("ageTimeoutMs", &R::ageTimeoutMs),
                               section("advertising", &R::advertising));
    }
};
ZT_CONFIG_RECORD_IO(DiscoverySap);

// "cistech": Cistech gv1 gateway packets; no address substitution.
class DiscoveryCistech : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    int32_t ageTimeoutMs = 30000;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = DiscoveryCistech;
        return std::make_tuple(withDefault("enabled", &R::enabled), keep("interfaceName", &R::interfaceName),
                               section("address", &R::address), withDefault("ageTimeoutMs", &R::ageTimeoutMs));
    }
};
ZT_CONFIG_RECORD_IO(DiscoveryCistech);

// "trellisware"
class DiscoveryTrellisware : public ConfigurationObjectBase {
public:
    bool enabled = false;
    SecurityCertificate security;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = DiscoveryTrellisware;
        return std::make_tuple(withDefault("enabled", &R::enabled), section("security", &R::security));
    }
};
ZT_CONFIG_RECORD_IO(DiscoveryTrellisware);

// "discovery"
class DiscoveryConfiguration : public ConfigurationObjectBase {
public:
    DiscoveryKavrel kavrel;
    DiscoverySsdp ssdp;
    DiscoverySap sap;
    DiscoveryCistech cistech;
    DiscoveryTrellisware trellisware;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = DiscoveryConfiguration;
        return std::make_tuple(section("kavrel", &R::kavrel), section("ssdp", &R::ssdp), section("sap", &R::sap),
                               section("cistech", &R::cistech), section("trellisware", &R::trellisware));
    }
};
ZT_CONFIG_RECORD_IO(DiscoveryConfiguration);

// "advertising" at the top level: the router's mDNS announcement.
class ZentrailAdvertisingSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string hostName;  // empty: the machine's host name
    std::string serviceName = "_zentrail._tcp.local.";
    std::string interfaceName;
    int32_t port = 0;  // below 1: the server's TCP listenPort
    int32_t ttl = 60;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailAdvertisingSettings;
        return std::make_tuple(withDefault("enabled", &R::enabled), keep("hostName", &R::hostName),
                               withDefault("serviceName", &R::serviceName), keep("interfaceName", &R::interfaceName),
                               withDefault("port", &R::port), withDefault("ttl", &R::ttl));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailAdvertisingSettings);

}  // namespace ConfigurationObjects
