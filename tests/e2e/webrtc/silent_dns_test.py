#!/usr/bin/env python3
"""A relay whose STUN server is given by name on a network whose DNS server reads and never
answers: the system's resolver waits for its own time-out (30 s here, the most it takes), and
complete answers of api/webrtc must go out with their host candidates long before that, four
offers at once as well as one. The offers publish (WHIP), so no camera has to start first. Runs in a network and mount namespace of its own (unshare -rnm): loopback, a veth pair
with a 10.x address and a default route, as a machine on a network has (without an address
beside loopback the resolver is not even asked), and a resolv.conf of its own that names the
silent server on 127.0.0.1, so no query leaves the machine.
Usage: silent_dns_test.py <relay host binary>"""
import concurrent.futures
import os
import queue
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

RESOLVER_TIMEOUT = 30  # seconds the resolver waits for the silent server
# Seconds each answer may take: under the resolver's time-out and under the 10 s that a complete
# answer waits for gathering at the most (the STUN servers' own deadline is 1 s).
BOUND = 7

if os.environ.get('SILENT_DNS_INSIDE') != '1':
    env = dict(os.environ, SILENT_DNS_INSIDE='1')
    r = subprocess.run(['unshare', '-rnm', sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                       env=env)
    sys.exit(r.returncode)

HOST = sys.argv[1]
for cmd in (['ip', 'link', 'set', 'lo', 'up'],
            ['ip', 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1'],
            ['ip', 'addr', 'add', '10.%d.%d.1/24' % (150 + os.getpid() % 50, os.getpid() // 50 % 250),
             'dev', 'v0'],
            ['ip', 'link', 'set', 'v0', 'up'], ['ip', 'link', 'set', 'v1', 'up'],
            ['ip', 'route', 'add', 'default', 'dev', 'v0']):
    subprocess.run(cmd, check=True)
conf = tempfile.NamedTemporaryFile('w', suffix='.conf', delete=False)
conf.write('nameserver 127.0.0.1\noptions timeout:%d attempts:1\n' % RESOLVER_TIMEOUT)
conf.close()
subprocess.run(['mount', '--bind', conf.name, '/etc/resolv.conf'], check=True)
dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns.bind(('127.0.0.1', 53))
threading.Thread(target=lambda: [dns.recv(4096) for _ in iter(int, 1)], daemon=True).start()

# A browser-like offer that sends H.264.
OFFER = 'v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=group:BUNDLE 0\nm=video 9 UDP/TLS/RTP/SAVPF 96\nc=IN IP4 0.0.0.0\na=setup:actpass\na=ice-ufrag:abcdefgh\na=ice-pwd:abcdefghabcdefghabcdefgh\na=fingerprint:sha-256 21:C7:33:DB:9B:3E:E6:FA:94:16:83:82:47:27:C6:C1:61:A8:52:69:65:2B:3C:2C:7D:52:E8:82:44:B1:C3:CC\na=rtcp-mux\na=mid:0\na=sendonly\na=rtpmap:96 H264/90000\na=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n'

proc = subprocess.Popen([HOST, 'stun-name=stun.tiltara.test'], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True)
lines = queue.Queue()
threading.Thread(target=lambda: [lines.put(l.rstrip('\n')) for l in proc.stdout], daemon=True).start()
port = None
end = time.monotonic() + 30
while port is None and time.monotonic() < end:
    try:
        m = re.fullmatch(r'port=(\d+)', lines.get(timeout=1))
    except queue.Empty:
        continue
    if m:
        port = int(m.group(1))
if port is None:
    proc.kill()
    sys.exit('FAIL: the relay did not start')


def post(_):
    req = urllib.request.Request('http://127.0.0.1:%d/api/webrtc?dst=pub' % port,
                                 data=OFFER.encode(), headers={'Content-Type': 'application/sdp'},
                                 method='POST')
    start = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=BOUND) as r:
            answer = r.read().decode()
    except Exception as e:  # a time-out above all
        return 'no answer within %d s: %r' % (BOUND, e)
    print('answer after %.1f s' % (time.monotonic() - start), flush=True)
    if 'typ host' not in answer or 'a=ice-ufrag' not in answer:
        return 'no complete answer: %r' % answer[:300]
    return None


failed = []
for name, count in (('one offer', 1), ('four offers at once', 4)):
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        errors = [e for e in pool.map(post, range(count)) if e]
    if errors:
        failed.append(name)
        print('FAIL %s: %s' % (name, errors))
    else:
        print('ok %s' % name)
proc.kill()
sys.exit(1 if failed else 0)
