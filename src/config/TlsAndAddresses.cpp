/*
 * Expands the generic record I/O macro for the five shared records declared in the header.
 */
#include "config/TlsAndAddresses.h"

namespace ConfigurationObjects {

ZT_CONFIG_RECORD_GENERIC_IO(NetworkAddress)
ZT_CONFIG_RECORD_GENERIC_IO(SecurityCertificate)
ZT_CONFIG_RECORD_GENERIC_IO(NamedIdentity)
ZT_CONFIG_RECORD_GENERIC_IO(StringRestrictionList)
ZT_CONFIG_RECORD_GENERIC_IO(Tls)

}  // namespace ConfigurationObjects
