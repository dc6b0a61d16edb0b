#pragma once

// Numbers that bound the router's work and switches the process applies at start:
// "limits", "tuning", "watchdog", "fipsCrypto", "logging", "rxCapture" and "txCapture".

#include <cstdint>
#include <string>

#include "config/RecordFields.h"

namespace ConfigurationObjects {

// "limits": admission limits and thresholds (all unsigned).
class ZentrailServerLimits : public ConfigurationObjectBase {
public:
    uint32_t maxClients = 0;
    uint32_t maxPeers = 0;
    uint32_t maxMulticastReflectors = 0;
    uint32_t maxRegisteredStreams = 0;
    uint32_t maxStreamPaths = 0;
    uint32_t maxRxPacketsPerSec = 0;  // held; nothing acts on it
    uint32_t maxTxPacketsPerSec = 0;  // held
    uint32_t maxRxBytesPerSec = 0;    // held
    uint32_t maxTxBytesPerSec = 0;    // held
    uint32_t maxQOpsPerSec = 0;       // held
    uint32_t maxInboundBacklog = 64;
    uint32_t lowPriorityQueueThreshold = 64;
    uint32_t normalPriorityQueueThreshold = 256;
    uint32_t denyNewConnectionCpuThreshold = 75;
    uint32_t warnAtCpuThreshold = 65;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailServerLimits;
        return std::make_tuple(
            withDefault("maxClients", &R::maxClients), withDefault("maxPeers", &R::maxPeers),
            withDefault("maxMulticastReflectors", &R::maxMulticastReflectors),
            withDefault("maxRegisteredStreams", &R::maxRegisteredStreams),
            withDefault("maxStreamPaths", &R::maxStreamPaths),
            withDefault("maxRxPacketsPerSec", &R::maxRxPacketsPerSec),
            withDefault("maxTxPacketsPerSec", &R::maxTxPacketsPerSec),
            withDefault("maxRxBytesPerSec", &R::maxRxBytesPerSec),
            withDefault("maxTxBytesPerSec", &R::maxTxBytesPerSec), withDefault("maxQOpsPerSec", &R::maxQOpsPerSec),
            withDefault("maxInboundBacklog", &R::maxInboundBacklog),
            withDefault("lowPriorityQueueThreshold", &R::lowPriorityQueueThreshold),
            withDefault("normalPriorityQueueThreshold", &R::normalPriorityQueueThreshold),
            withDefault("denyNewConnectionCpuThreshold", &R::denyNewConnectionCpuThreshold),
            withDefault("warnAtCpuThreshold", &R::warnAtCpuThreshold));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailServerLimits);

// "tuning": limits of the router's object and buffer pools; 0 means "built-in value",
// which the router substitutes in its own copy at start.
class TuningSettings : public ConfigurationObjectBase {
public:
    uint32_t maxPooledRtpMb = 0;
    uint32_t maxPooledRtpObjects = 0;
    uint32_t maxActiveRtpObjects = 0;
    uint32_t maxPooledBlobMb = 0;
    uint32_t maxPooledBlobObjects = 0;
    uint32_t maxActiveBlobObjects = 0;
    uint32_t maxPooledBufferMb = 0;
    uint32_t maxPooledBufferObjects = 0;
    uint32_t maxActiveBufferObjects = 0;
    uint32_t maxActiveRtpProcessors = 0;  // held

    void clear() { resetRecord(*this); }
    void fillSample() override { clear(); }
    static constexpr auto fields()
    {
        using R = TuningSettings;
        return std::make_tuple(
            withDefault("maxPooledRtpMb", &R::maxPooledRtpMb),
            withDefault("maxPooledRtpObjects", &R::maxPooledRtpObjects),
            withDefault("maxActiveRtpObjects", &R::maxActiveRtpObjects),
            withDefault("maxPooledBlobMb", &R::maxPooledBlobMb),
            withDefault("maxPooledBlobObjects", &R::maxPooledBlobObjects),
            withDefault("maxActiveBlobObjects", &R::maxActiveBlobObjects),
            withDefault("maxPooledBufferMb", &R::maxPooledBufferMb),
            withDefault("maxPooledBufferObjects", &R::maxPooledBufferObjects),
            withDefault("maxActiveBufferObjects", &R::maxActiveBufferObjects),
            withDefault("maxActiveRtpProcessors", &R::maxActiveRtpProcessors));
    }
};
ZT_CONFIG_RECORD_IO(TuningSettings);

// "watchdog": hang detection of the router's main executor. Every task executor also
// holds a default-constructed one.
class WatchdogSettings : public ConfigurationObjectBase {
public:
    bool enabled = true;
    int32_t intervalMs = 5000;
    int32_t hangDetectionMs = 2000;
    bool abortOnHang = true;
    int32_t slowExecutionThresholdMs = 100;

    void clear() { resetRecord(*this); }
    void fillSample() override { clear(); }
    static constexpr auto fields()
    {
        using R = WatchdogSettings;
        return std::make_tuple(withDefault("enabled", &R::enabled), withDefault("intervalMs", &R::intervalMs),
                               withDefault("hangDetectionMs", &R::hangDetectionMs),
                               withDefault("abortOnHang", &R::abortOnHang),
                               withDefault("slowExecutionThresholdMs", &R::slowExecutionThresholdMs));
    }
};
ZT_CONFIG_RECORD_IO(WatchdogSettings);

// "fipsCrypto": FIPS mode of the cryptographic toolkit, applied by main at start.
class FipsCryptoSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string path;     // directory of the FIPS provider module (at most 260 characters)
    bool debug = false;   // passed on; nothing acts on it
    std::string curves;   // empty: "secp521r1:secp384r1:secp256r1"
    std::string ciphers;  // empty: "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"

    void clear() { resetRecord(*this); }
    void fillSample() override { clear(); }
    static constexpr auto fields()
    {
        using R = FipsCryptoSettings;
        return std::make_tuple(keep("enabled", &R::enabled), keep("path", &R::path), keep("debug", &R::debug),
                               keep("curves", &R::curves), keep("ciphers", &R::ciphers));
    }
};
ZT_CONFIG_RECORD_IO(FipsCryptoSettings);

// "logging"
class EnginePolicyLogging : public ConfigurationObjectBase {
public:
    int32_t maxLevel = 4;       // held; the level comes from the command line and environment
    bool enableSyslog = false;  // the logger's system-log output unless forced off

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = EnginePolicyLogging;
        return std::make_tuple(withDefault("maxLevel", &R::maxLevel), keep("enableSyslog", &R::enableSyslog));
    }
};
ZT_CONFIG_RECORD_IO(EnginePolicyLogging);

// "rxCapture" / "txCapture" (and the capture records of a Group): held; nothing acts on them.
class PacketCapturer : public ConfigurationObjectBase {
public:
    bool enabled = false;
    uint32_t maxMb = 10;
    std::string filePrefix;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = PacketCapturer;
        return std::make_tuple(withDefault("enabled", &R::enabled), withDefault("maxMb", &R::maxMb),
                               withDefault("filePrefix", &R::filePrefix));
    }
};
ZT_CONFIG_RECORD_IO(PacketCapturer);

}  // namespace ConfigurationObjects
