#!/usr/bin/python3
"""A front for a test camera: an RTSP proxy on loopback that makes it a harder camera.

Listens on 127.0.0.1, forwards each connection to the camera (--backend rtsp://HOST:PORT/PATH)
and prints its own URL as one line once it listens. It understands RTSP messages and
interleaved RTP (RTP over the RTSP connection, channel 0 being the video), and it can:
  --no-sprop         strip the parameter sets (sprop-parameter-sets, sprop-vps/sps/pps) from
                     the DESCRIBE answer: the players learn them from the stream alone;
  --skip-frames N    drop the first N frames of video of each connection, so that a player
                     starts in the middle of a GOP, on P-frames;
  --no-keyframes     drop every packet that carries a key slice (H.264 IDR, H.265 IRAP): a
                     stream that never sends a key frame.
Dropped packets do not leave gaps: the sequence numbers that follow are moved down.
For each connection it reports, as lines: "describe sprop=0|1" (what the player was told) and
"first frame key=0|1" (the first video frame it let through). It exits when its standard input
closes (unless --ignore-stdin) or on SIGTERM.
"""
import argparse
import re
import signal
import socket
import sys
import threading
from urllib.parse import urlparse

SPROP = re.compile(rb"sprop-(?:parameter-sets|vps|sps|pps)=[^;\r\n]*;?")


def out(line):
    print(line, flush=True)


def nal_types(payload, h265):
    """The unit types a video RTP payload carries (the inner ones for fragments and
    aggregates)."""
    if len(payload) < 3:
        return []
    if h265:
        t = (payload[0] >> 1) & 0x3F
        if t == 49:
            return [payload[2] & 0x3F]
        if t == 48:
            types, at = [], 2
            while at + 2 < len(payload):
                n = int.from_bytes(payload[at:at + 2], "big")
                types.append((payload[at + 2] >> 1) & 0x3F)
                at += 2 + n
            return types
        return [t]
    t = payload[0] & 0x1F
    if t in (28, 29):
        return [payload[1] & 0x1F]
    if t == 24:
        types, at = [], 1
        while at + 2 < len(payload):
            n = int.from_bytes(payload[at:at + 2], "big")
            types.append(payload[at + 2] & 0x1F)
            at += 2 + n
        return types
    return [t]


def is_key(types, h265):
    return any((16 <= t <= 23) if h265 else t == 5 for t in types)


class Connection:
    def __init__(self, args, client, server):
        self.args = args
        self.client = client
        self.server = server
        self.h265 = None  # from the description
        self.skipped = 0  # frames dropped at the start
        self.dropped = 0  # packets dropped so far, for the renumbering
        self.first_key = False  # whether the first frame let through carries a key slice
        self.reported = False  # whether that frame was reported

    def up(self):
        pipe(self.client, self.server)

    def down(self):
        buf = b""
        try:
            while True:
                while True:
                    if buf[:1] == b"$":
                        if len(buf) < 4:
                            break
                        size = 4 + int.from_bytes(buf[2:4], "big")
                        if len(buf) < size:
                            break
                        frame = self.frame(buf[:size])
                    else:
                        end = buf.find(b"\r\n\r\n")
                        if end < 0:
                            break
                        m = re.search(rb"(?im)^content-length:\s*(\d+)", buf[:end])
                        size = end + 4 + (int(m.group(1)) if m else 0)
                        if len(buf) < size:
                            break
                        frame = self.message(buf[:end + 4], buf[end + 4:size])
                    buf = buf[size:]
                    if frame:
                        self.client.sendall(frame)
                data = self.server.recv(65536)
                if not data:
                    break
                buf += data
        except OSError:
            pass
        close(self.client, self.server)

    def message(self, head, body):
        if b"m=video" not in body:
            return head + body
        self.h265 = re.search(rb"(?i)a=rtpmap:\d+ (H265|HEVC)/", body) is not None
        if self.args.no_sprop:
            body = SPROP.sub(b"", body)
            body = re.sub(rb";(\r?\n)", rb"\1", body)
            head = re.sub(rb"(?im)^(content-length:\s*)\d+", b"\\g<1>" + str(len(body)).encode(),
                          head)
        out(f"describe sprop={1 if SPROP.search(body) else 0}")
        return head + body

    def frame(self, frame):
        channel = frame[1]
        rtp = frame[4:]
        if channel != 0 or len(rtp) < 12 or self.h265 is None:
            return frame
        header = 12 + 4 * (rtp[0] & 0x0F)
        if rtp[0] & 0x10 and len(rtp) >= header + 4:
            header += 4 + 4 * int.from_bytes(rtp[header + 2:header + 4], "big")
        marker = rtp[1] & 0x80
        types = nal_types(rtp[header:], self.h265)
        if self.skipped < self.args.skip_frames:
            if marker:
                self.skipped += 1
            return self.drop()
        if self.args.no_keyframes and is_key(types, self.h265):
            return self.drop()
        if not self.reported:
            # The first frame let through ends with the first marker bit.
            self.first_key = self.first_key or is_key(types, self.h265)
            if marker:
                out(f"first frame key={1 if self.first_key else 0}")
                self.reported = True
        seq = (int.from_bytes(rtp[2:4], "big") - self.dropped) & 0xFFFF
        return frame[:6] + seq.to_bytes(2, "big") + frame[8:]

    def drop(self):
        self.dropped += 1
        return b""


def close(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    close(src, dst)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", required=True, help="the camera's URL")
    ap.add_argument("--no-sprop", action="store_true")
    ap.add_argument("--skip-frames", type=int, default=0)
    ap.add_argument("--no-keyframes", action="store_true")
    ap.add_argument("--ignore-stdin", action="store_true")
    args = ap.parse_args()
    backend = urlparse(args.backend)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    out(f"rtsp://127.0.0.1:{sock.getsockname()[1]}{backend.path}")

    def accept():
        while True:
            try:
                client, _ = sock.accept()
                server = socket.create_connection((backend.hostname, backend.port))
            except OSError:
                continue
            c = Connection(args, client, server)
            threading.Thread(target=c.up, daemon=True).start()
            threading.Thread(target=c.down, daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if not args.ignore_stdin:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except (OSError, ValueError):
                pass
            done.set()
        threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
