#pragma once

// Every configuration record in one include.

#include "config/CertificateDescriptor.h"
#include "config/DiscoverySettings.h"
#include "config/GroupRecords.h"
#include "config/NsmRecords.h"
#include "config/PeeringConfiguration.h"
#include "config/ProcessSettings.h"
#include "config/ReportSettings.h"
#include "config/RestrictionSettings.h"
#include "config/TlsAndAddresses.h"
#include "config/TransportSettings.h"
#include "config/ZentrailServer.h"
