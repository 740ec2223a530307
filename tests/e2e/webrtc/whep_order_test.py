#!/usr/bin/env python3
"""Relay B pulls relay A's "cam" (1920x1080 H.264) over WHEP through a server that holds A's
answer back for a few seconds, as a slow signalling path does: A's connection is attached to
the stream and queues the camera's packets all that time, and they leave in one burst once ICE
has a pair. What B's socket loses of the burst comes again by NACK, after packets that overtook
it. Every RTSP player of B must still get the video in sequence order (no number ever runs
backwards or repeats), and FFmpeg must decode it without a sequence complaint.
Usage: whep_order_test.py <relay host binary>"""
import http.server
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lib'))
from relay_host import PullTest  # noqa: E402

sys.argv[2:] = ['http']
test = PullTest(120)
DEADLINE, fail = test.deadline, test.fail
HOLD = 3.0  # seconds the answer is held back
SPAN = 7 * 90000  # RTP time the reader covers: the burst and live video after it

a = test.relay('size=1920x1080')


class SlowWhep(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        req = urllib.request.Request('http://127.0.0.1:%d%s' % (a['port'], self.path), data=body,
                                     headers={'Content-Type': self.headers['Content-Type']})
        with urllib.request.urlopen(req, timeout=60) as r:
            status, kind, answer = r.status, r.headers['Content-Type'], r.read()
        time.sleep(HOLD)
        self.send_response(status)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


proxy = http.server.ThreadingHTTPServer(('127.0.0.1', 0), SlowWhep)
threading.Thread(target=proxy.serve_forever, daemon=True).start()
b = test.relay('pull=webrtc:http://127.0.0.1:%d/api/webrtc?src=cam' % proxy.server_address[1])
url = 'rtsp://127.0.0.1:%d/pull' % b['rtsp']


def response(s, buf):
    # One RTSP response: (head, body, what follows it).
    while b'\r\n\r\n' not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError
        buf += chunk
    head, _, rest = buf.partition(b'\r\n\r\n')
    m = re.search(rb'(?i)content-length:\s*(\d+)', head)
    n = int(m.group(1)) if m else 0
    while len(rest) < n:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError
        rest += chunk
    return head.decode(errors='replace'), rest[:n].decode(errors='replace'), rest[n:]


def play_video():
    # DESCRIBE until B announces video, then SETUP (TCP interleaved) and PLAY of that track.
    while time.monotonic() < DEADLINE:
        s = socket.create_connection(('127.0.0.1', b['rtsp']), timeout=20)
        s.sendall(('DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n'
                   % url).encode())
        head, sdp, buf = response(s, b'')
        if ' 200 ' in head.split('\r\n')[0] and 'm=video' in sdp:
            break
        s.close()
        time.sleep(0.2)
    else:
        fail('B never announced video')
    video = sdp[sdp.index('m=video'):]
    control = re.search(r'a=control:(\S+)', video).group(1)
    track = control if control.startswith('rtsp:') else url + '/' + control
    s.sendall(('SETUP %s RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1'
               '\r\n\r\n' % track).encode())
    head, _, buf = response(s, buf)
    channel = int(re.search(r'interleaved=(\d+)', head).group(1))
    session = re.search(r'(?i)session:\s*([^;\r\n]+)', head).group(1)
    s.sendall(('PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n' % (url, session)).encode())
    _, _, buf = response(s, buf)
    return s, channel, buf


s, channel, buf = play_video()
# FFmpeg plays B from the same moment, through the burst.
ff = subprocess.Popen(['ffmpeg', '-hide_banner', '-loglevel', 'warning', '-stats',
                       '-rtsp_transport', 'tcp', '-i', url, '-map', '0:v', '-t', '6', '-f', 'null',
                       '-'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.PIPE, text=True)
test.procs.append(ff)
first_ts = last = None
packets, breaks = 0, []
while first_ts is None or ((ts - first_ts) & 0xffffffff) < SPAN:
    if time.monotonic() > DEADLINE:
        fail('B sent %d video packets, not %d s of video' % (packets, SPAN // 90000))
    while len(buf) < 4:
        chunk = s.recv(65536)
        if not chunk:
            fail('B closed the RTSP session')
        buf += chunk
    if buf[0] != 0x24:  # an RTSP message between the frames
        _, _, buf = response(s, buf)
        continue
    size = int.from_bytes(buf[2:4], 'big')
    while len(buf) < 4 + size:
        buf += s.recv(65536)
    rtp, ch, buf = buf[4:4 + size], buf[1], buf[4 + size:]
    if ch != channel or len(rtp) < 12:
        continue
    seq, ts = int.from_bytes(rtp[2:4], 'big'), int.from_bytes(rtp[4:8], 'big')
    packets += 1
    if first_ts is None:
        first_ts = ts
    if last is not None and ((seq - last + 0x8000) & 0xffff) - 0x8000 <= 0:
        breaks.append('%d -> %d' % (last, seq))  # backwards or again; a wrap is forwards
    last = seq
s.close()
if breaks:
    fail('%d of %d video packets from B ran backwards: %s' % (len(breaks), packets,
                                                              ', '.join(breaks[:20])))

try:
    _, err = ff.communicate(timeout=max(1, DEADLINE - time.monotonic()))
except subprocess.TimeoutExpired:
    fail('FFmpeg reading B did not end')
complaints = [l for l in err.replace('\r', '\n').splitlines()
              if re.search(r'(?i)cseq|corrupt|concealing', l)]
frames = [int(n) for n in re.findall(r'frame=\s*(\d+)', err)]
if ff.returncode != 0 or complaints or not frames or frames[-1] < 75:
    fail('FFmpeg reading B: rc=%d\n%s' % (ff.returncode, err))
print('ok: %d video packets in order, FFmpeg decoded %d frames' % (packets, frames[-1]))
test.end()
proxy.shutdown()
