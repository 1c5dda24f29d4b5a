#!/usr/bin/env python3
"""What a logged error costs the server: memory and time.

    error_cost.py PORT PID

Talks to a running server whose database knows the administrator session
"demo-session-alice" (scripts/demo_data.sql). POST /status_check with that
session in the "chatSid" cookie succeeds; with an unknown session it fails
with an error line and an encrypted trace file. Prints one JSON line:

- RSS (VmRSS of /proc/PID/status) at the start, after as many succeeding
  requests as failing ones (the same connections, pool and buffers
  warmed), and after the process's first failing ones; the failing ones are
  sent from as many keep-alive connections as the server has task workers,
  so that every worker meets errors, and the first of them at once;
- the mean time per request of each batch (wall time / requests at that
  concurrency): the first failing batch (cold), then failing and succeeding
  batches again (warm), and the median of sequential requests, failing and
  succeeding taking turns.
"""
import http.client
import json
import statistics
import sys
import threading
import time

GOOD = "demo-session-alice"
ERRORS = 1500
CONCURRENCY = 64
SEQUENTIAL = 100


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=900)

    def status_check(self, session):
        headers = {"Cookie": f"chatSid={session}", "Content-Type": "application/json"}
        self.conn.request("POST", "/status_check", body="{}", headers=headers)
        reply = self.conn.getresponse()
        body = json.loads(reply.read())
        return body.get("result")


def batch(port, sessions):
    """Sends every session of the list from CONCURRENCY connections; returns
    the wall time and the results seen."""
    lock = threading.Lock()
    queue = list(sessions)
    results = {}

    def worker():
        client = Client(port)
        while True:
            with lock:
                if not queue:
                    return
                session = queue.pop()
            result = client.status_check(session)
            with lock:
                results[result] = results.get(result, 0) + 1

    threads = [threading.Thread(target=worker) for _ in range(CONCURRENCY)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start, results


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    out = {"errors": ERRORS, "concurrency": CONCURRENCY, "rss_start_kib": rss_kib(pid)}

    # Warm the connections, the pool and the buffers with succeeding requests.
    good_s, good_results = batch(port, [GOOD] * ERRORS)
    assert good_results == {"ok": ERRORS}, good_results
    out["rss_after_ok_kib"] = rss_kib(pid)

    # The process's first errors: spread over every worker at once, as a
    # burst of failures meets a fresh server. Naming their frames reads the
    # binary's debug information.
    bad_s, bad_results = batch(port, [f"unknown-cold-{i:06d}" for i in range(ERRORS)])
    assert bad_results == {"ng": ERRORS}, bad_results
    out["rss_after_errors_kib"] = rss_kib(pid)
    out["rss_growth_errors_mib"] = round((out["rss_after_errors_kib"] - out["rss_after_ok_kib"]) / 1024, 1)
    out["cold_batch_ms_per_error"] = round(bad_s * 1000 / ERRORS, 3)

    # Both kinds again, warm: what every later error costs.
    bad_s, bad_results = batch(port, [f"unknown-warm-{i:06d}" for i in range(ERRORS)])
    assert bad_results == {"ng": ERRORS}, bad_results
    good_s, good_results = batch(port, [GOOD] * ERRORS)
    assert good_results == {"ok": ERRORS}, good_results
    out["batch_ms_per_ok"] = round(good_s * 1000 / ERRORS, 3)
    out["batch_ms_per_error"] = round(bad_s * 1000 / ERRORS, 3)
    out["batch_ratio"] = round(bad_s / good_s, 2)
    out["cold_batch_ratio"] = round(out["cold_batch_ms_per_error"] / out["batch_ms_per_ok"], 2)

    # Sequential: one request at a time, failing and succeeding in turn.
    client = Client(port)
    ok_times, ng_times = [], []
    for i in range(SEQUENTIAL):
        for session, times in ((GOOD, ok_times), (f"unknown-seq-{i:06d}", ng_times)):
            start = time.monotonic()
            client.status_check(session)
            times.append(time.monotonic() - start)
    out["seq_ms_ok_median"] = round(statistics.median(ok_times) * 1000, 3)
    out["seq_ms_error_median"] = round(statistics.median(ng_times) * 1000, 3)
    out["seq_ratio"] = round(statistics.median(ng_times) / statistics.median(ok_times), 2)
    out["rss_end_kib"] = rss_kib(pid)
    out["server_threads"] = threads_of(pid)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
