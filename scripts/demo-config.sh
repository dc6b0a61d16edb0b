#!/usr/bin/env bash
# Makes the demonstration set-up in ./run/ once: a self-signed certificate and key for
# the router and a configuration that uses them. Existing files are kept, so later runs
# reuse the same identity. Prints the configuration's path.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
openssl=${ZT_OPENSSL_BIN:-/var/cache/rirozavur/openssl-3.5.7/bin/openssl}
dir="$here/run"
mkdir -p "$dir"
chmod 700 "$dir"

if [ ! -s "$dir/router.key" ] || [ ! -s "$dir/router.pem" ]; then
  "$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/router.key" -out "$dir/router.pem" -days 825 \
    -subj "/O=Zentrail Demo/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >/dev/null 2>&1
  chmod 600 "$dir/router.key"
fi

# Clients are not asked for certificates ("verifyPeers": false), so the demo listens on
# the loop-back interface only.
if [ ! -s "$dir/rirozavur_conf.json" ]; then
  cat >"$dir/rirozavur_conf.json" <<JSON
{
  "id": "demo-router",
  "name": "Zentrail demonstration router",
  "interfaceName": "lo",
  "listenPort": 7443,
  "certificate": {
    "certificate": "@file://$dir/router.pem",
    "key": "@file://$dir/router.key"
  },
  "tls": {
    "verifyPeers": false
  },
  "statusReport": { "enabled": true, "fileName": "$dir/status.json", "intervalSecs": 10, "includeLinks": true },
  "routeMap": { "enabled": true, "fileName": "$dir/routes.json" },
  "linkGraph": { "enabled": true, "fileName": "$dir/links.dot", "includeClients": true },
  "quic": {
    "enabled": true,
    "listenPort": 7443
  }
}
JSON
fi
echo "$dir/rirozavur_conf.json"
