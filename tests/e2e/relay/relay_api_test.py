#!/usr/bin/env python3
"""The relay's API served by relay_host, checked with curl on loopback."""

import json
import resource
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HOST_BIN = os.environ.get("RELAY_HOST", "")
USAGE = (
    "Usage of vidaro:\n"
    "\n"
    "  -c, --config   Path to config file or config string as YAML or JSON, support multiple\n"
    "  -d, --daemon   Run in background\n"
    "  -v, --version  Print version and exit\n"
)
RANGE_TEXT = "Code must be in the range [0, 125]\n"


def free_port():
    """A port nobody listens on right now (the relay probes upward from it)."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def bindable(port):
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            # Like the relay's listener: closed connections still waiting out TIME_WAIT on the
            # port do not make it unusable.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", port))
            return True
    except OSError:
        return False


class Relay:
    """relay_host in a fresh working folder; stop() ends it."""

    def __init__(self, args=(), listen=None, max_files=None):
        self.workdir = tempfile.mkdtemp(prefix="relay-e2e-")
        env = dict(os.environ)
        if listen is not None:
            env["RELAY_HOST_LISTEN"] = listen
        # Output to a file: the relay's event lines must never stall on a full pipe.
        self.out_path = os.path.join(self.workdir, "stdout")
        with open(self.out_path, "w") as out:
            limit = None
            if max_files is not None:
                def limit():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))
            self.proc = subprocess.Popen(
                [HOST_BIN, *args], cwd=self.workdir, env=env, stdin=subprocess.DEVNULL,
                stdout=out, stderr=subprocess.STDOUT, preexec_fn=limit)
        self.port = None

    def stdout(self):
        with open(self.out_path, encoding="utf-8") as f:
            return f.read()

    def wait_listening(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.stdout().splitlines():
                if line.startswith("listen="):
                    addr = line[len("listen="):]
                    self.port = int(addr.rsplit(":", 1)[1]) if addr else None
                    return addr
            if self.proc.poll() is not None:
                raise AssertionError("relay_host ended early: %s" % self.proc.returncode)
            time.sleep(0.05)
        raise AssertionError("no listen line in time")

    def wait_exit(self, timeout=20):
        self.proc.wait(timeout=timeout)
        return self.proc.returncode, self.stdout(), ""

    def text_log(self):
        path = os.path.join(self.workdir, "app.log")
        return open(path, encoding="utf-8").read() if os.path.exists(path) else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def curl(port, path, *extra, host="127.0.0.1"):
    """(status, body, headers text) of one request."""
    with tempfile.NamedTemporaryFile() as headers:
        res = subprocess.run(
            ["curl", "-sS", "--max-time", "10", "-D", headers.name, "-o", "-",
             "-w", "\n%{http_code}", *extra, "http://%s:%d%s" % (host, port, path)],
            capture_output=True, text=True, timeout=20)
        body, _, code = res.stdout.rpartition("\n")
        with open(headers.name) as h:
            return int(code), body, h.read()


class RelayCase(unittest.TestCase):
    def start(self, args=(), own_port=True, max_files=None):
        """own_port: probe from a free port of our own rather than the default 1984."""
        relay = Relay(args, ":%d" % free_port() if own_port else None, max_files)
        self.addCleanup(relay.stop)
        return relay


class ProbeTest(RelayCase):
    def test_taken_1984_gives_1985(self):
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        try:
            holder.bind(("::", 1984))
            holder.listen(1)
        except OSError:
            pass  # someone else holds it: taken all the same
        self.assertTrue(bindable(1985), "port 1985 is in use on this machine")
        relay = self.start(own_port=False)  # the relay's own default, ":1984"
        self.assertEqual(relay.wait_listening(), ":1985")
        code, body, _ = curl(1985, "/api")
        self.assertEqual(code, 200)
        self.assertIn("version", json.loads(body))
        self.assertIn("端口 1984 不可用，已自动切换到端口 1985", relay.text_log())


class ExitTest(RelayCase):
    def test_exit_codes(self):
        relay = self.start()
        relay.wait_listening()
        for query in ("?code=126", "?code=-1", "", "?code=abc", "?code="):
            with self.subTest(query=query):
                code, body, _ = curl(relay.port, "/api/exit" + query, "-X", "POST")
                self.assertEqual((code, body), (400, RANGE_TEXT))
        code, body, _ = curl(relay.port, "/api/exit?code=3")  # GET
        self.assertEqual((code, body), (400, "\n"))
        subprocess.run(["curl", "-sS", "--max-time", "5", "-X", "POST",
                        "http://127.0.0.1:%d/api/exit?code=3" % relay.port],
                       capture_output=True, timeout=20)
        status, _, _ = relay.wait_exit()
        self.assertEqual(status, 3)
        # The text log was flushed before the exit.
        self.assertIn("[Exit Handler] 程序即将退出...", relay.text_log())


class LogTest(RelayCase):
    def lines(self, port):
        code, body, headers = curl(port, "/api/log")
        self.assertEqual(code, 200)
        self.assertIn("content-type: application/jsonlines", headers.lower())
        return [json.loads(line) for line in body.splitlines()]

    def test_start_event_delete_and_ring(self):
        relay = self.start()
        relay.wait_listening()
        events = self.lines(relay.port)
        self.assertEqual(events[0]["message"], "vidaro")
        self.assertEqual(events[0]["level"], "info")
        self.assertEqual(list(events[0]), ["level", "version", "platform", "revision", "time",
                                           "message"])
        self.assertEqual(events[0]["version"], "1.9.9")
        self.assertIsInstance(events[0]["time"], int)

        code, body, headers = curl(relay.port, "/api/log", "-X", "DELETE")
        self.assertEqual((code, body), (200, "OK"))
        self.assertEqual(self.lines(relay.port), [])
        code, body, _ = curl(relay.port, "/api/log", "-X", "PUT")
        self.assertEqual((code, body), (400, "Method not allowed\n"))

        # About 1.5 MiB of events in 24 tagged batches of one chunk (64 KiB) each.
        for batch in range(24):
            code, _, _ = curl(relay.port, "/test/events?n=64&size=900&tag=b%02d" % batch)
            self.assertEqual(code, 200)
        events = self.lines(relay.port)
        tags = sorted({e["tag"] for e in events})
        code, body, _ = curl(relay.port, "/api/log")
        self.assertLessEqual(len(body.encode()), 16 * 64 * 1024)
        self.assertGreater(len(body.encode()), 14 * 64 * 1024)
        self.assertEqual(tags[-1], "b23")
        self.assertNotIn("b00", tags)
        self.assertLessEqual(len(tags), 17)


class FlagTest(RelayCase):
    def test_switches(self):
        cases = [
            (["-v"], 0, "", "vidaro version 1.9.9 "),
            (["--version"], 0, "", "vidaro version 1.9.9 "),
            (["-d"], 1, "", "Daemon mode is not supported on Linux"),
            (["-h"], 0, USAGE, ""),
            (["-x"], 2, "flag provided but not defined: -x\n" + USAGE, ""),
            (["-c"], 2, "flag needs an argument: -c\n" + USAGE, ""),
        ]
        for args, status, stdout, log_text in cases:
            with self.subTest(args=args):
                relay = self.start(args)
                got, out, _ = relay.wait_exit()
                self.assertEqual(got, status)
                if stdout:
                    self.assertEqual(out, stdout)
                self.assertIn(log_text, relay.text_log())
        relay = self.start(["-c", "a.yaml", "--config=b"])
        relay.wait_listening()
        self.assertIn("33333... a.yaml b", relay.text_log())


class BrowserTest(RelayCase):
    def test_origin_and_host(self):
        relay = self.start()
        relay.wait_listening()
        p = relay.port
        cases = [
            ("cross_origin_post", "/api/exit?code=3",
             ["-X", "POST", "-H", "Origin: http://evil.example"], 403),
            ("cross_origin_delete", "/api/log",
             ["-X", "DELETE", "-H", "Origin: http://127.0.0.1:%d.evil.example" % p], 403),
            ("foreign_host", "/api", ["-H", "Host: evil.example"], 403),
            ("foreign_host_with_port", "/api", ["-H", "Host: evil.example:%d" % p], 403),
            ("cross_origin_get", "/api", ["-H", "Origin: http://evil.example"], 200),
            ("page_origin_delete", "/api/log", ["-X", "DELETE", "-H",
                                                "Origin: tiltara://localhost"], 200),
            ("own_origin_delete", "/api/log", ["-X", "DELETE", "-H",
                                               "Origin: http://localhost:%d" % p], 200),
            ("localhost_host", "/api", ["-H", "Host: localhost:%d" % p], 200),
        ]
        for name, path, extra, want in cases:
            with self.subTest(name):
                code, body, _ = curl(p, path, *extra)
                self.assertEqual(code, want, body)
                if want == 403:
                    self.assertEqual(body, "Forbidden\n")
        self.assertIsNone(relay.proc.poll(), "a refused exit request ended the relay")
        code, _, _ = curl(p, "/api", host="[::1]")
        self.assertEqual(code, 200)


class AcceptTest(RelayCase):
    def test_out_of_descriptors_is_survived(self):
        relay = self.start(max_files=48)
        relay.wait_listening()
        # More idle connections than the relay has descriptors: accepting fails for a while.
        held = []
        try:
            for _ in range(80):
                s = socket.create_connection(("127.0.0.1", relay.port), timeout=5)
                held.append(s)
            # It has met the shortage once it says so; it must still run then.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and "accept: Too many open files" not in relay.text_log():
                time.sleep(0.05)
            self.assertIn("[api] accept: Too many open files", relay.text_log())
            self.assertIsNone(relay.proc.poll(), "the relay ended when out of descriptors")
        finally:
            for s in held:
                s.close()
        deadline = time.monotonic() + 20
        code = 0
        while time.monotonic() < deadline and code != 200:
            code = curl(relay.port, "/api")[0]
        self.assertEqual(code, 200)
        self.assertIsNone(relay.proc.poll())
        self.assertIn("[api] accept: Too many open files", relay.text_log())


class PagesTest(RelayCase):
    def test_info_and_pages(self):
        relay = self.start()
        relay.wait_listening()
        code, body, headers = curl(relay.port, "/api", "-H", "Host: localhost:1")
        self.assertEqual(code, 200)
        self.assertIn("content-type: application/json", headers.lower())
        info = json.loads(body)
        self.assertEqual(list(info), sorted(info))
        self.assertEqual(info["host"], "localhost:1")
        self.assertEqual(info["version"], "1.9.9")
        self.assertIn("revision", info)

        code, index, headers = curl(relay.port, "/")
        self.assertEqual(code, 200)
        self.assertIn("text/html", headers)
        code, same, _ = curl(relay.port, "/index.html")
        self.assertEqual((code, same), (200, index))
        self.assertEqual(curl(relay.port, "/nothing.html")[0], 404)
        self.assertEqual(curl(relay.port, "/api/restart", "-X", "POST")[:2], (200, ""))
        self.assertEqual(curl(relay.port, "/api/restart")[:2], (400, "\n"))
        self.assertIsNone(relay.proc.poll())


if __name__ == "__main__":
    if not HOST_BIN:
        sys.exit("RELAY_HOST is not set")
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
