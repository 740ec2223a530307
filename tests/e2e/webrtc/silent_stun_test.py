#!/usr/bin/env python3
"""A relay whose STUN server reads and never answers, as on a network with a default route and
no way out: complete descriptions go out with the host candidates at once instead of waiting for
the server. Cases: a JSON answer and a form answer of api/webrtc, and the WHEP client's complete
offer (a second relay, with the silent server, pulling from the first). Each waits with a bound
of a few seconds, far under the server's own time-out.
Usage: silent_stun_test.py <relay host binary>"""
import base64
import json
import queue
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HOST = sys.argv[1]
BOUND = 4  # seconds; the STUN and gathering time-outs are 5 and 10
procs = []
failed = []

# A browser-like offer that receives H.264 and audio.
OFFER = 'v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=group:BUNDLE 0 1\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 98 100\nc=IN IP4 0.0.0.0\na=setup:actpass\na=ice-ufrag:abcdefgh\na=ice-pwd:abcdefghabcdefghabcdefgh\na=fingerprint:sha-256 21:C7:33:DB:9B:3E:E6:FA:94:16:83:82:47:27:C6:C1:61:A8:52:69:65:2B:3C:2C:7D:52:E8:82:44:B1:C3:CC\na=rtcp-mux\na=mid:0\na=recvonly\na=rtpmap:96 H264/90000\na=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\na=rtpmap:97 H264/90000\na=fmtp:97 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\na=rtpmap:98 H264/90000\na=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032\na=rtpmap:100 H265/90000\nm=audio 9 UDP/TLS/RTP/SAVPF 101 0 8\nc=IN IP4 0.0.0.0\na=setup:actpass\na=ice-ufrag:abcdefgh\na=ice-pwd:abcdefghabcdefghabcdefgh\na=fingerprint:sha-256 21:C7:33:DB:9B:3E:E6:FA:94:16:83:82:47:27:C6:C1:61:A8:52:69:65:2B:3C:2C:7D:52:E8:82:44:B1:C3:CC\na=rtcp-mux\na=mid:1\na=recvonly\na=rtpmap:101 opus/48000/2\na=rtpmap:0 PCMU/8000\na=rtpmap:8 PCMA/8000\n'


def relay(*args):
    p = subprocess.Popen([HOST, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    procs.append(p)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l.rstrip('\n')) for l in p.stdout], daemon=True).start()
    ports = {}
    end = time.monotonic() + 30
    while 'port' not in ports and time.monotonic() < end:
        try:
            m = re.fullmatch(r'(rtsp|port)=(\d+)', lines.get(timeout=1))
        except queue.Empty:
            continue
        if m:
            ports[m.group(1)] = int(m.group(2))
    if 'port' not in ports:
        print('FAIL: a relay did not start')
        sys.exit(1)
    return ports


def post(port, content_type, body):
    req = urllib.request.Request('http://127.0.0.1:%d/api/webrtc?src=cam' % port, data=body.encode(),
                                 headers={'Content-Type': content_type}, method='POST')
    with urllib.request.urlopen(req, timeout=BOUND) as r:
        return r.read().decode()


def check(name, answer):
    if 'typ host' not in answer or 'a=ice-ufrag' not in answer:
        failed.append(name)
        print('FAIL %s: no complete answer: %r' % (name, answer[:300]))
    else:
        print('ok %s' % name)


silent = relay('stun=silent')
try:
    check('json', json.loads(post(silent['port'], 'application/json',
                                  json.dumps({'type': 'offer', 'sdp': OFFER})))['sdp'])
except Exception as e:  # a time-out above all
    failed.append('json')
    print('FAIL json: %r' % e)
try:
    form = 'data=' + urllib.parse.quote(base64.b64encode(OFFER.encode()).decode())
    check('form', base64.b64decode(post(silent['port'], 'application/x-www-form-urlencoded',
                                        form)).decode())
except Exception as e:
    failed.append('form')
    print('FAIL form: %r' % e)

# The pulling relay makes its complete offer with the silent server; the answering one has a
# server that answers. Its RTSP DESCRIBE waits for the pull to give it tracks.
source = relay()
puller = relay('stun=silent', 'pull=webrtc:http://127.0.0.1:%d/api/webrtc?src=cam' % source['port'])
try:
    with socket.create_connection(('127.0.0.1', puller['rtsp']), timeout=BOUND) as s:
        s.sendall(('DESCRIBE rtsp://127.0.0.1:%d/pull RTSP/1.0\r\nCSeq: 1\r\n\r\n'
                   % puller['rtsp']).encode())
        got = b''
        while b'm=video' not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    if b'm=video' in got:
        print('ok whep_offer')
    else:
        failed.append('whep_offer')
        print('FAIL whep_offer: %r' % got[:300])
except OSError as e:
    failed.append('whep_offer')
    print('FAIL whep_offer: %r' % e)

for p in procs:
    p.kill()
sys.exit(1 if failed else 0)
