#!/usr/bin/env python3
"""Writes the starting seeds of fuzz/corpus/<target>/ (run from the repository root
after changing an input layout; inputs the fuzzers found are added beside them by
hand). Every seed is one well-formed input of its target's layout, see the target's
first comment."""
import json
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def message(op, payload=b"", transaction=1):
    if isinstance(payload, (dict, list)):
        payload = json.dumps(payload, separators=(",", ":")).encode()
    return struct.pack(">BBHIH", 1, 0, op, transaction, len(payload)) + payload


def stream_data(token, packet):
    return message(9, struct.pack(">H", token) + packet)


# ---- link_stream: setup byte, split byte, stream -----------------------------------
HELLO = message(19, {"capabilities": ["udpStreaming", "sharedKeyAes256FullIv", "api", "peerRt", "tokenBlocking",
                                      "interDomainRouting1"]})
CLIENT = [
    HELLO,
    message(1, {"leafId": "L1", "deviceId": "D1", "nodeId": "N1", "streamId": "S1", "clientToken": 7,
                "securityLevel": 2, "forwardToUnicastMesh": True, "multicastReflectRxAddress": "239.1.1.1",
                "multicastReflectRxPort": 5000, "multicastReflectTxAddress": "239.1.1.2",
                "multicastReflectTxPort": 5001}, 2),
    stream_data(1, b"packet"),
    message(10, {"clientTs": 123456}, 3),
    message(11, {"clientTs": 1, "serverIoRxTsNs": 2, "serverIoTxTsNs": 3}, 4),
    message(17), message(18),
    message(26, {"api": "x", "body": {"a": [1, 2, 3]}}, 5),
    message(20, b"{}"), message(21, b"{}"), message(22, b"{}"),
    message(3, {"serverToken": 1}, 6),
]
PEER = [
    message(12, {"id": "peer-b", "name": "router b", "domainName": "example.org", "domainId": 3,
                 "capabilities": ["peerRt", "interDomainRouting1", "tokenBlocking"], "isMeshLeaf": False,
                 "groupRestrictions": {"type": 1, "elements": ["G1", "g2"]}, "extraDomains": ["a", "b"],
                 "peering": {"peers": []}}, 1),
    message(13, {"id": "peer-b", "name": "router b", "domainName": "example.org"}, 2),
    message(14, {"streams": [{"id": "S1", "token": 5, "securityLevel": 1}]}, 3),
    message(15, {"streams": [{"id": "S1", "token": 5}]}, 4),
    message(5, {"tokens": [1, 2, 3]}, 5),
    message(7, {"tokens": [1]}, 6),
    message(23, {"path": ["A", "B"], "id": "S1"}, 7),
    stream_data(5, b"relayed"),
    message(10, {"clientTs": 1}, 8),
]
write("link_stream", "client", bytes([0, 0]) + b"".join(CLIENT))
write("link_stream", "client-split", bytes([0x04, 0x35]) + b"".join(CLIENT))
write("link_stream", "peer-inbound", bytes([0x01, 0]) + b"".join(PEER))
write("link_stream", "peer-outbound", bytes([0x12, 0x07]) + b"".join(PEER))
write("link_stream", "auth", bytes([0x20, 0]) + message(25, {"sig": "00" * 64, "cert": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}) + HELLO)
write("link_stream", "bad-header", bytes([0, 0]) + HELLO + b"\x02\x00\x00\x13\x00\x00\x00\x00\x00\x00")
write("link_stream", "short-token", bytes([0, 0]) + HELLO + message(9, b"\x01") + message(9, b""))

# ---- websocket: split byte, first read length, stream ------------------------------
UPGRADE = (b"GET / HTTP/1.1\r\nHost: router\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def frame(payload, opcode=2, mask=b"\x11\x22\x33\x44"):
    body = bytes((~b) & 0xFF for b in payload)
    head = bytes([0x80 | opcode])
    n = len(body)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if mask:
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(body))
        head += mask
    return head + body


FRAMES = frame(HELLO) + frame(CLIENT[1] + CLIENT[2]) + frame(b"ping", 9) + frame(CLIENT[3], 2, b"")
write("websocket", "upgrade-frames", bytes([0]) + struct.pack(">H", len(UPGRADE)) + UPGRADE + FRAMES)
write("websocket", "upgrade-split", bytes([0x2B]) + struct.pack(">H", len(UPGRADE)) + UPGRADE + FRAMES)
write("websocket", "large-frame", bytes([0]) + struct.pack(">H", len(UPGRADE)) + UPGRADE +
      frame(stream_data(1, b"x" * 300)) + b"\x82\xff" + b"\xff" * 8)
write("websocket", "refused", bytes([0]) + b"\x00\x00" + b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
write("websocket", "plain", bytes([0]) + b"\x00\x00" + HELLO + CLIENT[1])

# ---- udp_datagram: setup byte, datagram or plaintext ---------------------------------
def plaintext(kind, connection, counter, payload):
    return struct.pack(">BBBQI", 1, 0, kind, connection, counter) + payload


for t in range(4):
    write("udp_datagram", "media-%d" % (t + 1), bytes([t | 4 | 8]) + plaintext(0, 1, 1, stream_data(3, b"media")))
    write("udp_datagram", "keepalive-%d" % (t + 1), bytes([t | 4 | 8]) + plaintext(1, 1, 2, b"ka"))
    write("udp_datagram", "raw-%d" % (t + 1), bytes([t]) + bytes(range(48)))
write("udp_datagram", "unknown-link", bytes([4]) + plaintext(0, 99, 1, stream_data(3, b"x")))
write("udp_datagram", "bad-kind", bytes([6]) + plaintext(2, 1, 5, b""))

# ---- config_file and peering_file -----------------------------------------------------
tests = os.path.join(os.path.dirname(ROOT), "..", "tests")
for source in ["config/data/server-every-key.json", "config/data/server-defaults.json", "app/data/good.json",
               "app/data/restriction-unreadable.json"]:
    with open(os.path.join(tests, source), "rb") as f:
        write("config_file", os.path.basename(source), f.read())
write("config_file", "placeholders", json.dumps({
    "id": "../${id}/x", "streamStatsExport": {"fileName": "/tmp/${id}-${instance}-$@{HOME}-${file_num}.csv"},
    "statusReport": {"fileName": "${id}.json", "upload": {"url": "https://$@{USER}@host/x", "key": "$@{KEY}"}}}))

PEERING = {"id": "mesh", "version": 3, "comments": "two peers", "peers": [
    {"id": "peer-b", "enabled": True, "host": {"address": "127.0.0.1", "port": 7443},
     "certificate": {"certificate": "@certstore://b", "key": "@certstore://b"}, "connectionTimeoutSecs": 5,
     "forceIsMeshLeaf": False, "outboundLeafPolicy": 1, "protocol": 1, "path": "/x", "sni": "b.example"},
    {"id": "peer-c", "enabled": False, "host": {"address": "router-c.local", "port": 443}, "protocol": 2}]}
write("peering_file", "two-peers", json.dumps(PEERING, indent=2))
write("peering_file", "no-port", json.dumps({"peers": [{"id": "x", "host": {"address": "a"}}]}))
write("peering_file", "not-a-list", json.dumps({"peers": {"id": "x"}}))

# ---- cert_store: mode byte, bytes ----------------------------------------------------
STORE = {"id": "store", "certificates": [
    {"id": "server", "certificatePem": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
     "privateKeyPem": "", "tags": "server, tls;peer"},
    {"id": "ref", "certificatePem": "@certstore://server", "tags": "ca"}],
    "kvp": [{"key": "k", "tags": "t"}]}
write("cert_store", "document", bytes([3]) + json.dumps(STORE).encode())
# A real certificate and key, so the checks of a sound entry are reached too.
openssl = os.environ.get("OPENSSL", "/var/cache/rirozavur/openssl-3.5.7/bin/openssl")
if os.path.exists(openssl):
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as scratch:
        key, cert = os.path.join(scratch, "k.pem"), os.path.join(scratch, "c.pem")
        subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=fuzz/O=rirozavur"],
                       check=True, capture_output=True)
        real = {"id": "store", "certificates": [
            {"id": "server", "certificatePem": open(cert).read(), "privateKeyPem": open(key).read(),
             "tags": "server"}], "kvp": []}
    write("cert_store", "real-sealed", bytes([2]) + json.dumps(real).encode())
    write("cert_store", "real-document", bytes([3]) + json.dumps(real).encode())
write("cert_store", "sealed", bytes([2]) + json.dumps(STORE).encode())
write("cert_store", "header-only", bytes([1]) + b"Ombrel CertStore" + bytes(82))
write("cert_store", "raw", bytes([0]) + b"Ombrel CertStore" + bytes(16) + b"\x01" + bytes(100))

# ---- http_response: split byte, response ------------------------------------------------
write("http_response", "ok", b"\x00HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
write("http_response", "split", b"\x07HTTP/1.0 404 Not Found\r\nServer: x\r\n folded\r\n\tmore\r\n\r\n")
write("http_response", "bare-lf", b"\x00HTTP/1.1 204\nX-A:1\n\n")
write("http_response", "ssdp", b"\x00NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n")

# ---- url ----------------------------------------------------------------------------------
for i, url in enumerate(["https://user:pw@example.com:8443/a/b?c=d#e", "http://host/", "/only/path?q",
                         "http://[::1]:80/", "https://host:99999/x", "h://:@:/?#"]):
    write("url", str(i), url)

# ---- sap: mode byte, then raw datagram (even) or fields (odd) ---------------------------
def text(s):
    s = s.encode()
    return bytes([len(s)]) + s


write("sap", "built", b"\x01" + text("NODE-1") + text("zentraild 1.0") + text("10.0.0.1") +
      text("group-a") + b"\x01" + text("239.1.1.1") + struct.pack(">H", 5000) + text("239.1.1.2") +
      struct.pack(">H", 5001))
payload = ("a=ombrelgroup:G1 1 239.1.1.1 5000\r\nt=0 0\r\na=ombrelnode:n1\r\na=tool:t\r\n"
           "a=ombreldigest:00\r\n").encode()
write("sap", "raw", b"\x00" + bytes([0x20, 0, 0, 0x12, 0x34, 10, 0, 0, 1]) + b"application/vnd.corvale.eap\x00" +
      payload)

# ---- ssdp ---------------------------------------------------------------------------------
write("ssdp", "notify", "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
      "LOCATION: https://10.0.0.5:8443/desc\r\nNT: urn:kavrel\r\nX-KAVREL-ID: abc\r\nX-KAVREL-CV: 12\r\n\r\n")
write("ssdp", "huge-age", "notify * HTTP/1.1\r\nCache-Control: no-cache, max-age=99999999999999999999\r\n"
      "Location: x\r\nX-Kavrel-Id: a\r\nX-Kavrel-Cv: 99999999999\r\n\r\n")

# ---- gateway --------------------------------------------------------------------------------
gv1 = bytes(13) + b"gv1\x05_roip\x04_tcp\x05local" + bytes(13)
gv1 = gv1[:46].ljust(46, b"\x00") + b"Gateway One-10.0.0.9-5060\"" + bytes(8)
write("gateway", "cistech", gv1)
write("gateway", "short", bytes(40))

# ---- mdns -----------------------------------------------------------------------------------
def name(labels):
    return b"".join(bytes([len(l)]) + l.encode() for l in labels) + b"\x00"


query = struct.pack(">HHHHHH", 0, 0, 3, 0, 0, 0)
query += name(["_services", "_dns-sd", "_udp", "local"]) + struct.pack(">HH", 12, 1)
query += name(["_zentrail", "_tcp", "local"]) + struct.pack(">HH", 12, 0x8001)
query += name(["fuzzhost"]) [:-1] + b"\xc0\x2c" + struct.pack(">HH", 1, 1)
write("mdns", "queries", query)
loop = struct.pack(">HHHHHH", 1, 0, 1, 0, 0, 0) + b"\xc0\x0c" + struct.pack(">HH", 255, 1)
write("mdns", "pointer-loop", loop)

# ---- reports: three texts of the router, then records ----------------------------------------
rec = text("ZT-\"core\"\\") + text("core\none") + text("example.net")
rec += b"\x00" + text("") + text("client a") + text("") + text("10.0.0.1:5000")
rec += b"\x04" + text("PEER-\"B\"") + text("b\r\nb") + text("example.org") + text("192.0.2.7:7443")
rec += b"\x01" + text("stream,\"one\"\nx") + text("239.1.1.1") + text("239.1.1.2") + b"\x13\x88\x13\x89\x03\x01\x00"
rec += b"\x00\x00\x01"
rec += b"\x02" + text("PEER-C}\"") + text("c") + text("d") + b"\x02\x03\x01"
write("reports", "hostile", rec)

# ---- peer_requests: the pick byte (op in bits 0-2, its opposite next with bit 3), payload --------
def request(pick, payload):
    if isinstance(payload, (dict, list)):
        payload = json.dumps(payload, separators=(",", ":"))
    return bytes([pick]) + payload.encode()


groups = [{"key": "alpha", "token": 301}, {"key": "CHARLIE", "token": 302, "securityLevel": 1, "block": True},
          {"key": "DELTA", "token": 303, "multicastReflectRxAddress": "239.1.1.1", "multicastReflectRxPort": 5000,
           "multicastReflectTxAddress": "239.1.1.2", "multicastReflectTxPort": 5001}]
write("peer_requests", "subscribe", request(0, {"groups": groups}))
write("peer_requests", "subscribe-then-unsubscribe", request(8, {"groups": groups}))
write("peer_requests", "unsubscribe", request(1, {"groups": [{"key": "ALPHA", "token": 301}, {"key": "BRAVO", "token": 2}]}))
write("peer_requests", "block", request(2, {"tokens": [301, 302, 65535, 0]}))
write("peer_requests", "block-then-unblock", request(10, {"tokens": [301, 1, 2]}))
write("peer_requests", "unblock", request(3, {"tokens": [301]}))
hops = [{"i": "PEER-X", "c": 3, "p": "PEER-Y", "ts": 1000}, {"i": "PEER-Y", "c": 9, "p": "PEER-A", "ts": 1010},
        {"i": "PEER-A", "c": 4, "p": "ROUTER-M", "ts": 1020}]
write("peer_requests", "loop-path", request(4, {"path": hops}))
write("peer_requests", "loop-found", request(4, {"path": hops + [{"i": "ROUTER-M", "c": 50, "p": "PEER-X", "ts": 9}]}))
write("peer_requests", "round-trip", bytes([5]) + struct.pack(">HBB", 1, 0x20, 99) + b"PEER-A.example:1")

print("seeds written to", ROOT, file=sys.stderr)
