#!/usr/bin/env python3
"""Events posted through a database outage: how many answered "ok" arrive.

    db_outage.py PORT PGDIR SENDER_SESSION RECEIVER_SESSION CHAT
                 [RATE] [SECONDS] [OUTAGE_AT] [OUTAGE_SECONDS]

Posts /request_add_message RATE times a second for SECONDS, each with its
number in "chat_name", while one WebSocket of the receiving member counts
the "notify_add_message" frames. OUTAGE_AT seconds in, it stops the
PostgreSQL cluster in PGDIR (scripts/pg.sh stop) and starts it again
(scripts/pg.sh resume) OUTAGE_SECONDS later. Then it waits (at most 60 s)
for every event answered "ok" and prints one JSON line with the figures.
"""
import base64
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Receiver(threading.Thread):
    """A raw WebSocket client: authenticates, then records each event's arrival."""

    def __init__(self, port, session):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"User-Agent: Mozilla/5.0 bench\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(4096)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise SystemExit(f"db_outage: no upgrade: {head!r}")
        self.send(json.dumps({"action": "connect_s", "session_id": session}))
        reply = json.loads(self.read_frame())
        if reply.get("result") != "ok":
            raise SystemExit(f"db_outage: connect_s failed: {reply}")
        self.arrivals = []  # (number, time)
        self.lock = threading.Lock()

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        else:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def read_frame(self):
        while True:
            self.need(2)
            op, ln = self.buf[0] & 0x0F, self.buf[1] & 0x7F
            off = 2
            if ln == 126:
                self.need(4)
                ln, off = struct.unpack("!H", self.buf[2:4])[0], 4
            elif ln == 127:
                self.need(10)
                ln, off = struct.unpack("!Q", self.buf[2:10])[0], 10
            self.need(off + ln)
            payload, self.buf = self.buf[off:off + ln], self.buf[off + ln:]
            if op == 0x9:  # ping: answer, masked
                self.sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + b"\0\0\0\0" + payload)
                continue
            if op == 0x8:
                raise EOFError
            if op == 0x1:
                return payload.decode()

    def run(self):
        try:
            while True:
                frame = json.loads(self.read_frame())
                if frame.get("action") == "notify_add_message":
                    with self.lock:
                        self.arrivals.append((int(frame["chat_name"][1:]), time.monotonic()))
        except (EOFError, OSError):
            pass

    def snapshot(self):
        with self.lock:
            return list(self.arrivals)


def metrics(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    out = {}
    for line in text.splitlines():
        for name in ("kestrova_events_retried_total", "kestrova_events_dropped_total", "kestrova_events_waiting_for_db"):
            if line.startswith(name):
                key = line.split(" ")[0]
                out[key] = float(line.split(" ")[-1])
    return out


def main():
    port, pgdir, sender, receiver, chat = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    rate = float(sys.argv[6]) if len(sys.argv) > 6 else 200
    seconds = float(sys.argv[7]) if len(sys.argv) > 7 else 30
    outage_at = float(sys.argv[8]) if len(sys.argv) > 8 else 5
    outage_seconds = float(sys.argv[9]) if len(sys.argv) > 9 else 10

    rx = Receiver(port, receiver)
    rx.start()
    down = {}

    def outage():
        time.sleep(outage_at)
        subprocess.run([f"{ROOT}/scripts/pg.sh", "stop", pgdir], check=True, capture_output=True)
        down["stopped"] = time.monotonic()
        time.sleep(max(0.0, outage_seconds - (time.monotonic() - start - outage_at)))
        subprocess.run([f"{ROOT}/scripts/pg.sh", "resume", pgdir], check=True, capture_output=True)
        down["resumed"] = time.monotonic()

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    sent, ok, refused, sent_at = 0, 0, 0, {}
    start = time.monotonic()
    threading.Thread(target=outage, daemon=True).start()
    total = int(rate * seconds)
    for i in range(total):
        due = start + i / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        body = json.dumps({"session_id": sender, "chat_id": chat, "chat_name": f"E{i}", "chat_type": "group",
                           "data_type": "message", "new_notice": "message", "user_name": "Bench",
                           "message": f"m{i}"})
        sent_at[i] = time.monotonic()
        try:
            conn.request("POST", "/request_add_message", body, {"Content-Type": "application/json"})
            res = conn.getresponse()
            text = res.read()
        except (OSError, http.client.HTTPException):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            refused += 1
            sent += 1
            continue
        sent += 1
        if res.status == 200 and text == b'{"result":"ok"}':
            ok += 1
        else:
            refused += 1
            sent_at.pop(i)
    send_seconds = time.monotonic() - start

    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        got = {n for n, _ in rx.snapshot()}
        if all(i in got for i in sent_at) and "resumed" in down:
            break
        time.sleep(0.1)
    time.sleep(1.0)  # late duplicates, if any, would arrive now
    arrivals = rx.snapshot()
    first = {}
    duplicates = 0
    for n, t in arrivals:
        if n in first:
            duplicates += 1
        else:
            first[n] = t
    delivered = sum(1 for i in sent_at if i in first)
    delays = sorted(first[i] - sent_at[i] for i in sent_at if i in first)
    # Events posted before the stop: the ordinary delivery time.
    before = sorted(first[i] - sent_at[i] for i in sent_at
                    if i in first and sent_at[i] < down.get("stopped", 0) - 0.5)
    # Events posted after the start again: how long the catch-up takes.
    after = sorted(first[i] - sent_at[i] for i in sent_at if i in first and sent_at[i] > down.get("resumed", 1e18))
    # Events accepted while the database was down arrive in their order.
    order = [n for n, _ in arrivals if "stopped" in down and sent_at.get(n, 0) >= down["stopped"]
             and sent_at.get(n, 0) <= down.get("resumed", 1e18)]
    inversions = sum(1 for a, b in zip(order, order[1:]) if b < a)
    m = metrics(port)
    r = {
        "rate_per_sec": rate, "send_seconds": round(send_seconds, 2),
        "outage_seconds": round(down.get("resumed", 0) - down.get("stopped", 0), 2),
        "sent": sent, "ok": ok, "refused": refused, "delivered": delivered, "lost": ok - delivered,
        "duplicates": duplicates, "order_inversions_during_outage": inversions,
        "delay_p50_ms": round(delays[len(delays) // 2] * 1000, 1) if delays else None,
        "delay_max_ms": round(delays[-1] * 1000, 1) if delays else None,
        "delay_p50_before_outage_ms": round(before[len(before) // 2] * 1000, 1) if before else None,
        "delay_p50_after_outage_ms": round(after[len(after) // 2] * 1000, 1) if after else None,
        "delay_max_after_outage_ms": round(after[-1] * 1000, 1) if after else None,
        "events_retried": m.get("kestrova_events_retried_total", 0),
        "events_dropped": sum(v for k, v in m.items() if k.startswith("kestrova_events_dropped_total")),
    }
    print(json.dumps({"scenario": "db_outage", "system": "ours", "r": r}))
    print(f"db_outage: {rate:.0f} events/s for {seconds:.0f} s, PostgreSQL down {r['outage_seconds']} s: "
          f"sent {sent}, ok {ok}, delivered {delivered}, lost {r['lost']}, duplicates {duplicates}, "
          f"max delay {r['delay_max_ms']} ms", file=sys.stderr)


if __name__ == "__main__":
    main()
