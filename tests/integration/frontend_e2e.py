#!/usr/bin/env python3
"""End-to-end checks of the real server with independent clients: Python
websockets for the WebSocket face and requests (keep-alive) for the HTTP
API. Usage: frontend_e2e.py PATH_TO_KESTROVAWS. Needs KESTROVA_TEST_PG."""
import asyncio
import json
import os
import random
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import requests
import websockets

SKIP = 77


def conn_params(text):
    params = {}
    for item in shlex.split(text):
        key, _, value = item.partition("=")
        params[key] = value
    return params


def psql(params, dbname, sql):
    env = dict(os.environ, PGPASSWORD=params.get("password", ""))
    subprocess.run(
        ["psql", "-h", params["host"], "-p", params["port"], "-U", params["user"], "-d", dbname,
         "-v", "ON_ERROR_STOP=1", "-q", "-c", sql],
        check=True, env=env, stdout=subprocess.DEVNULL)


def free_port():
    """A free port below the kernel's range for outgoing connections: a port
    the kernel picks for bind(0) may be taken by some test's outgoing
    connection before the server binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            below = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        below = 32768
    if below - 10000 >= 1000:
        for _ in range(500):
            port = random.randrange(10000, below)
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind(("127.0.0.1", port))
                    s.listen()
                except OSError:
                    continue
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, deadline=30):
    end = time.time() + deadline
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("server exited with %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("server did not listen on %d" % port)


class Fixture:
    def __init__(self, binary, params):
        self.params = params
        self.db = "ktpy_%d_%s" % (os.getpid(), uuid.uuid4().hex[:8])
        psql(params, params["dbname"],
             'CREATE DATABASE "%s" TEMPLATE "%s_template"' % (self.db, params["dbname"]))
        psql(params, self.db, "INSERT INTO TM_SETTING (db_version, full_browser_path) "
                              "VALUES ('7.0', 'http://127.0.0.1/')")
        self.dir = tempfile.TemporaryDirectory()
        self.port = free_port()
        logdir = os.path.join(self.dir.name, "log")
        config = {
            "DB": {"dbs": params["host"], "dbport": int(params["port"]), "dbname": self.db,
                   "dbuser": params["user"], "dbpwd": params.get("password", "")},
            "server": {"url": "http://127.0.0.1/"},
            "node": {"ipaddr": "127.0.0.1", "port": self.port,
                     "log": {"appenders": [
                         {"category": c, "filename": os.path.join(logdir, c + ".log")}
                         for c in ("info", "error", "debug")]}},
        }
        path = os.path.join(self.dir.name, "default.json")
        with open(path, "w") as f:
            json.dump(config, f)
        with open(os.path.join(self.dir.name, "trace.key"), "w") as f:
            f.write("b" * 64)
        env = {k: v for k, v in os.environ.items() if k != "SERVER_NAME"}
        self.proc = subprocess.Popen([binary, "-c", path], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def user(self, connect_state=None):
        uid = "py" + uuid.uuid4().hex[:12]
        state = "NULL" if connect_state is None else "'%s'" % connect_state
        psql(self.params, self.db,
             "INSERT INTO TM_USER (id, user_state, connect_state, level_) VALUES ('%s','0',%s,'0')"
             % (uid, state))
        return uid

    def session(self, uid):
        sid = "pysess" + uuid.uuid4().hex
        data = json.dumps({"name": "py", "userAgent": "Mozilla/5.0", "sessionId": "1"})
        psql(self.params, self.db,
             "INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data) "
             "VALUES ('%s','%s','%s', now() + interval '1 hour', '%s')"
             % (uuid.uuid4().hex[:16], sid, uid, data))
        return sid

    def close(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        try:
            psql(self.params, self.params["dbname"], 'DROP DATABASE IF EXISTS "%s" WITH (FORCE)' % self.db)
        finally:
            self.dir.cleanup()


async def recv_json(ws, timeout=10):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def no_frame(ws, timeout=0.3):
    try:
        await asyncio.wait_for(ws.recv(), timeout)
        return False
    except asyncio.TimeoutError:
        return True


async def websocket_checks(fx):
    uri = "ws://127.0.0.1:%d/" % fx.port
    user = fx.user()
    session = fx.session(user)
    other = fx.user("a")
    other_session = fx.session(other)
    async with websockets.connect(uri) as a, websockets.connect(uri) as b, \
            websockets.connect(uri) as c:
        await a.send(json.dumps({"action": "connect_s", "session_id": session, "_msgID": 1}))
        reply = await recv_json(a)
        assert reply == {"result": "ok", "use_network_separate": "off",
                         "exist_relay_server": False, "_msgID": 1}, reply
        await b.send(json.dumps({"action": "connect_s", "session_id": session}))
        assert (await recv_json(b))["result"] == "ok"
        await c.send(json.dumps({"action": "connect_s", "session_id": other_session}))
        assert (await recv_json(c))["result"] == "ok"

        await a.send(json.dumps({"action": "connect_s", "session_id": "unknown"}))
        assert (await recv_json(a)) == {"result": "ok"}  # already authenticated

        bad = json.dumps({"action": "connect_s", "session_id": "unknown", "_msgID": "x"})
        async with websockets.connect(uri) as anon:
            await anon.send(bad)
            reply = await recv_json(anon)
            assert reply["result"] == "ng" and reply["error_no"] == "rs_error_session_unknown", reply
            assert reply["_msgID"] == "x"

        # Presence: "a" in the database is away whatever the sockets say.
        await a.send(json.dumps({"action": "get_connect", "session_id": session,
                                 "user_id": [user, other, "nobody"]}))
        states = (await recv_json(a))["connect_state"]
        assert states == {user: "online", other: "away", "nobody": "offline"}, states

        # Self notification: the other socket of the user, not the sender,
        # not another user.
        await a.send(json.dumps({"action": "request_contact_approval_myself",
                                 "session_id": session, "id": "contact-7"}))
        assert (await recv_json(a)) == {"result": "ok"}
        assert (await recv_json(b)) == {"result": "ok", "action": "notify_contact_approval_myself",
                                        "id": "contact-7"}
        assert await no_frame(c)
        assert await no_frame(a)


def http_checks(fx):
    base = "http://127.0.0.1:%d" % fx.port
    user = fx.user()
    session = fx.session(user)
    with requests.Session() as http:  # one keep-alive connection
        for _ in range(3):
            r = http.post(base + "/get_connect_state",
                          json={"session_id": session, "user_id": [user]}, timeout=10)
            assert r.status_code == 200, r.text
            assert r.json() == {"result": "ok", "connect_state": {}}, r.text
        r = http.post(base + "/get_connect_state",
                      data={"session_id": session, "user_id": json.dumps([user])}, timeout=10)
        assert r.status_code == 200 and r.json()["result"] == "ok", r.text
        r = http.get(base + "/request_add_message", timeout=10)
        assert r.status_code == 404 and r.text == "404 NotFound", (r.status_code, r.text)
        r = http.get(base + "/communication_check", timeout=10)
        assert r.status_code == 200, r.text
        body = r.json()
        assert isinstance(body.pop("count"), int), r.text
        assert body == {"result": "ok", "db_version": "7.0", "version": "6.8.1.1"}, r.text
        r = http.post(base + "/request_modify_connect", data={"connect_state": "busy"},
                      cookies={"chatSid": session}, timeout=10)
        assert r.json() == {"result": "ok"}, r.text


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    conn = os.environ.get("KESTROVA_TEST_PG")
    if not conn:
        print("KESTROVA_TEST_PG is not set; run through scripts/test.sh")
        return SKIP
    fx = Fixture(sys.argv[1], conn_params(conn))
    try:
        asyncio.run(websocket_checks(fx))
        http_checks(fx)
    finally:
        fx.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
