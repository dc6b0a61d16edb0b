#!/usr/bin/env bash
# Installs everything the build needs on a Debian 12 machine. Safe to run again:
# packages already present are kept and the OpenSSL build in the cache is reused.
#
# Debian 12 ships OpenSSL 3.0, which has no QUIC server, so OpenSSL 3.5 (with its
# FIPS provider) is built from Debian 13's source tarball into a cache folder
# outside the work tree. The mirror is taken from this machine's apt sources.
set -euo pipefail

OPENSSL_VERSION=3.5.7
OPENSSL_SHA256=a8c0d28a529ca480f9f36cf5792e2cd21984552a3c8e4aa11a24aa31aeac98e8
CACHE_DIR=${RIROZAVUR_DEPS_DIR:-/var/cache/rirozavur}
PREFIX="$CACHE_DIR/openssl-$OPENSSL_VERSION"
STAMP="$PREFIX/.complete"

log() { printf 'setup-deps: %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local pkgs=(build-essential cmake pkg-config perl curl ca-certificates
              libevent-dev nlohmann-json3-dev googletest libgtest-dev libgmock-dev
              libbenchmark-dev iproute2 util-linux
              # keeps compiled objects between builds and build folders (scripts/build.sh)
              ccache
              # renders the link graph in the tests (dot)
              graphviz
              # the benchmarks' peers, table maker and profiler (bench/run.sh)
              mosquitto nats-server python3 jq linux-perf
              # the independent mDNS resolver of the discovery tests
              python3-zeroconf
              # the fuzz targets (scripts/fuzz.sh): clang and its libFuzzer runtime
              clang libclang-rt-14-dev)
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Every "http(s)://.../debian" URI apt is configured with, in order, security suites last.
debian_mirrors() {
  {
    grep -hE '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -E 's/^[[:space:]]*URIs:[[:space:]]*//' | tr ' ' '\n'
    grep -hE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -E 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' | awk '{print $1}'
  } | grep -E '^https?://' | grep -vE 'security' | sed -E 's#/+$##' | awk '!seen[$0]++'
}

fetch_openssl() {
  local dest=$1 mirror url
  for mirror in $(debian_mirrors); do
    url="$mirror/pool/main/o/openssl/openssl_${OPENSSL_VERSION}.orig.tar.gz"
    log "fetching OpenSSL $OPENSSL_VERSION source from the configured Debian mirror"
    if curl -fsSL --retry 3 -o "$dest.part" "$url" &&
       echo "$OPENSSL_SHA256  $dest.part" | sha256sum -c --quiet -; then
      mv "$dest.part" "$dest"
      return 0
    fi
    rm -f "$dest.part"
  done
  log "could not fetch openssl_${OPENSSL_VERSION}.orig.tar.gz with the expected SHA-256 from any apt mirror"
  return 1
}

build_openssl() {
  if [ -f "$STAMP" ]; then return 0; fi
  mkdir -p "$CACHE_DIR"
  local tarball="$CACHE_DIR/openssl_${OPENSSL_VERSION}.orig.tar.gz"
  if [ ! -f "$tarball" ] || ! echo "$OPENSSL_SHA256  $tarball" | sha256sum -c --quiet - 2>/dev/null; then
    fetch_openssl "$tarball"
  fi
  local src="$CACHE_DIR/src-openssl-$OPENSSL_VERSION"
  rm -rf "$src" "$PREFIX"
  mkdir -p "$src"
  tar -xzf "$tarball" -C "$src" --strip-components=1
  log "building OpenSSL $OPENSSL_VERSION with the FIPS provider into $PREFIX"
  local buildlog="$CACHE_DIR/openssl-build.log"
  if ! (
    cd "$src"
    ./Configure linux-x86_64 shared enable-fips no-docs --prefix="$PREFIX" --libdir=lib \
      "-Wl,-rpath,$PREFIX/lib"
    make -j"$(nproc)"
    make install_sw install_ssldirs install_fips
  ) >"$buildlog" 2>&1; then
    tail -n 40 "$buildlog" >&2
    log "OpenSSL build failed; the whole log is in $buildlog"
    return 1
  fi
  # The router loads the FIPS provider under its own module name.
  cp "$PREFIX/lib/ossl-modules/fips.so" "$PREFIX/lib/ossl-modules/qvx-fips.so"
  "$PREFIX/bin/openssl" fipsinstall -module "$PREFIX/lib/ossl-modules/qvx-fips.so" \
    -out "$PREFIX/ssl/qvx-fipsmodule.cnf" >/dev/null 2>&1
  # The man pages and demos stay in the cache for reference; the object files do not.
  (cd "$src" && make clean >/dev/null 2>&1 || true)
  touch "$STAMP"
}

install_packages
build_openssl
log "OpenSSL $OPENSSL_VERSION ready in $PREFIX"
echo "$PREFIX"
