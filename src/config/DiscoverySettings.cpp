#include "config/DiscoverySettings.h"

namespace ConfigurationObjects {

namespace {

void substituteEmptyAddress(NetworkAddress& address, const char* defaultAddress, int32_t defaultPort)
{
    if (address.address.empty()) {
        address.address = defaultAddress;
    }
    if (address.port <= 0) {
        address.port = defaultPort;
    }
}

}  // namespace

// The substitution belongs right after "address"; no later key touches the address, so
// applying it once the section is read is the same.
void DiscoverySsdp::afterRead(const nlohmann::json&, const ReadContext&)
{
    substituteEmptyAddress(address, kDefaultAddress, kDefaultPort);
}

void DiscoverySap::afterRead(const nlohmann::json&, const ReadContext&)
{
    substituteEmptyAddress(address, kDefaultAddress, kDefaultPort);
}

ZT_CONFIG_RECORD_GENERIC_IO(Advertising)
ZT_CONFIG_RECORD_GENERIC_IO(DiscoveryKavrel)
ZT_CONFIG_RECORD_GENERIC_IO(DiscoverySsdp)
ZT_CONFIG_RECORD_GENERIC_IO(DiscoverySap)
ZT_CONFIG_RECORD_GENERIC_IO(DiscoveryCistech)
ZT_CONFIG_RECORD_GENERIC_IO(DiscoveryTrellisware)
ZT_CONFIG_RECORD_GENERIC_IO(DiscoveryConfiguration)
ZT_CONFIG_RECORD_GENERIC_IO(ZentrailAdvertisingSettings)

}  // namespace ConfigurationObjects
