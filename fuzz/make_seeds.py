#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/.

The seeds are committed; run this again only to change them. Each seed is
a realistic input in the format its target reads (see the comment at the
top of each *_fuzz.cpp)."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def client_frame(opcode, payload, fin=True, mask=b"\x37\xfa\x21\x3d"):
    """A frame as a client writes it: always masked."""
    if isinstance(payload, str):
        payload = payload.encode()
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def runs(text):
    """Escapes 0xFF the way ExpandRuns reads it (0xFF 0 c is a single c)."""
    return text.replace(b"\xff", b"\xff\x00\xff")


HANDSHAKE = (b"GET / HTTP/1.1\r\nHost: chat.example.com\r\nUpgrade: websocket\r\n"
             b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             b"Sec-WebSocket-Version: 13\r\nOrigin: https://chat.example.com\r\n\r\n")

# ws_frames: byte 0 limit index (9: the hub's 51200) or 0x80 for a
# handshake, byte 1 the read pieces, then the client's bytes.
CONNECT = '{"action":"connect_s","session_id":"0123456789abcdef0123456789abcdef"}'
WS = {
    "connect": bytes([9, 0]) + client_frame(1, CONNECT),
    "fragments_with_ping": bytes([9, 1]) + client_frame(1, '{"action":', fin=False)
    + client_frame(9, "are you there") + client_frame(0, '"get_connect_state"}'),
    "close_with_reason": bytes([9, 3]) + client_frame(8, struct.pack(">H", 1000) + "bye".encode()),
    "utf8_extended_length": bytes([9, 7]) + client_frame(1, "héllo ✓ 😀 " * 12),
    "binary_then_pong": bytes([3, 0]) + client_frame(2, b"\x00\x01\x02") + client_frame(10, b""),
    "over_limit": bytes([3, 2]) + client_frame(1, "x" * 130),
    "handshake": bytes([0x80, 0]) + HANDSHAKE,
    "handshake_refused": bytes([0x80, 0]) + HANDSHAKE.replace(b"GET", b"POST").replace(b"13", b"8"),
}

# http_request: byte 0 read sizes, then the stream (0xFF escaped).
HTTP = {
    "json_post": bytes([0]) + b"POST /notify HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
    b"Content-Length: 16\r\n\r\n{\"chat_id\":\"42\"}",
    "chunked_trailer": bytes([3]) + b"POST /notify HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
    "pipelined": bytes([1]) + b"GET /status_check HTTP/1.1\r\nHost: a\r\nCookie: chatSid=abc\r\n\r\n"
    b"POST /modify HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    b"Content-Length: 14\r\nConnection: close\r\n\r\nsession_id=abc",
    "upgrade": bytes([0]) + HANDSHAKE + client_frame(1, CONNECT),
    "smuggle": bytes([0]) + b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
    b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /admin HTTP/1.1\r\n\r\n",
    # A 32,512-byte header field, written as one run.
    "long_field": bytes([200]) + b"GET /x HTTP/1.1\r\nHost: a\r\nX-Long: " + b"\xff\x7fa" + b"\r\n\r\n",
    # Trailer fields are not covered by the header limit; the read buffer
    # bounds them (59,904 bytes fit, 65,536 do not).
    "long_trailer": bytes([0]) + b"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"1\r\na\r\n0\r\nX-T: " + b"\xff\xeaa" + b"\r\n\r\n",
    "huge_trailer": bytes([9]) + b"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"0\r\nX-T: " + b"\xff\xffa" + b"\xff\x01a" + b"\r\n\r\n",
    "http10_form": bytes([5]) + b"POST /notify?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n"
    b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nchat_id=7",
}

# binding: byte 0 Content-Type and flags, byte 1 query length, query, body.
def binding(mode, query, body):
    return bytes([mode, len(query)]) + query + body


MULTIPART = (b"--XyZ\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\nabc\r\n"
             b"--XyZ\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nu1\r\n"
             b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
             b"Content-Type: text/plain\r\n\r\ndata\r\n--XyZ--\r\n")
BINDING = {
    "json": binding(0, b"a=1", b'{"session_id":"s","user_id":["u1","u2"],"chat_id":"42",'
                    b'"limit":3,"inner":{"number":5},"items":[{"text":"t"}],"counts":{"a":1}}'),
    "form": binding(1, b"session_id=q", b"session_id=abc&user_id=1&user_id=2&message_id=7"
                    b"&flags=true&targets=%5B%22a%22%5D&access_token=secret&ratio=0.5"),
    "multipart": binding(2, b"", MULTIPART),
    "query_only": binding(3, b"session_id=s&user_id=u&WithSessID=1", b""),
    "json_wrong_type": binding(4, b"", b'{"session_id": 5, "isForwarded": "yes"}'),
    "form_charset_cookie": binding(16 | 4 | 1, b"chatSid=abcdef; other=1", b"socket_id=x&isForwarded=t"),
    "multipart_quoted": binding(4 | 2, b"", MULTIPART),
    "body_error": binding(8, b"", b'{"session_id":"trunc'),
}

with open(os.path.join(ROOT, "config", "default.json"), "rb") as f:
    DEFAULT_CONFIG = f.read()

RECORDS = {
    "default_config": DEFAULT_CONFIG,
    "every_field": b'{"text":"x","flag":true,"small":3,"big":9007199254740993,"real":1.5,'
    b'"number":"17","lenient":"[\\"a\\",\\"b\\"]","numbers":[1,null,"2"],'
    b'"leaves":[{"name":"n","count":2,"on":null}],"by_name":{"k":{"name":"v"}},'
    b'"lists":{"a":[1,2]},"any":{"x":[1e300,-0.0,1e20]},"object":{"o":1}}',
    "notify_targets": b'{"UserID":["u1"],"IOS":[{"UserID":"u1","DeviceToken":"t"}],'
    b'"AOSOver8":[],"AOSBelow7":null}',
    "connect_state": b'{"session_id":"s","user_id":"[\\"u1\\",\\"u2\\"]"}',
    "folded_keys": b'{"Session_ID":"s","ISFORWARDED":true,"socket_id":null}',
}

MASKER = {
    "json": b'{"chat_id":"1","access_token":"abcdef123456","chatgpt_apikey" : "sk0123456789"}',
    "form": b"session_id=a&access_token=abcdef123456&x=1",
    "multipart": b"--b\r\nContent-Disposition: form-data; name=\"access_token\"\r\n\r\nabcdef123456\r\n--b--\r\n",
    "escaped": b'{"a":{"access_token":"x\\"y"},"chatgpt_apikey":""}',
}

CONFIG = {
    "default": DEFAULT_CONFIG,
    "minimal": b'{"DB":{"dbs":"db","dbport":5432,"dbname":"k","dbuser":"k","dbpwd":"p"},'
    b'"node":{"port":3000}}',
    "port_range_logs": b'{"DB":{"dbs":"db","dbport":"5432","dbname":"k","dbuser":"k","dbpwd":"p"},'
    b'"node":{"portRange":[4000,4100],"log":{"appenders":[{"category":"debug"}]},'
    b'"iceServers":[],"limits":{"header_timeout":10}},"ChatGPT":{"timeout":5,"proxy":{"host":"p","port":3128}}}',
    "invalid": b'{"DB":{"dbs":"","dbport":80},"node":{"ssl":"maybe","port":-1,'
    b'"portRange":[1,2,3],"proxy":{}},"ChatGPT":{"timeout":0}}',
}


# HTTP seeds written with runs already.
RUNS = {"long_field", "long_trailer", "huge_trailer"}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write("ws_frames", WS)
    write("http_request", {k: v[:1] + runs(v[1:]) if k not in RUNS else v for k, v in HTTP.items()})
    write("binding", BINDING)
    write("records", RECORDS)
    write("masker", MASKER)
    write("config", CONFIG)
    return 0


if __name__ == "__main__":
    sys.exit(main())
