#!/usr/bin/env python3
"""Prints the benchmark table from the load generator's JSON lines.

usage: table.py RESULTS N BIG ROUNDS INGEST_CONNS INGEST_SECONDS LOAD
"""
import json
import sys

results_path, n, big, rounds, conns, secs, load = sys.argv[1:8]
n, big = int(n), int(big)

runs = {}
for line in open(results_path):
    line = line.strip()
    if line:
        rec = json.loads(line)
        runs[(rec["scenario"], rec["system"])] = rec["r"]


def get(scenario, system, key):
    r = runs.get((scenario, system))
    if r is None or key not in r:
        return None
    return float(r[key])


rows = []  # (scenario, system, figure, value, unit, conditions, peers {name: value}, better)


def row(scenario, system, figure, value, unit, cond, peers=None, better="higher"):
    rows.append((scenario, system, figure, value, unit, cond, peers or {}, better))


# Idle memory.
per_n = get("idle_auth", "ours", "rss_per_socket_kib")
before = get("idle_auth", "ours", "rss_before_kib")
after_n = get("idle_auth", "ours", "rss_after_kib")
after_big = get("idle_auth_big", "ours", "rss_after_kib")
open_big = get("idle_auth_big", "ours", "sockets_open")
peers_mem = {"nchan": get("idle_sub", "nchan", "rss_per_socket_kib"),
             "node ws": get("idle_sub", "node", "rss_per_socket_kib")}
row("idle memory", "ours", "RSS growth per authenticated socket", per_n, "KiB",
    f"{n} sockets, 'connect_s' done; peers: {n} plain subscribers", peers_mem, "lower")
if after_big is not None and before is not None and open_big:
    row("idle memory", "ours", "RSS growth per authenticated socket", (after_big - before) / open_big, "KiB",
        f"{int(open_big)} sockets (near the 20,000 open-file limit)", None, "lower")
    if after_n is not None and open_big > n:
        marginal = max(0.0, (after_big - after_n) / (open_big - n))
        row("idle memory", "ours", "projected RSS per socket at 50,000", (after_big - before + marginal * (50000 - open_big)) / 50000,
            "KiB", f"measured at {int(open_big)}, beyond at the marginal {marginal:.2f} KiB/socket", None, "lower")

# Authentication.
row("authentication", "ours", "'connect_s' per second", get("idle_auth", "ours", "auth_per_sec"), "/s",
    f"{n} sockets, 64 in flight, one session each (PostgreSQL lookup)")
row("authentication", "ours", "'connect_s' latency p50", get("idle_auth", "ours", "auth_p50_us"), "µs", "", None, "lower")
row("authentication", "ours", "'connect_s' latency p99", get("idle_auth", "ours", "auth_p99_us"), "µs", "", None, "lower")

# Fan-out.
fan_peers = lambda key: {"nchan": get("fanout_http", "nchan", key), "node ws": get("fanout_http", "node", key)}
for scen, label, cond in (("fanout_ws", "ours (WebSocket trigger)", f"one user, {n}+1 sockets, frame from one socket"),
                          ("fanout_http", "ours (HTTP trigger)", f"one user, {n} sockets, POST /request_message_read_myself")):
    cond = f"{cond}; {rounds} rounds; peers: one publish/POST to {n} subscribers, same frame"
    row("fan-out", label, "delivered frames per second", get(scen, "ours", "fanout_frames_per_sec"), "/s", cond,
        fan_peers("fanout_frames_per_sec"))
    row("fan-out", label, "server CPU per delivered frame", get(scen, "ours", "fanout_cpu_us_per_frame"), "µs", "schedstat",
        fan_peers("fanout_cpu_us_per_frame"), "lower")
    row("fan-out", label, "time to last socket p50", get(scen, "ours", "fanout_last_p50_us"), "µs", "per round",
        fan_peers("fanout_last_p50_us"), "lower")
    row("fan-out", label, "time to last socket p99", get(scen, "ours", "fanout_last_p99_us"), "µs", "per round",
        fan_peers("fanout_last_p99_us"), "lower")
for system, label in (("nchan", "nginx+nchan"), ("node", "node ws")):
    row("fan-out", label, "delivered frames per second", get("fanout_http", system, "fanout_frames_per_sec"), "/s", "")
    row("fan-out", label, "server CPU per delivered frame", get("fanout_http", system, "fanout_cpu_us_per_frame"), "µs", "", None, "lower")
    row("fan-out", label, "time to last socket p50", get("fanout_http", system, "fanout_last_p50_us"), "µs", "", None, "lower")
    row("fan-out", label, "time to last socket p99", get("fanout_http", system, "fanout_last_p99_us"), "µs", "", None, "lower")

# HTTP ingest.
icond = f"{conns} keep-alive connections, {secs} s, POST /request_modify_connect"
row("HTTP ingest", "ours", "requests per second", get("ingest", "ours", "ingest_per_sec"), "/s", icond,
    {"nginx": get("ingest", "nginx", "ingest_per_sec")})
row("HTTP ingest", "ours", "server CPU per request", get("ingest", "ours", "ingest_cpu_us_per_req"), "µs", "schedstat",
    {"nginx": get("ingest", "nginx", "ingest_cpu_us_per_req")}, "lower")
row("HTTP ingest", "nginx", "requests per second", get("ingest", "nginx", "ingest_per_sec"), "/s", "return 200 '{...}'")
row("HTTP ingest", "nginx", "server CPU per request", get("ingest", "nginx", "ingest_cpu_us_per_req"), "µs", "", None, "lower")


def fmt(v):
    if v is None:
        return "n/a"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    return f"{v:.2f}"


print(f"machine: {open('/proc/cpuinfo').read().count('processor')} CPUs, load average at the end {load}")
print(f"{'scenario':<15} {'system':<26} {'figure':<38} {'value':>12}  {'ratio to peers':<34} conditions")
for scenario, system, figure, value, unit, cond, peers, better in rows:
    ratios = []
    for name, pv in peers.items():
        if value is not None and pv:
            ratios.append(f"{name} {value / pv:.2f}x")
    print(f"{scenario:<15} {system:<26} {figure:<38} {fmt(value) + ' ' + unit:>12}  {', '.join(ratios):<34} {cond}")
print("ratio = ours / peer (higher is better for rates, lower for memory, CPU and latency)")
