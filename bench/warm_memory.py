#!/usr/bin/env python3
"""The idle memory of a server once every task pool has run.

    warm_memory.py BINARY WORKDIR   (environment: KESTROVA_PG_* of a demo database)

Starts a loopback peer (it answers every request after PEER_DELAY seconds,
as a federation peer, the AI service and the bot CGI alike), starts the
server with that peer as its node connection and its bot CGI, reads its
cold RSS, then drives every pool at once so that each of its threads works:
  default     WebSocket connect_s actions and event posts (/request_add_message)
  forwarding  each event of the main application is forwarded ...
  posting     ... and posted to the node connection (the slow peer)
  push        the messages go to chat members with device tokens (no push
              credentials: each push fails at once, but on the push pool)
  ai          /request_message_for_chatgpt to the peer as the AI service
waits until the server is idle (no CPU for a while), and reads RSS again.
Prints one JSON line.
"""
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request

PEER_DELAY = 0.3
BURST = int(os.environ.get("WARM_BURST", "300"))


class Peer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(n)
        time.sleep(PEER_DELAY)
        body = json.dumps({"result": "ok", "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"},
                                                       "finish_reason": "stop"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST

    def log_message(self, *args):
        pass


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def rss_parts_kib(pid):
    """Anonymous and file-backed resident memory: file pages (the binary's
    code, mapped debug information) are clean and the kernel may reclaim
    them; anonymous pages are what the process really holds."""
    parts = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:")):
                parts[line.split(":")[0]] = int(line.split()[1])
    return parts.get("RssAnon", 0), parts.get("RssFile", 0)


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_idle(pid, quiet=2.0, deadline=120):
    end = time.time() + deadline
    last, since = cpu_ticks(pid), time.time()
    while time.time() < end:
        time.sleep(0.5)
        now = cpu_ticks(pid)
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet:
            return


def post(port, path, body, ctype="application/json"):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body.encode(),
                                 headers={"Content-Type": ctype}, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status
    except Exception:
        return 0


def ws_frame(text):
    """A masked client text frame."""
    data = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    n = len(data)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126, n >> 8, n & 0xFF])
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def ws_connect_s(port, session):
    """Authenticates on a WebSocket, asks for connect states, and closes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                return
            got += chunk
        for msg in ({"action": "connect_s", "session_id": session, "_msgID": "1"},
                    {"action": "get_connect", "session_id": session, "user_id": ["bob", "carol"], "_msgID": "2"}):
            s.sendall(ws_frame(json.dumps(msg)))
            s.recv(65536)
    except OSError:
        pass
    finally:
        s.close()


def errors_logged(work):
    try:
        with open(f"{work}/error.log") as f:
            return sum(1 for line in f if line.startswith("["))
    except OSError:
        return 0


def main():
    binary, work = sys.argv[1], sys.argv[2]
    e = os.environ
    peer_port = free_port()
    peer = http.server.ThreadingHTTPServer(("127.0.0.1", peer_port), Peer)
    peer.daemon_threads = True
    threading.Thread(target=peer.serve_forever, daemon=True).start()
    port = free_port()
    config = {
        "DB": {"dbs": "127.0.0.1", "dbport": int(e["KESTROVA_PG_PORT"]), "dbname": e["KESTROVA_PG_DBNAME"],
               "dbuser": e["KESTROVA_PG_USER"], "dbpwd": e["KESTROVA_PG_PASSWORD"]},
        "server": {"url": f"http://127.0.0.1:{peer_port}/kestrova/index.cgi"},
        "node": {"ipaddr": "127.0.0.1", "port": port, "allowBatchHost": ["127.0.0.1"], "cluster": {"core": 2},
                 "log": {"appenders": [{"category": c, "filename": f"{work}/{c}.log"} for c in ("info", "error")]}},
        "external": {"pushNotification": "on",
                     "node_connections": [{"url": "127.0.0.1", "ssl": "off", "port": peer_port}]},
    }
    with open(f"{work}/config.json", "w") as f:
        json.dump(config, f)
    out = open(f"{work}/stdout", "w")
    server = subprocess.Popen([binary, "-c", f"{work}/config.json"], stdout=out, stderr=subprocess.STDOUT)
    try:
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.1)
        time.sleep(1)
        cold, cold_threads = rss_kib(server.pid), threads(server.pid)
        cold_anon, cold_file = rss_parts_kib(server.pid)

        message = json.dumps({"session_id": "demo-session-alice", "cgi_action": "entry", "chat_id": "demo-room",
                              "chat_name": "Demo Room", "chat_type": "group", "data_type": "message",
                              "new_notice": "message", "user_name": "Alice", "message": "hello"})
        unknown = message.replace("demo-session-alice", "no-such-session")
        ai = json.dumps({"access_token": "t", "chat_type": "group", "message_id": "m1", "created_by": "bot",
                         "chat_id": "demo-room", "bot_type": "", "chatgpt_url": f"http://127.0.0.1:{peer_port}/v1/chat/completions",
                         "chatgpt_apikey": "k", "chatgpt_model": "m",
                         "messages": json.dumps([{"role": "user", "content": [{"type": "text", "text": "hi"}]}])})
        work_items = []
        for i in range(BURST):
            work_items.append(lambda: post(port, "/request_add_message", message))
            work_items.append(lambda: post(port, "/request_message_for_chatgpt", ai))
            if i % 3 == 0:
                work_items.append(lambda: ws_connect_s(port, "demo-session-bob"))
            # A server that has run a while has logged errors too: their
            # trace files name stacks, which loads the symbol tables once.
            if i % 30 == 0:
                work_items.append(lambda: post(port, "/request_add_message", unknown))
        started = time.time()
        pool = [threading.Thread(target=w) for w in work_items]
        for i in range(0, len(pool), 100):
            batch = pool[i:i + 100]
            for t in batch:
                t.start()
            for t in batch:
                t.join()
        drive = time.time() - started
        wait_idle(server.pid)
        time.sleep(2)
        warm, warm_threads = rss_kib(server.pid), threads(server.pid)
        warm_anon, warm_file = rss_parts_kib(server.pid)
        if os.environ.get("WARM_SMAPS"):
            # Where the RSS is: the largest mappings.
            rows, name = [], ""
            with open(f"/proc/{server.pid}/smaps") as f:
                for line in f:
                    if line[0] in "0123456789abcdef" and "-" in line.split()[0]:
                        name = line.strip()
                    elif line.startswith("Rss:"):
                        rows.append((int(line.split()[1]), name))
            for kib, m in sorted(rows, reverse=True)[:12]:
                print(f"warm_memory: {kib:8d} KiB {m}", file=sys.stderr)
            print(f"warm_memory: {sum(1 for k, _ in rows if 0 < k <= 64)} mappings of at most 64 KiB hold "
                  f"{sum(k for k, _ in rows if k <= 64)} KiB", file=sys.stderr)
        with open(f"{work}/info.log") as f:
            info = f.read()
        print(json.dumps({"scenario": "warm_memory", "rss_cold_mib": round(cold / 1024, 1),
                          "rss_warm_idle_mib": round(warm / 1024, 1),
                          "anon_cold_mib": round(cold_anon / 1024, 1), "anon_warm_mib": round(warm_anon / 1024, 1),
                          "file_cold_mib": round(cold_file / 1024, 1), "file_warm_mib": round(warm_file / 1024, 1), "threads_cold": cold_threads,
                          "threads_warm": warm_threads, "burst": BURST, "drive_s": round(drive, 1),
                          "forwards_seen": info.count("request_add_message"),
                          "errors_logged": errors_logged(work)}), flush=True)
        print(f"warm_memory: cold {cold / 1024:.1f} MiB ({cold_threads} threads), idle after every pool ran "
              f"{warm / 1024:.1f} MiB ({warm_threads} threads)", file=sys.stderr)
    finally:
        server.terminate()
        server.wait()
        peer.shutdown()


if __name__ == "__main__":
    main()
