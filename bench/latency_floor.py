#!/usr/bin/env python3
"""The machine's own latency floor: a ping-pong between two processes over a Unix socket
pair, pinned to a server core and a load core, at 50 round trips per second like the
open-loop runs. No server and no TLS take part, so its tail is what the scheduler alone
adds to every latency figure of the run.

usage: latency_floor.py SERVER_CPU LOAD_CPU [ROUND_TRIPS]   (prints one line)
"""
import os
import socket
import sys
import time


def main():
    server_cpu, load_cpu = int(sys.argv[1]), int(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 250
    ours, theirs = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        ours.close()
        os.sched_setaffinity(0, {server_cpu})
        while True:
            data = theirs.recv(64)
            if not data:
                os._exit(0)
            theirs.send(data)
    theirs.close()
    os.sched_setaffinity(0, {load_cpu})
    micros = []
    for _ in range(count):
        start = time.perf_counter_ns()
        ours.send(b"x" * 32)
        ours.recv(64)
        micros.append((time.perf_counter_ns() - start) / 1000)
        time.sleep(0.02)
    ours.close()
    os.waitpid(pid, 0)
    micros.sort()
    n = len(micros)
    print(f"socket-pair round trip at 50/s, no server: p50 {micros[n // 2]:.0f} us, "
          f"p99 {micros[int(n * 0.99)]:.0f} us, max {micros[-1]:.0f} us ({n} round trips)")


if __name__ == "__main__":
    main()
