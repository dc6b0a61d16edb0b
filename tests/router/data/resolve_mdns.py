"""Resolves one DNS-SD service instance with python-zeroconf, an mDNS implementation
that is not ours, on the loop-back interface of the test's network namespace.

Usage: resolve_mdns.py SERVICE_TYPE INSTANCE_NAME
Prints one line "server=... port=... addresses=... txt=key=value,..." on success, or
"unresolved" / "no zeroconf" and exits 1.
"""
import sys
import threading

try:
    from zeroconf import Zeroconf, ServiceBrowser
except ImportError:
    print("no zeroconf: install python3-zeroconf (scripts/setup-deps.sh does)")
    sys.exit(1)


class Seen:
    def __init__(self, wanted):
        self.names = []
        self.wanted = wanted
        self.found = threading.Event()

    def add_service(self, zc, type_, name):
        self.names.append(name)
        if name == self.wanted:
            self.found.set()

    def remove_service(self, zc, type_, name):
        pass

    def update_service(self, zc, type_, name):
        pass


def main():
    service_type, instance = sys.argv[1], sys.argv[2]
    zc = Zeroconf(interfaces=["127.0.0.1"])
    try:
        seen = Seen(instance)
        browser = ServiceBrowser(zc, service_type, seen)
        info = zc.get_service_info(service_type, instance, timeout=8000)
        # The browser's callbacks run on zeroconf's own thread, so resolving can finish
        # before the browser has reported the instance it heard in the same answers.
        seen.found.wait(timeout=8)
        browser.cancel()
        if info is None:
            print("unresolved; browsed: " + ",".join(seen.names))
            return 1
        txt = ",".join(
            "%s=%s" % (k.decode(), (v or b"").decode()) for k, v in sorted(info.properties.items())
        )
        print(
            "server=%s port=%d addresses=%s txt=%s browsed=%s"
            % (info.server, info.port, ",".join(info.parsed_addresses()), txt, ",".join(seen.names))
        )
        return 0
    finally:
        zc.close()


sys.exit(main())
