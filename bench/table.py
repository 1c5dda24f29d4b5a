#!/usr/bin/env python3
"""Prints the benchmark table from the load generator's JSON lines.

usage: table.py RESULTS N BIG ROUNDS INGEST_CONNS INGEST_SECONDS LOAD
"""
import json
import os
import sys

results_path, n, big, rounds, conns, secs, load = sys.argv[1:8]
n, big = int(n), int(big)
cpus = os.cpu_count() or 0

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
per_n = get("idle", "ours", "rss_per_socket_kib")
opened_n = get("idle", "ours", "sockets_open") or 0
peers_mem = {"nchan": get("fanout", "nchan", "rss_per_socket_kib"),
             "node ws": get("fanout", "node", "rss_per_socket_kib")}
row("idle memory", "ours", "RSS growth per authenticated socket", per_n, "KiB",
    f"{int(opened_n)} users, one session and socket each, 'connect_s' done; peers: {n} plain subscribers", peers_mem, "lower")
row("idle memory", "ours", "RSS growth per authenticated socket", get("fanout", "ours", "rss_per_socket_kib"), "KiB",
    f"one user with {int(get('fanout', 'ours', 'sockets_open') or 0)} sessions (the fan-out run)", None, "lower")
per_big = get("idle_big", "ours", "rss_per_socket_kib")
open_big = get("idle_big", "ours", "sockets_open")
if per_big is not None and open_big:
    row("idle memory", "ours", "RSS growth per authenticated socket", per_big, "KiB",
        f"{int(open_big)} users, one session and socket each, on a fresh server (near the 20,000 open-file limit)",
        None, "lower")
if per_n is not None and per_big is not None and open_big and open_big > opened_n:
    # Two fresh-server points: the growth at 50,000 on the line through them.
    slope = (per_big * open_big - per_n * opened_n) / (open_big - opened_n)
    growth = per_n * opened_n + slope * (50000 - opened_n)
    row("idle memory", "ours", "projected RSS growth for 50,000 sockets", growth / 1024, "MiB",
        f"on the line through the {int(opened_n)}- and {int(open_big)}-socket points "
        f"({slope:.2f} KiB per further socket); one process holds at most ~19,700", None, "lower")
elif per_n is not None:
    row("idle memory", "ours", "projected RSS growth for 50,000 sockets", per_n * 50000 / 1024, "MiB",
        f"linear from the {int(opened_n)}-socket figure (one process holds at most ~19,700)", None, "lower")
for system, label in (("nchan", "nginx+nchan"), ("node", "node ws")):
    row("idle memory", label, "RSS growth per subscribed socket", get("fanout", system, "rss_per_socket_kib"), "KiB",
        f"{n} sockets", None, "lower")

# Authentication.
auth_n = get("auth_scram", "ours", "auth_ok")
row("authentication", "ours", "'connect_s' per second", get("auth_scram", "ours", "auth_per_sec"), "/s",
    f"{int(auth_n or 0)} sockets, 64 in flight, one session each; database with password (SCRAM), no idle pool connection")
row("authentication", "ours", "'connect_s' latency p50", get("auth_scram", "ours", "auth_p50_us"), "µs", "same", None, "lower")
row("authentication", "ours", "'connect_s' latency p99", get("auth_scram", "ours", "auth_p99_us"), "µs", "same", None, "lower")
row("authentication", "ours", "server CPU per 'connect_s'", get("auth_scram", "ours", "auth_cpu_us_per_auth"), "µs", "same", None, "lower")
row("authentication", "ours", "database CPU per 'connect_s'", get("auth_scram", "ours", "auth_db_cpu_us_per_auth"), "µs",
    "same; postmaster and its backends", None, "lower")
for scen, cond in (("idle", f"{int(opened_n)} users, one session each, 64 in flight; database trusts loopback"),
                   ("fanout", "one user, 10,001 sessions, 64 in flight; database trusts loopback")):
    row("authentication", "ours", "'connect_s' per second", get(scen, "ours", "auth_per_sec"), "/s", cond)
    row("authentication", "ours", "'connect_s' latency p50", get(scen, "ours", "auth_p50_us"), "µs", "same", None, "lower")
    row("authentication", "ours", "'connect_s' latency p99", get(scen, "ours", "auth_p99_us"), "µs", "same", None, "lower")
    row("authentication", "ours", "server CPU per 'connect_s'", get(scen, "ours", "auth_cpu_us_per_auth"), "µs", "same", None, "lower")
    row("authentication", "ours", "database CPU per 'connect_s'", get(scen, "ours", "auth_db_cpu_us_per_auth"), "µs",
        "same; postmaster and its backends", None, "lower")

# Fan-out.
fan_peers = lambda key: {"nchan": get("fanout", "nchan", "fanout_http_" + key), "node ws": get("fanout", "node", "fanout_http_" + key)}
for trig, label, cond in (("ws", "ours (WebSocket trigger)", f"one user, {n}+1 sockets, frame from one socket"),
                          ("http", "ours (HTTP trigger)", f"one user, {n}+1 sockets, POST /request_message_read_myself")):
    cond = f"{cond}; {rounds} rounds; peers: one POST to {n} subscribers, same frame"
    k = f"fanout_{trig}_"
    row("fan-out", label, "delivered frames per second", get("fanout", "ours", k + "frames_per_sec"), "/s", cond,
        fan_peers("frames_per_sec"))
    cpu_peers = fan_peers("cpu_us_per_frame")
    cpu_peers["floor"] = get("floor", "write", "cpu_us_per_write")
    cpu_peers["uring floor"] = get("floor", "uring", "cpu_us_per_write")
    row("fan-out", label, "server CPU per delivered frame", get("fanout", "ours", k + "cpu_us_per_frame"), "µs", "schedstat, all threads",
        cpu_peers, "lower")
    row("fan-out", label, "time to last socket p50", get("fanout", "ours", k + "last_p50_us"), "µs", "over rounds",
        fan_peers("last_p50_us"), "lower")
    row("fan-out", label, "time to last socket p99", get("fanout", "ours", k + "last_p99_us"), "µs", "over rounds",
        fan_peers("last_p99_us"), "lower")
    row("fan-out", label, "database CPU per round", get("fanout", "ours", k + "db_cpu_us_per_round"), "µs",
        "mean over rounds; postmaster and its backends, ended ones included", None, "lower")
    row("fan-out", label, "client (load generator) CPU per frame", get("fanout", "ours", k + "client_cpu_us_per_frame"), "µs",
        "the generator's own schedstat; taken from the same cores", fan_peers("client_cpu_us_per_frame"), "lower")
# The same fan-out with other settings of ours: writes one system call each,
# and idle database connections kept.
for system, label, what in (("ours_write", "ours, io_uring off", "socket writes one system call each"),
                            ("ours_idle", "ours, 4 idle DB conns", "db_idle_connections 4")):
    for trig, tlabel in (("ws", "WebSocket trigger"), ("http", "HTTP trigger")):
        k = f"fanout_{trig}_"
        if get("fanout", system, k + "frames_per_sec") is None:
            continue
        cond = f"{what}; {tlabel}; otherwise as above"
        row("fan-out", f"{label} ({trig})", "delivered frames per second", get("fanout", system, k + "frames_per_sec"), "/s",
            cond, {"ours": get("fanout", "ours", k + "frames_per_sec")})
        row("fan-out", f"{label} ({trig})", "server CPU per delivered frame", get("fanout", system, k + "cpu_us_per_frame"),
            "µs", cond, {"ours": get("fanout", "ours", k + "cpu_us_per_frame"),
                         "floor": get("floor", "write", "cpu_us_per_write")}, "lower")
        row("fan-out", f"{label} ({trig})", "time to last socket p50", get("fanout", system, k + "last_p50_us"), "µs", cond,
            {"ours": get("fanout", "ours", k + "last_p50_us")}, "lower")
        row("fan-out", f"{label} ({trig})", "database CPU per round", get("fanout", system, k + "db_cpu_us_per_round"), "µs",
            cond, {"ours": get("fanout", "ours", k + "db_cpu_us_per_round")}, "lower")
floor = get("floor", "write", "cpu_us_per_write")
row("fan-out", "kernel floor", "CPU per write(), nothing else", floor, "µs",
    f"one {int(get('floor', 'write', 'frame_bytes') or 0)}-byte write to each of {int(get('floor', 'write', 'sockets') or 0)} loopback sockets in turn",
    None, "lower")
uring_floor = get("floor", "uring", "cpu_us_per_write")
if uring_floor is not None:
    row("fan-out", "kernel floor, io_uring", "CPU per send, nothing else", uring_floor, "µs",
        f"the same sends through io_uring, {int(get('floor', 'uring', 'batch') or 0)} to a submit",
        {"floor": floor}, "lower")
for system, label in (("nchan", "nginx+nchan"), ("node", "node ws")):
    k = "fanout_http_"
    row("fan-out", label, "delivered frames per second", get("fanout", system, k + "frames_per_sec"), "/s", "")
    row("fan-out", label, "server CPU per delivered frame", get("fanout", system, k + "cpu_us_per_frame"), "µs", "", None, "lower")
    row("fan-out", label, "time to last socket p50", get("fanout", system, k + "last_p50_us"), "µs", "", None, "lower")
    row("fan-out", label, "time to last socket p99", get("fanout", system, k + "last_p99_us"), "µs", "", None, "lower")
    row("fan-out", label, "client (load generator) CPU per frame", get("fanout", system, k + "client_cpu_us_per_frame"), "µs",
        "", None, "lower")

# Over TLS: ours against nginx+nchan, both with the same throwaway
# certificate (EC P-256); the targets are 12 KiB per idle authenticated
# socket and 0.7x nchan's CPU per delivered frame.
tls_open = int(get("idle_tls", "ours", "sockets_open") or 0)
nchan_tls = lambda key: {"nchan TLS": get("fanout_tls", "nchan", "fanout_http_" + key)}
row("TLS", "ours", "RSS growth per authenticated TLS socket", get("idle_tls", "ours", "rss_per_socket_kib"), "KiB",
    f"{tls_open} users, one session and TLS socket each, 'connect_s' done, fresh server; target 12 KiB",
    {"nchan TLS": get("fanout_tls", "nchan", "rss_per_socket_kib")}, "lower")
for trig, label, what in (("ws", "ours (WebSocket trigger)", "frame from one socket"),
                         ("http", "ours (HTTP trigger)", "POST /request_message_read_myself over TLS")):
    k = f"fanout_{trig}_"
    receivers = int(get("fanout_tls", "ours", k + "receivers") or 0)
    row("TLS", label, "delivered frames per second", get("fanout_tls", "ours", k + "frames_per_sec"), "/s",
        f"one user, {int(get('fanout_tls', 'ours', 'sockets_open') or 0)} TLS sockets, {receivers} receivers, {what}; {rounds} rounds; peer: one POST to "
        f"{int(get('fanout_tls', 'nchan', 'fanout_http_receivers') or 0)} TLS subscribers, same frame",
        nchan_tls("frames_per_sec"))
    row("TLS", label, "server CPU per delivered frame", get("fanout_tls", "ours", k + "cpu_us_per_frame"), "µs",
        "schedstat, all threads; target 0.7x nchan", nchan_tls("cpu_us_per_frame"), "lower")
    row("TLS", label, "time to last socket p50", get("fanout_tls", "ours", k + "last_p50_us"), "µs", "over rounds",
        nchan_tls("last_p50_us"), "lower")
    row("TLS", label, "time to last socket p99", get("fanout_tls", "ours", k + "last_p99_us"), "µs", "over rounds",
        nchan_tls("last_p99_us"), "lower")
    row("TLS", label, "client (load generator) CPU per frame", get("fanout_tls", "ours", k + "client_cpu_us_per_frame"),
        "µs", "the generator's own schedstat", nchan_tls("client_cpu_us_per_frame"), "lower")
row("TLS", "nginx+nchan", "RSS growth per subscribed TLS socket", get("fanout_tls", "nchan", "rss_per_socket_kib"), "KiB",
    f"{int(get('fanout_tls', 'nchan', 'sockets_open') or 0)} TLS sockets", None, "lower")
row("TLS", "nginx+nchan", "delivered frames per second", get("fanout_tls", "nchan", "fanout_http_frames_per_sec"), "/s",
    "publish on the plain port")
row("TLS", "nginx+nchan", "server CPU per delivered frame", get("fanout_tls", "nchan", "fanout_http_cpu_us_per_frame"),
    "µs", "", None, "lower")

# HTTP ingest.
icond = f"{conns} keep-alive connections, {secs} s, POST /request_modify_connect"
row("HTTP ingest", "ours", "requests per second", get("ingest", "ours", "ingest_per_sec"), "/s", icond,
    {"nginx": get("ingest", "nginx", "ingest_per_sec")})
row("HTTP ingest", "ours", "server CPU per request", get("ingest", "ours", "ingest_cpu_us_per_req"), "µs", "schedstat",
    {"nginx": get("ingest", "nginx", "ingest_cpu_us_per_req")}, "lower")
row("HTTP ingest", "ours", f"database's share of the {cpus} cores", get("ingest", "ours", "ingest_db_cores"), "cores",
    "database CPU seconds / wall seconds: postmaster and its backends", None, "lower")
row("HTTP ingest", "ours", "client (load generator) CPU per request", get("ingest", "ours", "ingest_client_cpu_us_per_req"), "µs",
    "the generator's own schedstat", None, "lower")
row("HTTP ingest", "nginx", "requests per second", get("ingest", "nginx", "ingest_per_sec"), "/s", "return 200 '{...}'")
row("HTTP ingest", "nginx", "server CPU per request", get("ingest", "nginx", "ingest_cpu_us_per_req"), "µs", "", None, "lower")
row("HTTP ingest", "nginx", "client (load generator) CPU per request", get("ingest", "nginx", "ingest_client_cpu_us_per_req"), "µs",
    "", None, "lower")

# The bounds on volume: each figure as its script measured it.
for (scenario, system), r in sorted(runs.items()):
    if not scenario.startswith(("body_memory", "warm_memory", "peer_stall", "trace_budget", "db_outage", "group_message")):
        continue
    for key, value in r.items():
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            continue
        row("bounds", f"{scenario} {system}" if system != "ours" else scenario, key, float(value), "", "")


def fmt(v):
    if v is None:
        return "n/a"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    return f"{v:.2f}"


print(f"machine: {open('/proc/cpuinfo').read().count('processor')} CPUs, load average at the end {load}")
print(f"{'scenario':<15} {'system':<26} {'figure':<42} {'value':>12}  {'ratio to peers':<34} conditions")
for scenario, system, figure, value, unit, cond, peers, better in rows:
    ratios = []
    for name, pv in peers.items():
        if value is not None and pv:
            ratios.append(f"{name} {value / pv:.2f}x")
    print(f"{scenario:<15} {system:<26} {figure:<42} {fmt(value) + ' ' + unit:>12}  {', '.join(ratios):<34} {cond}")
print("ratio = ours / peer (higher is better for rates, lower for memory, CPU and latency)")
