/*
 * Expands the generic record I/O macro for the six restriction records and orders peer round-trip
 * behaviors by threshold.
 */
#include "config/RestrictionSettings.h"

#include <algorithm>

namespace ConfigurationObjects {

ZT_CONFIG_RECORD_GENERIC_IO(ZentrailReflector)
ZT_CONFIG_RECORD_GENERIC_IO(NetworkAddressRxTx)
ZT_CONFIG_RECORD_GENERIC_IO(NetworkAddressRestrictionList)
ZT_CONFIG_RECORD_GENERIC_IO(IgmpSnooping)
ZT_CONFIG_RECORD_GENERIC_IO(ZentrailExtendedGroupRestriction)
ZT_CONFIG_RECORD_GENERIC_IO(ZentrailZtRtTimingBehavior)

bool peerRtBehaviorGreater(const ZentrailZtRtTimingBehavior& a, const ZentrailZtRtTimingBehavior& b)
{
    // Strictly greater, as std::sort needs; thresholds 100, 500, 250 sort to 500, 250, 100.
    return a.atOrAboveMs > b.atOrAboveMs;
}

void sortPeerRtBehaviors(std::vector<ZentrailZtRtTimingBehavior>& behaviors)
{
    std::sort(behaviors.begin(), behaviors.end(), peerRtBehaviorGreater);
}

}  // namespace ConfigurationObjects
