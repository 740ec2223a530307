#!/usr/bin/env python3
"""RTSP players of a relay that pulls H.264 over WebRTC start at a key frame with its parameter
sets. Relay A has "cam" (FFmpeg's H.264, a key frame a second); relay B pulls it as "pull" by
the given signalling ("http": WHEP-style POST to A's api/webrtc, "ws": A's WebSocket API), so
B's session description has a profile-level-id and no sprop-parameter-sets. Every player of B,
those whose request starts the pull and those that join it while another plays, must get SPS,
PPS and an IDR slice before any other slice (FFmpeg copying the stream as it comes shows the
units in order), and FFmpeg decoding what it got must never miss a PPS.
Usage: whep_keyframe_test.py <relay host binary> http|ws"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lib'))
from relay_host import PullTest  # noqa: E402

test = PullTest(120)
HOW, DEADLINE, fail = test.how, test.deadline, test.fail


def unit_types(annexb):
    # Types of the units of an Annex B stream, in order.
    return [annexb[m.end()] & 0x1F for m in re.finditer(rb'\x00\x00\x01', annexb)
            if m.end() < len(annexb)]


def play(url):
    # The first video packets one player gets, as they came (leading non-key frames kept).
    while time.monotonic() < DEADLINE:
        ff = subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-rtsp_transport',
                             'tcp', '-i', url, '-map', '0:v', '-c', 'copy', '-copyinkf',
                             '-frames:v', '15', '-f', 'h264', 'pipe:1'],
                            capture_output=True, timeout=60)
        if ff.returncode == 0 and ff.stdout:
            return ff.stdout
        time.sleep(0.3)  # B still setting up its pull: a 404 for now
    fail('no player got pictures from B')


def check(who, got):
    types = unit_types(got)
    slices = [i for i, t in enumerate(types) if 1 <= t <= 5]
    if not slices or types[slices[0]] != 5 or 7 not in types[:slices[0]] or \
            8 not in types[:slices[0]]:
        fail('%s got units %s before its first IDR slice' % (who, types[:20]))
    with tempfile.NamedTemporaryFile(suffix='.h264') as f:
        f.write(got)
        f.flush()
        dec = subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-f', 'h264',
                              '-i', f.name, '-f', 'null', '-'],
                             capture_output=True, text=True, timeout=60)
    if re.search(r'(?i)non-existing PPS|no frame', dec.stderr):
        fail('%s: FFmpeg decoding what it got:\n%s' % (who, dec.stderr))


a, b = test.start_pull()
url = 'rtsp://127.0.0.1:%d/pull' % b['rtsp']

# Each player alone: its request starts B's pull (the last one's left with it).
for i in range(3):
    check('player %d starting the pull' % i, play(url))
# One plays on while others join the running pull.
holder = subprocess.Popen(['ffmpeg', '-hide_banner', '-loglevel', 'quiet', '-rtsp_transport', 'tcp',
                           '-i', url, '-map', '0:v', '-c', 'copy', '-t', '60', '-f', 'null', '-'],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
test.procs.append(holder)
for i in range(3):
    check('player %d joining the pull' % i, play(url))
print('ok: every %s pull player started at a key frame with its sets' % HOW)
test.end()
