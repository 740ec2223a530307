#!/usr/bin/env python3
"""An HTTP(S) server on loopback for the relay's HTTP client: Digest and Basic challenges,
redirect chains, endless and stalled bodies, a protocol switch with bytes after the head, a
WebSocket that greets and echoes one message.
Prints its port on the first line of standard output; ends when its standard input closes."""

import base64
import hashlib
import http.server
import os
import re
import socketserver
import ssl
import sys
import threading
import time

USER, PASS, REALM, NONCE = "admin", "secret", "cam", "n1"


def md5(*parts):
    return hashlib.md5(":".join(parts).encode()).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def digest(self, qop):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Digest "):
            q = ', qop="%s"' % qop if qop else ""
            return self.reply(401, b"who?", [("WWW-Authenticate",
                                             'Digest realm="%s", nonce="%s"%s' % (REALM, NONCE, q))])
        f = dict(re.findall(r'(\w+)="?([^",]*)"?', auth[7:]))
        ha1, ha2 = md5(USER, REALM, PASS), md5(self.command, f.get("uri", ""))
        if f.get("uri") != self.path:
            return self.reply(400, b"uri mismatch")
        if qop:
            want = md5(ha1, NONCE, f.get("nc", ""), f.get("cnonce", ""), "auth", ha2)
        else:
            want = md5(ha1, NONCE, ha2)
        if f.get("response") != want or f.get("username") != USER:
            return self.reply(403, b"wrong answer")
        self.reply(200, b"digest ok " + self.command.encode())

    def do_GET(self):
        p = self.path
        if p.startswith("/digest") or p.startswith("/ISAPI/digest"):
            return self.digest("auth" if "qop" in p else "")
        if p == "/basic":
            want = "Basic " + base64.b64encode(("%s:%s" % (USER, PASS)).encode()).decode()
            if self.headers.get("Authorization") != want:
                return self.reply(401, b"", [("WWW-Authenticate", 'Basic realm="x"')])
            return self.reply(200, b"basic ok")
        m = re.match(r"/hop/(\d+)$", p)
        if m:
            n = int(m.group(1))
            if n == 0:
                return self.reply(200, b"arrived")
            return self.reply(302, b"", [("Location", "/hop/%d" % (n - 1))])
        if p == "/stream":  # endless chunked body, one part every 50 ms
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=b")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for i in range(1000):
                    part = b"--b\r\n\r\npart %d\r\n" % i
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            self.close_connection = True
            return
        if p == "/stall":  # a head, then silence
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            time.sleep(5)
            self.close_connection = True
            return
        if p == "/bighead":
            self.send_response(200)
            for i in range(2000):
                self.send_header("X-Filler-%d" % i, "y" * 40)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if p == "/upgrade":  # the head and the new protocol's first bytes in one send
            self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n"
                             b"Connection: Upgrade\r\n\r\nhello")
            self.wfile.flush()
            data = self.rfile.read(4)
            self.wfile.write(b"echo " + data)
            self.wfile.flush()
            self.close_connection = True
            return
        if p == "/ws":
            return self.websocket()
        self.reply(404, b"no such path")

    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.wfile.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                          % accept).encode() + b"\x81\x05hello")
        self.wfile.flush()
        head = self.rfile.read(2)
        n = head[1] & 0x7F  # the client's short text message, masked
        mask = self.rfile.read(4)
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
        self.wfile.write(bytes([0x81, len(data)]) + data)
        self.wfile.flush()
        self.rfile.read(1)  # until the client goes
        self.close_connection = True

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        if self.path == "/moved":
            return self.reply(303, b"", [("Location", "/echo")])
        self.reply(200, self.command.encode() + b" " + body)

    do_PUT = do_POST


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(srv.server_address[1], flush=True)
    sys.stdin.read()  # the test holds our standard input; its end ends us
    os._exit(0)


main()
