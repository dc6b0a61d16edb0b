/*
 * Gives each process-settings record its from_json, readFrom and to_json, all built on the generic
 * field-table reader and writer.
 */
#include "config/ProcessSettings.h"

namespace ConfigurationObjects {

// Reading resets the record, then applies each key's rule from its fields() list.
ZT_CONFIG_RECORD_GENERIC_IO(ZentrailServerLimits)
ZT_CONFIG_RECORD_GENERIC_IO(TuningSettings)
ZT_CONFIG_RECORD_GENERIC_IO(WatchdogSettings)
ZT_CONFIG_RECORD_GENERIC_IO(FipsCryptoSettings)
ZT_CONFIG_RECORD_GENERIC_IO(EnginePolicyLogging)
ZT_CONFIG_RECORD_GENERIC_IO(PacketCapturer)

}  // namespace ConfigurationObjects
