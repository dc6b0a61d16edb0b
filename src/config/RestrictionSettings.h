#pragma once

// Multicast reflectors and the addresses they may use ("staticReflectors",
// "multicastRestrictions", "igmpSnooping"), pattern restrictions per group
// ("extendedGroupRestrictions") and the reactions to slow peers ("peerRtBehaviors").

#include <cstdint>
#include <string>
#include <vector>

#include "config/RecordFields.h"
#include "config/TlsAndAddresses.h"

namespace ConfigurationObjects {

enum ReflectorDirectionRestriction : int32_t {
    rdrNone = 0,    // both directions
    rdrRxOnly = 1,  // the reflector does not send
    rdrTxOnly = 2,  // the reflector does not receive
};

enum PeerRtBehaviorCode : int32_t {
    prbNone = 0,
    prbReportInfo = 1,
    prbReportWarning = 2,
    prbReportError = 3,
    prbReportAndDrop = 99,
};

// How "groupRestrictions" applies: 0 by its type; 1 only listed ids of a whitelist.
enum GroupRestrictionAccessPolicyType : int32_t {
    grapByType = 0,
    grapWhitelistOnly = 1,
};

// One entry of "staticReflectors"; "id", "rx" and "tx" are mandatory, so one incomplete
// entry leaves the whole list empty.
class ZentrailReflector : public ConfigurationObjectBase {
public:
    std::string id;  // stream id, compared in upper case
    NetworkAddress rx;
    NetworkAddress tx;
    std::string multicastInterfaceName;  // empty: the server's
    std::vector<NetworkAddress> additionalTx;
    ReflectorDirectionRestriction directionRestriction = rdrNone;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailReflector;
        return std::make_tuple(mandatory("id", &R::id), mandatory("rx", &R::rx), mandatory("tx", &R::tx),
                               keep("multicastInterfaceName", &R::multicastInterfaceName),
                               list("additionalTx", &R::additionalTx),
                               withDefault("directionRestriction", &R::directionRestriction));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailReflector);

// One element of "multicastRestrictions": a receive and a send address.
class NetworkAddressRxTx : public ConfigurationObjectBase {
public:
    NetworkAddress rx;
    NetworkAddress tx;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NetworkAddressRxTx;
        return std::make_tuple(section("rx", &R::rx), section("tx", &R::tx));
    }
};
ZT_CONFIG_RECORD_IO(NetworkAddressRxTx);

// "multicastRestrictions"
class NetworkAddressRestrictionList : public ConfigurationObjectBase {
public:
    RestrictionType type = rtNone;
    std::vector<NetworkAddressRxTx> elements;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NetworkAddressRestrictionList;
        return std::make_tuple(withDefault("type", &R::type), list("elements", &R::elements));
    }
};
ZT_CONFIG_RECORD_IO(NetworkAddressRestrictionList);

// "igmpSnooping": refused at start on this platform when enabled.
class IgmpSnooping : public ConfigurationObjectBase {
public:
    bool enabled = false;
    int32_t queryIntervalMs = 125000;  // held
    int32_t subscriptionTimeoutMs = 0; // held

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = IgmpSnooping;
        return std::make_tuple(keep("enabled", &R::enabled), withDefault("queryIntervalMs", &R::queryIntervalMs),
                               withDefault("subscriptionTimeoutMs", &R::subscriptionTimeoutMs));
    }
};
ZT_CONFIG_RECORD_IO(IgmpSnooping);

// One entry of "extendedGroupRestrictions": certificate requirements for one stream id.
class ZentrailExtendedGroupRestriction : public ConfigurationObjectBase {
public:
    std::string id;  // compared without regard to case
    std::vector<StringRestrictionList> restrictions;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailExtendedGroupRestriction;
        return std::make_tuple(keep("id", &R::id), list("restrictions", &R::restrictions));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailExtendedGroupRestriction);

// One entry of "peerRtBehaviors": what to do from a round-trip time on.
class ZentrailZtRtTimingBehavior : public ConfigurationObjectBase {
public:
    PeerRtBehaviorCode behavior = prbNone;
    uint32_t atOrAboveMs = 0;
    std::string runCmd;  // "${ms}" and "${peer}" are replaced

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailZtRtTimingBehavior;
        return std::make_tuple(withDefault("behavior", &R::behavior), withDefault("atOrAboveMs", &R::atOrAboveMs),
                               keep("runCmd", &R::runCmd));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailZtRtTimingBehavior);

// True when a's threshold is greater than b's (both unsigned 32-bit).
bool peerRtBehaviorGreater(const ZentrailZtRtTimingBehavior& a, const ZentrailZtRtTimingBehavior& b);

// Sorts in place into DESCENDING order of "atOrAboveMs" (largest first), so that the
// first entry at or below a measured time is the one with the largest such threshold.
// The order among equal thresholds is not fixed.
void sortPeerRtBehaviors(std::vector<ZentrailZtRtTimingBehavior>& behaviors);

}  // namespace ConfigurationObjects
