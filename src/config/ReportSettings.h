#pragma once

// Which documents the router produces about itself and where they go: "statusReport",
// "statusUpload", "linkGraph", "routeMap" and "streamStatsExport". File names and the
// upload URL may hold placeholders that the loader expands after reading.

#include <cstdint>
#include <string>

#include "config/RecordFields.h"
#include "config/TlsAndAddresses.h"

namespace ConfigurationObjects {

enum StreamStatsExportFormat : int32_t {
    ssfCsv = 0,
    ssfJson = 1,
};

// "statusReport"
class ZentrailServerStatusReportConfiguration : public ConfigurationObjectBase {
public:
    std::string fileName;
    int32_t intervalSecs = 60;
    bool enabled = false;
    bool includeLinks = false;
    bool includePeerLinkDetails = false;
    bool includeClientLinkDetails = false;
    std::string runCmd;  // "${fn}" is the written file's name

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailServerStatusReportConfiguration;
        return std::make_tuple(keep("fileName", &R::fileName), withDefault("intervalSecs", &R::intervalSecs),
                               withDefault("enabled", &R::enabled), withDefault("includeLinks", &R::includeLinks),
                               withDefault("includePeerLinkDetails", &R::includePeerLinkDetails),
                               withDefault("includeClientLinkDetails", &R::includeClientLinkDetails),
                               keep("runCmd", &R::runCmd));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailServerStatusReportConfiguration);

// "statusUpload" (also the upload settings of the node state machine, and the copy the
// upload poster keeps with every queued upload).
class StatusUploadConfiguration : public ConfigurationObjectBase {
public:
    std::string baseUrl;  // empty: no uploads
    int32_t timeoutSecs = 3;
    std::string apiKey;   // sent as "X-Ombrel-Api-Key" when not empty
    Tls tls;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = StatusUploadConfiguration;
        return std::make_tuple(keep("baseUrl", &R::baseUrl), withDefault("timeoutSecs", &R::timeoutSecs),
                               keep("apiKey", &R::apiKey), section("tls", &R::tls));
    }
};
ZT_CONFIG_RECORD_IO(StatusUploadConfiguration);

// "linkGraph"
class ZentrailServerLinkGraph : public ConfigurationObjectBase {
public:
    std::string fileName;
    int32_t minRefreshSecs = 5;
    bool enabled = false;
    bool includeDigraphEnclosure = true;
    bool includeClients = false;
    std::string coreZtStyling = "[shape=hexagon color=firebrick style=filled]";
    std::string leafZtStyling = "[shape=box color=gray style=filled]";
    std::string clientStyling;
    std::string runCmd;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailServerLinkGraph;
        return std::make_tuple(keep("fileName", &R::fileName), withDefault("minRefreshSecs", &R::minRefreshSecs),
                               withDefault("enabled", &R::enabled),
                               withDefault("includeDigraphEnclosure", &R::includeDigraphEnclosure),
                               withDefault("includeClients", &R::includeClients),
                               withDefault("coreZtStyling", &R::coreZtStyling),
                               withDefault("leafZtStyling", &R::leafZtStyling), keep("clientStyling", &R::clientStyling),
                               keep("runCmd", &R::runCmd));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailServerLinkGraph);

// "routeMap"
class ZentrailServerRouteMap : public ConfigurationObjectBase {
public:
    std::string fileName;
    int32_t minRefreshSecs = 5;
    bool enabled = false;
    std::string runCmd;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailServerRouteMap;
        return std::make_tuple(keep("fileName", &R::fileName), withDefault("minRefreshSecs", &R::minRefreshSecs),
                               withDefault("enabled", &R::enabled), keep("runCmd", &R::runCmd));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailServerRouteMap);

// "streamStatsExport". "format" has two defaults: the record's own (JSON) is what an
// absent section leaves; a present section without a usable "format" gives CSV.
class ZentrailServerStreamStatsExport : public ConfigurationObjectBase {
public:
    std::string fileName;  // "${file_num}" becomes the export's running number
    int32_t intervalSecs = 60;
    bool enabled = false;
    bool resetCountersAfterExport = false;
    std::string runCmd;  // held; the export runs no command
    StreamStatsExportFormat format = ssfJson;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailServerStreamStatsExport;
        return std::make_tuple(keep("fileName", &R::fileName), withDefault("intervalSecs", &R::intervalSecs),
                               withDefault("enabled", &R::enabled),
                               withDefault("resetCountersAfterExport", &R::resetCountersAfterExport),
                               keep("runCmd", &R::runCmd), withDefault("format", &R::format).readDefaultOf(ssfCsv));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailServerStreamStatsExport);

}  // namespace ConfigurationObjects
