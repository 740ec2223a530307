#!/usr/bin/env python3
"""Two relays on loopback: A has "cam" (H.264 and A-law from FFmpeg), B pulls it as the stream
"pull" over WebRTC by the given signalling ("http": WHEP-style POST to A's api/webrtc, "ws": A's
WebSocket API). B's RTSP server must announce what A sends, and FFmpeg reading it must decode
both tracks without complaint.
Usage: whep_pull_test.py <relay host binary> http|ws"""
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lib'))
from relay_host import PullTest  # noqa: E402

test = PullTest(90)
HOW, DEADLINE, fail = test.how, test.deadline, test.fail


def describe(port, path):
    # One RTSP DESCRIBE; the SDP, or '' while the stream has nothing to describe.
    with socket.create_connection(('127.0.0.1', port), timeout=20) as s:
        s.sendall(('DESCRIBE rtsp://127.0.0.1:%d/%s RTSP/1.0\r\nCSeq: 1\r\n'
                   'Accept: application/sdp\r\n\r\n' % (port, path)).encode())
        data = b''
        while b'\r\n\r\n' not in data:
            chunk = s.recv(4096)
            if not chunk:
                return ''
            data += chunk
        head, _, body = data.partition(b'\r\n\r\n')
        if b' 200 ' not in head.split(b'\r\n')[0]:
            return ''
        m = re.search(rb'(?i)content-length:\s*(\d+)', head)
        want = int(m.group(1)) if m else 0
        while len(body) < want:
            chunk = s.recv(4096)
            if not chunk:
                break
            body += chunk
        return body.decode(errors='replace')


a, b = test.start_pull()

sdp = ''
while 'm=audio' not in sdp or 'm=video' not in sdp:
    if time.monotonic() > DEADLINE:
        fail("B's DESCRIBE never listed both tracks: " + sdp)
    try:
        sdp = describe(b['rtsp'], 'pull')
    except OSError:
        sdp = ''
    if 'm=audio' not in sdp:
        time.sleep(0.3)
audio = sdp[sdp.index('m=audio'):]
if 'PCMA/8000' not in audio or 'OPUS' in audio.upper():
    fail("B announces audio A does not send:\n" + sdp)

# Both tracks are there, and FFmpeg decodes them.
probe = subprocess.run(['ffprobe', '-hide_banner', '-loglevel', 'error', '-rtsp_transport', 'tcp',
                        '-show_entries', 'stream=codec_name', '-of', 'csv=p=0',
                        'rtsp://127.0.0.1:%d/pull' % b['rtsp']],
                       capture_output=True, text=True, timeout=60)
codecs = sorted(probe.stdout.split())
if codecs != ['h264', 'pcm_alaw']:
    fail('ffprobe of B found %s: %s' % (codecs, probe.stderr))
ff = subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'warning', '-stats',
                     '-rtsp_transport', 'tcp', '-i', 'rtsp://127.0.0.1:%d/pull' % b['rtsp'], '-map', '0:v', '-map', '0:a',
                     '-t', '4', '-f', 'null', '-'], capture_output=True, text=True, timeout=60)
# A reader that joins in the middle of a picture group cannot decode until the next key frame;
# anything else (sequence numbers running backwards, broken pictures later on) is a fault.
complaints = [l for l in ff.stderr.replace('\r', '\n').splitlines()
              if re.search(r'(?i)cseq|corrupt|missing|invalid|concealing', l)]
frames = [int(n) for n in re.findall(r'frame=\s*(\d+)', ff.stderr)]
if ff.returncode != 0 or complaints or not frames or frames[-1] < 50:
    fail('FFmpeg reading B: rc=%d\n%s' % (ff.returncode, ff.stderr))
print('ok: %s pull carries %s' % (HOW, codecs))
test.end()
