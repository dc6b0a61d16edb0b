#pragma once

// The router's transports beyond its TLS listener: "udpStreaming", "websocket", "quic",
// "externalHealthCheckResponder", "tcpTxOptions" and "multicastTxOptions", and the
// transport impairment record shared with groups and the node state machine.

#include <cstdint>
#include <string>

#include "config/RecordFields.h"
#include "config/TlsAndAddresses.h"

namespace ConfigurationObjects {

// Transmit priority codes of Utils::setSocketTransmitPriority: 0 unmarked, 1 DSCP 38,
// any other value DSCP 46.
enum TxPriority : int32_t {
    txpUnmarked = 0,
    txpDscp38 = 1,
    txpDscp46 = 3,
};

// Address family of the listeners: 0 is chosen at start by probing the interface.
enum IpFamily : int32_t {
    ipfAuto = 0,
    ipfIpv4 = 4,
    ipfIpv6 = 6,
};

// Encryption of the UDP streaming path (the stream crypto type codes).
enum UdpStreamingCryptoType : int32_t {
    usctAes256FullIv = 1,
    usctAes256IdxIv = 2,
    usctChaCha20FullIv = 3,
    usctChaCha20IdxIv = 4,
};

// One address family of the UDP streaming path ("ipv4" / "ipv6").
class ZentrailUdpStreamingIpvX : public ConfigurationObjectBase {
public:
    bool enabled = true;
    NetworkAddress external;  // what clients are told to send to; port 0 settled at start

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailUdpStreamingIpvX;
        return std::make_tuple(withDefault("enabled", &R::enabled), section("external", &R::external));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailUdpStreamingIpvX);

// "udpStreaming"
class ZentrailUdpStreaming : public ConfigurationObjectBase {
public:
    bool enabled = true;
    UdpStreamingCryptoType cryptoType = usctAes256FullIv;
    int32_t listenPort = 7444;
    ZentrailUdpStreamingIpvX ipv4;
    ZentrailUdpStreamingIpvX ipv6;
    int32_t keepaliveIntervalSecs = 15;
    TxPriority priority = txpDscp46;
    int32_t ttl = 64;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailUdpStreaming;
        return std::make_tuple(withDefault("enabled", &R::enabled), withDefault("cryptoType", &R::cryptoType),
                               withDefault("listenPort", &R::listenPort),
                               withDefault("keepaliveIntervalSecs", &R::keepaliveIntervalSecs),
                               section("ipv4", &R::ipv4), section("ipv6", &R::ipv6),
                               withDefault("priority", &R::priority), withDefault("ttl", &R::ttl));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailUdpStreaming);

// "websocket"
class ZentrailWebsocketSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    int32_t listenPort = 8443;  // held; WebSocket links share the TLS listener's port
    SecurityCertificate certificate;
    bool requireClientCertificate = false;  // held
    bool requireTls = true;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailWebsocketSettings;
        return std::make_tuple(withDefault("enabled", &R::enabled), withDefault("listenPort", &R::listenPort),
                               section("certificate", &R::certificate),
                               withDefault("requireClientCertificate", &R::requireClientCertificate),
                               withDefault("requireTls", &R::requireTls));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailWebsocketSettings);

// "quic"
class ZentrailQuicSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    int32_t listenPort = 7443;  // UDP; the listener opens only when enabled and above 0

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailQuicSettings;
        return std::make_tuple(withDefault("enabled", &R::enabled), withDefault("listenPort", &R::listenPort));
    }
};
ZT_CONFIG_RECORD_IO(ZentrailQuicSettings);

// "externalHealthCheckResponder"
class ExternalHealthCheckResponder : public ConfigurationObjectBase {
public:
    int32_t listenPort = 0;  // 0: none
    bool immediateClose = true;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ExternalHealthCheckResponder;
        return std::make_tuple(withDefault("listenPort", &R::listenPort),
                               withDefault("immediateClose", &R::immediateClose));
    }
};
ZT_CONFIG_RECORD_IO(ExternalHealthCheckResponder);

// "multicastTxOptions" (and a Group's "txOptions").
class NetworkTxOptions : public ConfigurationObjectBase {
public:
    TxPriority priority = txpDscp46;
    int32_t ttl = 1;

    void clear() { resetRecord(*this); }
    void fillSample() override {}
    static constexpr auto fields()
    {
        using R = NetworkTxOptions;
        return std::make_tuple(withDefault("priority", &R::priority), withDefault("ttl", &R::ttl));
    }
};
ZT_CONFIG_RECORD_IO(NetworkTxOptions);

// "tcpTxOptions": the same two keys as NetworkTxOptions with its own TTL default (-1:
// leave the system's value). A record of its own, not a derived one, so that its reset
// and its read defaults can never fall back to the multicast TTL of 1.
class TcpNetworkTxOptions : public ConfigurationObjectBase {
public:
    TxPriority priority = txpDscp46;
    int32_t ttl = -1;

    void clear() { resetRecord(*this); }
    void fillSample() override {}
    static constexpr auto fields()
    {
        using R = TcpNetworkTxOptions;
        return std::make_tuple(withDefault("priority", &R::priority), withDefault("ttl", &R::ttl));
    }
};
ZT_CONFIG_RECORD_IO(TcpNetworkTxOptions);

// Simulated impairment of a transport (groups and node state-machine networking).
class TransportImpairment : public ConfigurationObjectBase {
public:
    int32_t jitterMs = 0;
    int32_t lossPercentage = 0;
    int32_t errorPercentage = 0;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = TransportImpairment;
        return std::make_tuple(withDefault("jitterMs", &R::jitterMs), withDefault("lossPercentage", &R::lossPercentage),
                               withDefault("errorPercentage", &R::errorPercentage));
    }
};
ZT_CONFIG_RECORD_IO(TransportImpairment);

}  // namespace ConfigurationObjects
