#!/usr/bin/env python3
"""Drives new messages at a running server and reports what they cost it.

    trace_budget.py PORT PID MESSAGES SECONDS CONNS

Posts /request_add_message from CONNS keep-alive connections until MESSAGES
were posted or SECONDS passed, in turns from alice to "demo-room" (bob's
two Android devices get pushes) and from bob to "demo-room" (alice's iOS
device does), the demo data of scripts/demo_data.sql. Then waits until the
server has done the background work of every message (its CPU at rest)
and prints one JSON line: messages posted, answers other than "ok", wall
time, and the server's CPU (user + system) for the run, per message.
"""
import http.client
import json
import sys
import threading
import time

SENDERS = [("demo-session-alice", "Alice Admin"), ("demo-session-bob", "Bob Builder")]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14, 15)


def wait_quiet(pid, deadline_s=300):
    """Until the server spent under 20 ms of CPU in a half-second window."""
    end = time.monotonic() + deadline_s
    before = cpu_ticks(pid)
    while time.monotonic() < end:
        time.sleep(0.5)
        after = cpu_ticks(pid)
        if after - before < 2:
            return
        before = after


def main():
    port, pid, messages, seconds, conns = (int(a) for a in sys.argv[1:6])
    ticks_per_s = 100
    lock = threading.Lock()
    state = {"next": 0, "ok": 0, "other": 0}
    stop_at = time.monotonic() + seconds

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        while True:
            with lock:
                i = state["next"]
                if i >= messages or time.monotonic() >= stop_at:
                    return
                state["next"] += 1
            session, name = SENDERS[i % 2]
            body = json.dumps({
                "session_id": session, "cgi_action": "entry", "chat_id": "demo-room",
                "chat_name": "Demo Room", "chat_type": "group", "data_type": "message",
                "new_notice": "message", "user_name": name, "message": f"message {i}",
            })
            try:
                conn.request("POST", "/request_add_message", body=body,
                             headers={"Content-Type": "application/json"})
                reply = conn.getresponse()
                ok = reply.status == 200 and json.loads(reply.read()).get("result") == "ok"
            except (OSError, http.client.HTTPException, ValueError):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                ok = False
            with lock:
                state["ok" if ok else "other"] += 1

    cpu0 = cpu_ticks(pid)
    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    posted_s = time.monotonic() - start
    wait_quiet(pid)
    cpu_ms = (cpu_ticks(pid) - cpu0) * 1000 / ticks_per_s
    posted = state["ok"] + state["other"]
    print(json.dumps({
        "messages": posted, "answers_not_ok": state["other"], "post_seconds": round(posted_s, 2),
        "messages_per_second": round(posted / posted_s, 1) if posted_s > 0 else 0,
        "server_cpu_ms": round(cpu_ms), "server_cpu_us_per_message": round(cpu_ms * 1000 / max(posted, 1), 1),
    }))


if __name__ == "__main__":
    main()
