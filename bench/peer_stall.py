#!/usr/bin/env python3
"""Authentication and local delivery while presence questions wait on a peer.

    peer_stall.py PORT LABEL [--pending N] [--samples N] [--fanout N] [--rounds N]

Talks to a running server whose database holds the demo data
(scripts/demo_data.sql). LABEL names the run ("stuck": its one node
connection accepts and never answers; "none": no node connection).

1. --fanout sockets authenticate as bob, --pending sockets as alice, and
   --samples sockets are upgraded but not yet authenticated.
2. Every alice socket sends one "get_connect"; with a stuck peer each waits
   on it (up to its 5-second deadline). The measurement starts once the
   server's forwarding pool holds nearly all of them (or they are answered).
3. Each of the --samples sockets in turn sends "connect_s": its round trip.
4. --rounds times, POST /request_message_read_myself with bob's session: the
   time until every bob socket has its "notify_message_read_myself" frame.
5. How many "get_connect" replies had come by the end of 3 and 4, and when
   the last one came.

Prints one JSON line. A minimal WebSocket client of its own (RFC 6455 text
frames, masked), so that nothing beyond the standard library is needed.
"""
import argparse
import asyncio
import base64
import http.client
import json
import os
import statistics
import struct
import sys
import time

ALICE = "demo-session-alice"
BOB = "demo-session-bob"


class Ws:
    """One WebSocket client connection on asyncio streams."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    @classmethod
    async def open(cls, port):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write(
            (
                "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nUser-Agent: peer-stall-bench\r\n\r\n"
                % (port, key)
            ).encode()
        )
        head = await reader.readuntil(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("upgrade refused: %r" % head[:80])
        return cls(reader, writer)

    def send(self, obj):
        data = json.dumps(obj, separators=(",", ":")).encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.writer.write(head + mask + masked)

    async def recv(self):
        """The next text frame as a decoded object; pings are answered."""
        while True:
            b0, b1 = await self.reader.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                (n,) = struct.unpack("!H", await self.reader.readexactly(2))
            elif n == 127:
                (n,) = struct.unpack("!Q", await self.reader.readexactly(8))
            payload = await self.reader.readexactly(n)
            op = b0 & 0x0F
            if op == 0x1:
                return json.loads(payload)
            if op == 0x9:  # ping: pong with the same payload
                mask = os.urandom(4)
                self.writer.write(struct.pack("!BB", 0x8A, 0x80 | n) + mask + bytes(
                    b ^ mask[i % 4] for i, b in enumerate(payload)))
            if op == 0x8:
                raise ConnectionError("closed by the server")

    async def call(self, obj):
        self.send(obj)
        return await self.recv()

    def close(self):
        self.writer.close()


def pct(values, p):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def scrape(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/metrics")
    body = conn.getresponse().read().decode()
    conn.close()
    return body


def sample(body, series):
    for line in body.splitlines():
        if line.startswith(series + " "):
            return float(line.split()[-1])
    return 0.0


def post(port, path, obj):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", path, body=json.dumps(obj), headers={"Content-Type": "application/json"})
    reply = conn.getresponse().read()
    conn.close()
    return reply


async def authenticated(port, session, n):
    out = []
    for start in range(0, n, 50):
        batch = await asyncio.gather(*(Ws.open(port) for _ in range(min(50, n - start))))
        replies = await asyncio.gather(*(w.call({"action": "connect_s", "session_id": session}) for w in batch))
        for r in replies:
            if r.get("result") != "ok":
                raise RuntimeError("connect_s failed: %r" % r)
        out.extend(batch)
    return out


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("label")
    ap.add_argument("--pending", type=int, default=1000)
    ap.add_argument("--samples", type=int, default=100)
    ap.add_argument("--fanout", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    loop = asyncio.get_running_loop()

    bobs = await authenticated(a.port, BOB, a.fanout)
    alices = await authenticated(a.port, ALICE, a.pending)
    fresh = []
    for start in range(0, a.samples, 50):
        fresh.extend(await asyncio.gather(*(Ws.open(a.port) for _ in range(min(50, a.samples - start)))))

    # The presence questions, each read back by a task of its own.
    answered = []
    sent_at = time.monotonic()

    async def ask(i, w):
        w.send({"action": "get_connect", "session_id": ALICE, "user_id": ["bob", "carol"], "_msgID": i})
        reply = await w.recv()
        if reply.get("_msgID") == i:
            answered.append(time.monotonic() - sent_at)

    readers = [asyncio.create_task(ask(i, w)) for i, w in enumerate(alices)]
    # Until the forwarding pool holds nearly all of them, or they are done.
    deadline = time.monotonic() + 4.0
    waiting = 0.0
    while time.monotonic() < deadline and len(answered) < a.pending:
        body = await loop.run_in_executor(None, scrape, a.port)
        waiting = sample(body, 'kestrova_task_pool_queued{pool="forwarding"}') + sample(
            body, 'kestrova_task_pool_running{pool="forwarding"}')
        if waiting >= 0.95 * a.pending:
            break
        await asyncio.sleep(0.05)
    window_start = time.monotonic()

    rtts = []
    for w in fresh:
        t0 = time.perf_counter()
        r = await w.call({"action": "connect_s", "session_id": "demo-session-carol"})
        rtts.append((time.perf_counter() - t0) * 1000.0)
        if r.get("result") != "ok":
            raise RuntimeError("connect_s failed: %r" % r)

    fan = []
    for rnd in range(a.rounds):
        chat = "bench-%d" % rnd

        async def frame_of(w):
            while True:
                f = await w.recv()
                if f.get("action") == "notify_message_read_myself" and f.get("chat_id") == chat:
                    return

        waits = [asyncio.create_task(frame_of(w)) for w in bobs]
        t0 = time.perf_counter()
        await loop.run_in_executor(None, post, a.port, "/request_message_read_myself",
                                   {"session_id": BOB, "chat_id": chat})
        await asyncio.wait_for(asyncio.gather(*waits), 30)
        fan.append((time.perf_counter() - t0) * 1000.0)
    window = time.monotonic() - window_start
    answered_in_window = len(answered)

    await asyncio.wait_for(asyncio.gather(*readers), 60)
    for w in bobs + alices + fresh:
        w.close()

    result = {
        "run": a.label,
        "pending": a.pending,
        "forwarding_pool_waiting_at_start": int(waiting),
        "presence_answered_during_measurement": answered_in_window,
        "measurement_seconds": round(window, 3),
        "connect_s_samples": len(rtts),
        "connect_s_p50_ms": round(pct(rtts, 50), 2),
        "connect_s_p99_ms": round(pct(rtts, 99), 2),
        "connect_s_max_ms": round(max(rtts), 2),
        "fanout_sockets": a.fanout,
        "fanout_rounds": a.rounds,
        "fanout_p50_ms": round(statistics.median(fan), 2),
        "fanout_max_ms": round(max(fan), 2),
        "presence_first_reply_s": round(min(answered), 3),
        "presence_last_reply_s": round(max(answered), 3),
    }
    print(json.dumps({"scenario": "peer_stall", "system": a.label, "r": result}, separators=(",", ":")))
    print(
        "peer_stall %s: %d presence questions pending (%d answered during the measurement); connect_s p50 %.1f ms, "
        "p99 %.1f ms; fan-out to %d sockets p50 %.1f ms; last presence reply after %.1f s"
        % (a.label, a.pending, answered_in_window, result["connect_s_p50_ms"], result["connect_s_p99_ms"], a.fanout,
           result["fanout_p50_ms"], result["presence_last_reply_s"]),
        file=sys.stderr,
    )


if __name__ == "__main__":
    asyncio.run(main())
