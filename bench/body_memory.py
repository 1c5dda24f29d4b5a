#!/usr/bin/env python3
"""What large request bodies cost the server in memory.

    body_memory.py PORT PID [--concurrent 20] [--mb 28] [--settle 10]

1. adversarial: CONCURRENT bodies at once of the shape
   {"session_id":"demo-session-alice","user_id":["u","u",...]} (about MB
   megabytes each) to /get_connect_state; the server's RSS before, at its
   peak (sampled every 20 ms) and SETTLE seconds after the last answer,
   and the answers' statuses.
2. legitimate: one /request_add_message whose "message" is one text of
   about MB megabytes; its status and body, RSS before, peak and after.
Prints one JSON line per scenario and a readable line for each on stderr.
"""
import argparse
import json
import socket
import sys
import threading
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.02)


def post(port, path, body, timeout=120):
    """One request on its own connection; (status, body text)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    try:
        s.sendall(head)
        try:
            s.sendall(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the body was read: the answer is still there
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    if not data:
        return 0, ""
    status = int(data.split(b" ", 2)[1])
    return status, data.split(b"\r\n\r\n", 1)[-1].decode(errors="replace")


def adversarial(args):
    n = max(1, (args.mb * 1000000 - 60) // 4)
    body = ('{"session_id":"demo-session-alice","user_id":[' + ",".join(['"u"'] * n) + "]}").encode()
    statuses = []
    lock = threading.Lock()
    before = rss_kib(args.pid)
    sampler = Sampler(args.pid)
    sampler.start()
    started = time.time()

    def one():
        st, _ = post(args.port, "/get_connect_state", body)
        with lock:
            statuses.append(st)

    threads = [threading.Thread(target=one) for _ in range(args.concurrent)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.time() - started
    time.sleep(args.settle)
    sampler.stop.set()
    sampler.join()
    after = rss_kib(args.pid)
    counts = {str(s): statuses.count(s) for s in sorted(set(statuses))}
    return {"scenario": "body_memory_adversarial", "bodies": args.concurrent, "body_mb": round(len(body) / 1e6, 1),
            "rss_before_mib": round(before / 1024, 1), "rss_peak_mib": round(sampler.peak / 1024, 1),
            "rss_after_mib": round(after / 1024, 1), "peak_rise_mib": round((sampler.peak - before) / 1024, 1),
            "after_vs_before": round(after / before, 3), "settle_s": args.settle, "seconds": round(took, 2),
            "statuses": counts}


def legitimate(args):
    text = "a" * (args.mb * 1000000)
    body = json.dumps({"session_id": "demo-session-alice", "chat_id": "demo-room", "message": text}).encode()
    before = rss_kib(args.pid)
    sampler = Sampler(args.pid)
    sampler.start()
    st, answer = post(args.port, "/request_add_message", body)
    time.sleep(args.settle)
    sampler.stop.set()
    sampler.join()
    after = rss_kib(args.pid)
    return {"scenario": "body_memory_legitimate", "body_mb": round(len(body) / 1e6, 1), "status": st,
            "answer": answer[:200], "rss_before_mib": round(before / 1024, 1),
            "rss_peak_mib": round(sampler.peak / 1024, 1), "rss_after_mib": round(after / 1024, 1),
            "settle_s": args.settle}


def warm_up(args):
    """The small requests of the same routes, so that "before" is a warm
    server's RSS: the task pool's threads exist and the first error (which
    loads the symbol tables its stack is named from, once) has been logged."""
    cold = rss_kib(args.pid)
    post(args.port, "/get_connect_state", b'{"session_id":"demo-session-alice","user_id":["u","u"]}')
    post(args.port, "/get_connect_state", b'{"session_id":"unknown","user_id":["u"]}')
    post(args.port, "/get_connect_state", b'{"session_id":')
    post(args.port, "/request_add_message", b'{"session_id":"demo-session-alice","chat_id":"demo-room","message":"hi"}')
    time.sleep(2)
    return {"scenario": "body_memory_warm_up", "rss_cold_mib": round(cold / 1024, 1),
            "rss_warm_mib": round(rss_kib(args.pid) / 1024, 1)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("pid", type=int)
    p.add_argument("--concurrent", type=int, default=20)
    p.add_argument("--mb", type=int, default=28)
    p.add_argument("--settle", type=float, default=10)
    args = p.parse_args()
    for scenario in (warm_up, adversarial, legitimate):
        r = scenario(args)
        print(json.dumps(r), flush=True)
        print("body_memory: " + ", ".join(f"{k} {v}" for k, v in r.items() if k != "answer"), file=sys.stderr)


if __name__ == "__main__":
    main()
