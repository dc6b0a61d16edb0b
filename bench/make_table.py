#!/usr/bin/env python3
"""Turns the JSON lines of bench/run.sh into the Markdown results table.

usage: make_table.py RESULTS.jsonl [FANOUT_BENCH.json] [PERF.txt] [LATENCY_FLOOR.txt] [PERF_UDP.txt] [PERF_VOICE.txt]
                     > latest.md
Ratios are ours/peer; the line under each table says which way is better.
"""
import json
import sys

PEERS = ["mosquitto", "nats"]
# The router with its receivers on the UDP streaming path: its own rows, next to the same
# peers' figures for the same shape.
UDP = "zt-udp"


def load(path):
    runs = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            try:
                r = json.loads(line)
            except ValueError:
                continue
            runs[(r.get("server"), r.get("label"))] = r
    return runs


def fmt(v, digits=0):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    if digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def ratio(ours, peer):
    if ours is None or peer is None or peer == 0:
        return "-"
    return f"{ours / peer:.2f}"


def figure(run, key):
    if run is None or "error" in run:
        return None
    v = run
    for part in key.split("."):
        v = v.get(part) if isinstance(v, dict) else None
    return v


def shapes_of(runs, suffix):
    seen = []
    for (_, label) in runs:
        if label and label.endswith(suffix) and label not in seen:
            seen.append(label)
    def order(label):
        shape, payload = label.split("/")[:2]
        kind, n = shape.split("-")
        return (kind != "fanout", [int(x) for x in n.split("x")], int(payload))
    return sorted(seen, key=order)


def table(runs, labels, key, title, better, digits=0, min_delivered=0):
    out = [f"### {title}", "", f"{better}", ""]
    if min_delivered:
        labels = [l for l in labels
                  if all((figure(runs.get((s, l)), "delivered") or 0) >= min_delivered for s in ["zt"] + PEERS)]
    head = "| shape | ours | mosquitto | nats | ours/mosquitto | ours/nats |"
    out += [head, "|---|---:|---:|---:|---:|---:|"]
    for label in labels:
        vals = {s: figure(runs.get((s, label)), key) for s in ["zt"] + PEERS}
        errs = {s: runs.get((s, label), {}).get("error") for s in ["zt"] + PEERS}
        cells = [fmt(vals[s], digits) if errs[s] is None else "failed" for s in ["zt"] + PEERS]
        shape = label.rsplit('/', 1)[0]
        if (runs.get(("zt", label)) is not None or runs.get((UDP, label)) is None):
            out.append(f"| {shape} | " + " | ".join(cells) +
                       f" | {ratio(vals['zt'], vals['mosquitto'])} | {ratio(vals['zt'], vals['nats'])} |")
        udp = runs.get((UDP, label))
        if udp is not None:
            v = figure(udp, key)
            if min_delivered and (figure(udp, "delivered") or 0) < min_delivered:
                continue
            cell = fmt(v, digits) if "error" not in udp else "failed"
            out.append(f"| {shape} ours-udp | {cell} | " + " | ".join(cells[1:]) +
                       f" | {ratio(v, vals['mosquitto'])} | {ratio(v, vals['nats'])} |")
    return out + [""]


def loss_table(runs, labels):
    out = ["### Loss, reordering and corruption", "",
           "Packets lost / reordered / corrupted of those expected; 0 / 0 / 0 is the only good answer below saturation.", "",
           "| run | ours | ours-udp | mosquitto | nats |", "|---|---|---|---|---|"]
    for label in labels:
        cells = []
        for s in ["zt", UDP] + PEERS:
            r = runs.get((s, label))
            if r is None:
                cells.append("-")
            elif "error" in r:
                cells.append("failed")
            else:
                cells.append(f"{r['lost']:,} / {r['reordered']:,} / {r['corrupt']:,} of {r['expected']:,}")
        out.append(f"| {label} | " + " | ".join(cells) + " |")
    return out + [""]


def sustained(r):
    """A step the server kept up with: nothing lost or corrupted, and at least 90 % of the
    offered copies per second delivered (a broker that queues instead of dropping falls
    behind without losing anything)."""
    if "error" in r or r["lost"] > 0 or r["corrupt"] > 0:
        return False
    offered = r["rate"] * r["streams"] * r["senders"] * (r["senders"] + r["receivers"] - 1)
    return r["deliveredPerSec"] >= 0.9 * offered


def step_table(runs):
    shapes = []
    for (_, label) in runs:
        if label and "/step-" in label:
            shape = label.split("/")[0]
            if shape not in shapes:
                shapes.append(shape)
    shapes.sort(key=lambda s: (s.split("-")[0] != "fanout", int(s.split("-")[1].split("x")[0])))
    out = ["### Open loop stepped up until loss or saturation (200-byte packets)", "",
           "Highest rate per sender (packets/s) with no loss and at least 90 % of the offered copies delivered per "
           "second, and the delivered packets/s there; higher is better. '>=' means the last step tried still passed.", "",
           "| shape | ours | mosquitto | nats | ours/mosquitto | ours/nats |", "|---|---:|---:|---:|---:|---:|"]
    for shape in shapes:
        best = {}
        for s in ["zt"] + PEERS:
            steps = sorted(((int(label.split("step-")[1]), r) for (srv, label), r in runs.items()
                            if srv == s and label.startswith(shape + "/") and "/step-" in label), key=lambda x: x[0])
            ok = [(rate, r) for rate, r in steps if sustained(r)]
            lossy = [rate for rate, r in steps if not sustained(r)]
            if ok:
                rate, r = ok[-1]
                best[s] = (rate, r["deliveredPerSec"], "" if lossy else ">=")
            else:
                best[s] = None
        cells = []
        for s in ["zt"] + PEERS:
            b = best[s]
            cells.append("-" if b is None else f"{b[2]}{b[0]:,} ({b[1]:,.0f}/s)")
        def rate_of(s):
            return best[s][0] if best[s] else None
        out.append(f"| {shape} | " + " | ".join(cells) +
                   f" | {ratio(rate_of('zt'), rate_of('mosquitto'))} | {ratio(rate_of('zt'), rate_of('nats'))} |")
    return out + [""]


VOICE = "groups-100x22/200/voice"


def voice_table(runs):
    """The talk-group shape at voice rate: one row per server, every cost figure."""
    rows = [(s, runs.get((s, VOICE))) for s in ["zt"] + PEERS]
    if all(r is None for _, r in rows):
        return []
    out = ["### Talk-groups at voice rate (groups-100x22)", "",
           "100 streams x (2 senders + 20 receivers) = 2,200 links, 50 packets/s per sender, 200-byte packets, open "
           "loop. Loss and latency: lower is better; deliveries per write() (syscw of /proc/PID/io): higher is "
           "better; context switches of all server threads (/proc/PID/task/*/status), voluntary + involuntary.", "",
           "| server | delivered/s | lost | p50 (us) | p99 (us) | CPU s per million | CPU (cores) "
           "| deliveries per write | context switches/s | switches per delivery |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    names = {"zt": "ours", "mosquitto": "mosquitto", "nats": "nats"}
    for s, r in rows:
        if r is None:
            continue
        if "error" in r:
            out.append(f"| {names[s]} | failed | | | | | | | | |")
            continue
        cores = r["serverCpuS"] / r["sendS"] if r.get("serverCpuS") is not None and r.get("sendS") else None
        switches = None
        if r.get("serverVoluntarySwitchesPerSec") is not None:
            switches = r["serverVoluntarySwitchesPerSec"] + r.get("serverInvoluntarySwitchesPerSec", 0)
        out.append(f"| {names[s]} | {fmt(r['deliveredPerSec'])} | {r['lost']:,} ({r['lossPct']:.2f} %) | "
                   f"{fmt(figure(r, 'latencyUs.p50'))} | {fmt(figure(r, 'latencyUs.p99'))} | "
                   f"{fmt(r.get('serverCpuSPerMillion'), 2)} | {fmt(cores, 2)} | {fmt(r.get('deliveriesPerWrite'), 2)} | "
                   f"{fmt(switches)} | {fmt(r.get('serverSwitchesPerDelivery'), 3)} |")
    ours = runs.get(("zt", VOICE))
    for peer in PEERS:
        theirs = runs.get((peer, VOICE))
        if ours is None or theirs is None or "error" in ours or "error" in theirs:
            continue
        keys = ["deliveredPerSec", "serverCpuSPerMillion", "deliveriesPerWrite", "serverSwitchesPerDelivery"]
        r = {k: ratio(ours.get(k), theirs.get(k)) for k in keys}
        out.append(f"| ours/{peer} | {r['deliveredPerSec']} | | | | {r['serverCpuSPerMillion']} | | "
                   f"{r['deliveriesPerWrite']} | | {r['serverSwitchesPerDelivery']} |")
    return out + [""]


def memory_table(runs):
    out = ["### Memory", "", "Lower is better.", "",
           "| figure | ours | mosquitto | nats | ours/mosquitto | ours/nats |", "|---|---:|---:|---:|---:|---:|"]
    idle = {s: figure(runs.get((s, "idle")), "bytesPerIdleClient") for s in ["zt"] + PEERS}
    out.append("| memory per idle client (bytes of RSS) | " + " | ".join(fmt(idle[s]) for s in ["zt"] + PEERS) +
               f" | {ratio(idle['zt'], idle['mosquitto'])} | {ratio(idle['zt'], idle['nats'])} |")
    peak = {}
    for s in ["zt"] + PEERS:
        # The UDP shapes ran on the same router process.
        values = [r.get("serverPeakKb") for (srv, _), r in runs.items()
                  if (srv == s or (s == "zt" and srv == UDP)) and "serverPeakKb" in r]
        peak[s] = max(values) if values else None
    out.append("| server peak memory over the run (VmHWM, KiB) | " + " | ".join(fmt(peak[s]) for s in ["zt"] + PEERS) +
               f" | {ratio(peak['zt'], peak['mosquitto'])} | {ratio(peak['zt'], peak['nats'])} |")
    return out + [""]


def fanout_bench(path):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return []
    out = ["### Fan-out task without sockets (Google Benchmark)", "",
           "One stream data message fanned out to N in-memory links, on one core.", "",
           "| benchmark | ns per packet | ns per destination |", "|---|---:|---:|"]
    for b in data.get("benchmarks", []):
        name = b.get("name", "")
        ns = b.get("real_time")
        parts = name.split("/")
        per = ""
        if len(parts) > 1 and parts[1].isdigit() and int(parts[1]) > 0 and ns is not None:
            per = f"{ns / int(parts[1]):,.1f}"
        out.append(f"| {name} | {ns:,.0f} | {per} |")
    return out + [""]


def perf_notes(path, title="Where the router's CPU goes (perf, fanout-100, 200 bytes, closed loop)"):
    try:
        with open(path) as f:
            lines = [l.rstrip() for l in f if l.strip()]
    except OSError:
        return []
    if not lines:
        return []
    return [f"### {title}", "", "```"] + lines + ["```", ""]


def main():
    runs = load(sys.argv[1])
    closed = shapes_of(runs, "/closed")
    opened = shapes_of(runs, "/open-50")
    out = ["## Results", ""]
    servers = {s: next((r for (srv, _), r in runs.items() if srv == s), None) for s in ["zt"] + PEERS}
    out.append("Servers: " + ", ".join(s for s in ["zt"] + PEERS if servers[s]) +
               " ('ours' is zentraild). 'closed' runs let each sender keep 16 packets ahead of its slowest"
               " receiver; 'open-50' runs send 50 packets/s per sender. 'ours-udp' rows: zentraild with its"
               " receivers on the encrypted UDP streaming path (AES-256-CBC, crypto type 1), senders on TLS;"
               " the ratios compare them with the same peers' figures for the same shape.")
    out.append("")
    out += table(runs, closed, "deliveredPerSec", "Delivered packets per second, closed loop", "Higher is better.")
    out += voice_table(runs)
    out += table(runs, closed, "serverCpuSPerMillion", "Server CPU seconds per million delivered packets, closed loop",
                 "Lower is better.", 2)
    out += table(runs, closed, "deliveriesPerWrite", "Deliveries per write() call of the server, closed loop",
                 "Higher is better (fewer system calls per copy; UDP datagrams go by sendto, not counted).", 2)
    out += table(runs, closed, "serverSwitchesPerDelivery",
                 "Server context switches per delivered packet, closed loop", "Lower is better.", 3)
    out += table(runs, opened, "latencyUs.p50", "Latency p50 (us), open loop 50 packets/s per sender", "Lower is better.")
    floor = ""
    if len(sys.argv) > 4:
        try:
            with open(sys.argv[4]) as f:
                floor = f.read().strip()
        except OSError:
            pass
    better = "Lower is better." + (f" Machine floor, {floor}." if floor else "")
    out += table(runs, opened, "latencyUs.p99", "Latency p99 (us), open loop 50 packets/s per sender", better)
    out += table(runs, opened, "latencyUs.p999", "Latency p99.9 (us), open loop 50 packets/s per sender",
                 "Lower is better.")
    out += table(runs, opened, "serverCpuSPerMillion",
                 "Server CPU seconds per million delivered packets, open loop 50 packets/s per sender",
                 "Lower is better. Only shapes with at least 9,000 deliveries: CPU time is counted in 10 ms ticks.",
                 2, min_delivered=9000)
    out += table(runs, closed, "latencyUs.p99", "Latency p99 (us) under closed-loop load", "Lower is better.")
    out += step_table(runs)
    out += memory_table(runs)
    out += loss_table(runs, closed + opened + ([VOICE] if any(l == VOICE for (_, l) in runs) else []))
    if len(sys.argv) > 2:
        out += fanout_bench(sys.argv[2])
    if len(sys.argv) > 3:
        out += perf_notes(sys.argv[3])
    if len(sys.argv) > 5:
        out += perf_notes(sys.argv[5], "Where the router's CPU goes with its receivers on UDP (perf, fanout-100, 200 bytes,"
                          " closed loop, ours-udp)")
    if len(sys.argv) > 6:
        out += perf_notes(sys.argv[6], "Where the router's CPU goes at voice rate (perf, groups-100x22, 200 bytes,"
                          " 50 packets/s per sender)")
    print("\n".join(out))


if __name__ == "__main__":
    main()
