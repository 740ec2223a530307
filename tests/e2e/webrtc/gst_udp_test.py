#!/usr/bin/env python3
"""GStreamer's webrtcbin and the relay in two network namespaces joined by a veth pair, over UDP
alone (the relay gathers no TCP candidates, webrtcbin's TCP ones go unanswered): webrtcbin
publishes H.264 by WHIP and the relay's RTSP server hands it on to FFmpeg, or webrtcbin plays
the relay's H.264 and A-law stream and decodes both. The relay runs on its program's ICE
settings (one fixed port on every address but loopback). Signalling goes through this script on
the relay's loopback; only media crosses the veth. Exits 77 (skipped) only when no namespace can
be had.
Usage: gst_udp_test.py <relay host binary> publish|play"""
import json
import os
import queue
import socket
import subprocess
import sys
import threading
import time
import urllib.request

ME = os.path.abspath(__file__)

if len(sys.argv) > 1 and sys.argv[1] == '--peer':
    # --- webrtcbin, in the second namespace: prints "offer=<json text>", reads the answer's
    # JSON text on one line, then prints "connected" and counts what it decodes.
    import gi
    gi.require_version('Gst', '1.0')
    gi.require_version('GstWebRTC', '1.0')
    gi.require_version('GstSdp', '1.0')
    from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

    mode = sys.argv[2]
    Gst.init(None)
    if mode == 'publish':
        pipe = Gst.parse_launch(
            'videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! '
            'x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! '
            'video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 pt=96 ! '
            'application/x-rtp,media=video,encoding-name=H264,payload=96 ! '
            'webrtcbin name=w bundle-policy=max-bundle')
        w = pipe.get_by_name('w')
    else:
        pipe = Gst.Pipeline.new('p')
        w = Gst.ElementFactory.make('webrtcbin', 'w')
        w.set_property('bundle-policy', GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        pipe.add(w)
        for caps in ('application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,'
                     'packetization-mode=(string)1,profile-level-id=(string)42e01f',
                     'application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8'):
            w.emit('add-transceiver', GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY,
                   Gst.Caps.from_string(caps))
    decoded = {'video': 0, 'audio': 0}
    lock = threading.Lock()

    def say(line):
        with lock:
            sys.stdout.write(line + '\n')
            sys.stdout.flush()

    def on_pad(_, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        caps = (pad.get_current_caps() or pad.query_caps(None)).to_string()
        kind = 'video' if 'video' in caps else 'audio'
        decode = 'rtph264depay ! avdec_h264' if kind == 'video' else 'rtppcmadepay ! alawdec'
        chain = Gst.parse_bin_from_description(
            'queue ! ' + decode + ' ! fakesink name=sink signal-handoffs=true sync=false', True)

        def handoff(*_):
            decoded[kind] += 1
            if decoded[kind] in (1, 30):
                say('decoded=%s %d' % (kind, decoded[kind]))
        chain.get_by_name('sink').connect('handoff', handoff)
        pipe.add(chain)
        chain.sync_state_with_parent()
        pad.link(chain.get_static_pad('sink'))

    def promise(emit, *args):
        p = Gst.Promise.new()
        w.emit(emit, *args, p)
        p.wait()
        return p.get_reply()

    gathered = threading.Event()
    w.connect('pad-added', on_pad)
    w.connect('notify::ice-gathering-state', lambda el, _: el.get_property('ice-gathering-state') ==
              GstWebRTC.WebRTCICEGatheringState.COMPLETE and gathered.set())
    w.connect('notify::connection-state', lambda el, _: el.get_property('connection-state') ==
              GstWebRTC.WebRTCPeerConnectionState.CONNECTED and say('connected'))
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    pipe.set_state(Gst.State.PLAYING)
    # Asked before the payloader's caps are known, the offer comes back empty, or with an
    # H.264 format whose parameters are still unknown.
    want = ('profile-level-id',) if mode == 'publish' else ('H264/90000', 'PCMA/8000')
    for _ in range(200):
        reply = promise('create-offer', None)
        offer = reply.get_value('offer') if reply else None
        if offer and all(k in offer.sdp.as_text() for k in want):
            break
        time.sleep(0.05)
    else:
        say('error=no offer')
        sys.exit(1)
    promise('set-local-description', offer)
    gathered.wait(30)
    say('offer=' + json.dumps(w.get_property('local-description').sdp.as_text()))
    answer = json.loads(sys.stdin.readline())
    _, msg = GstSdp.SDPMessage.new_from_text(answer)
    reply = promise('set-remote-description',
                    GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg))
    if reply and reply.has_field('error') and reply.get_value('error'):
        say('error=answer refused ' + reply.to_string())
    sys.stdin.read()  # until the test ends
    os._exit(0)

# --- the test: the relay in this (first) namespace, webrtcbin in a second one.
if os.environ.get('GST_UDP_NETNS_INSIDE') != '1':
    reasons = []
    for how in (['unshare', '-rn'], ['unshare', '-n']):
        r = subprocess.run(how + ['true'], capture_output=True, text=True)
        if r.returncode == 0:
            os.execvpe(how[0], how + [sys.executable] + sys.argv,
                       dict(os.environ, GST_UDP_NETNS_INSIDE='1'))
        reasons.append(' '.join(how) + ': ' + r.stderr.strip())
    print('skipped: no network namespace (' + '; '.join(reasons) + ')')
    sys.exit(77)

HOST, MODE = sys.argv[1], sys.argv[2]
DEADLINE = time.monotonic() + 60
procs = []
seen = {'relay': [], 'peer': []}
lines = {'relay': queue.Queue(), 'peer': queue.Queue()}


def fail(what):
    print('FAIL: ' + what)
    for who, said in seen.items():
        print(who + ' said:\n  ' + '\n  '.join(said))
    for p in procs:
        p.kill()
    os._exit(1)


def start(who, argv, **kw):
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)
    procs.append(p)
    threading.Thread(target=lambda: [lines[who].put(l.rstrip('\n')) for l in p.stdout],
                     daemon=True).start()
    return p


def says(who, pred, what):
    while True:
        for l in seen[who]:
            if pred(l):
                return l
            if l.startswith('error='):
                fail(who + ': ' + l)
        left = DEADLINE - time.monotonic()
        if left <= 0:
            fail('timed out waiting for ' + what)
        try:
            seen[who].append(lines[who].get(timeout=min(left, 0.5)))
        except queue.Empty:
            pass


def run(*cmd):
    subprocess.run(cmd, check=True)


tag = os.getpid()
NET = '10.%d.%d.' % (200 + tag % 50, (tag // 50) % 250)
holder = subprocess.Popen(['unshare', '-n', 'sleep', 'infinity'])
procs.append(holder)
peer_ns = '/proc/%d/ns/net' % holder.pid
until = time.monotonic() + 10
while os.readlink(peer_ns) == os.readlink('/proc/self/ns/net'):
    if time.monotonic() > until:
        fail('no second namespace')
    time.sleep(0.02)
run('ip', 'link', 'set', 'lo', 'up')
run('ip', 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1')
run('ip', 'link', 'set', 'v1', 'netns', str(holder.pid))
run('ip', 'addr', 'add', NET + '1/24', 'dev', 'v0')
run('ip', 'link', 'set', 'v0', 'up')
inside = ['nsenter', '--net=' + peer_ns]
run(*inside, 'ip', 'link', 'set', 'lo', 'up')
run(*inside, 'ip', 'addr', 'add', NET + '2/24', 'dev', 'v1')
run(*inside, 'ip', 'link', 'set', 'v1', 'up')

with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    s.bind(('0.0.0.0', 0))
    ice_port = s.getsockname()[1]
relay = start('relay', [HOST, 'udp=:%d' % ice_port])
rtsp = says('relay', lambda l: l.startswith('rtsp='), 'the RTSP port').split('=')[1]
api = 'http://127.0.0.1:' + says('relay', lambda l: l.startswith('port='), 'the API port').split('=')[1]
peer = start('peer', inside + [sys.executable, ME, '--peer', MODE])
offer = json.loads(says('peer', lambda l: l.startswith('offer='), 'the offer')[len('offer='):])
if NET + '2' not in offer:
    fail('webrtcbin offered no candidate on the veth')

req = urllib.request.Request(api + '/api/webrtc?' + ('dst=pub' if MODE == 'publish' else 'src=cam'),
                             data=offer.encode(), headers={'Content-Type': 'application/sdp'},
                             method='POST')
with urllib.request.urlopen(req, timeout=30) as r:
    answer = r.read().decode()
seen['relay'].append('answer: ' + answer.replace('\r\n', ' | '))
if ' tcp ' in answer.lower() or NET + '1' not in answer:
    fail('the answer should carry UDP candidates on the veth alone')
peer.stdin.write(json.dumps(answer) + '\n')
peer.stdin.flush()
says('peer', lambda l: l == 'connected', 'webrtcbin connected')


def stream_info(name):
    with urllib.request.urlopen(api + '/api/streams?src=' + name, timeout=10) as r:
        return json.loads(r.read())


def relay_side(name, key):
    # The relay's connection of this peer: its remote address is on the veth once ICE has
    # chosen a pair, and its byte counter moves once media flows.
    while True:
        info = stream_info(name)
        moved = 'bytes_recv' if key == 'producers' else 'bytes_send'
        for c in info.get(key) or []:
            if c.get('format_name', '').startswith('webrtc') and \
                    NET + '2' in c.get('remote_addr', '') and c.get(moved, 0) > 0:
                return c
        if time.monotonic() > DEADLINE:
            fail('the relay side of ' + name + ' never carried media: ' + json.dumps(info))
        time.sleep(0.2)


if MODE == 'publish':
    c = relay_side('pub', 'producers')
    if '+udp' not in c.get('protocol', ''):
        fail('the relay took no UDP pair: ' + json.dumps(c))
    # The published picture is decodable where the relay hands it on.
    ff = subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-rtsp_transport', 'tcp',
                         '-i', 'rtsp://127.0.0.1:%s/pub' % rtsp, '-map', '0:v', '-frames:v', '30',
                         '-f', 'null', '-'], capture_output=True, text=True, timeout=40)
    if ff.returncode != 0:
        fail('FFmpeg did not decode the published picture: ' + ff.stderr)
    print('ok: publish %s' % c.get('remote_addr'))
else:
    says('peer', lambda l: l == 'decoded=video 30', '30 H.264 pictures decoded by webrtcbin')
    says('peer', lambda l: l == 'decoded=audio 30', '30 A-law buffers decoded by webrtcbin')
    c = relay_side('cam', 'consumers')
    print('ok: play %s' % c.get('remote_addr'))
for p in procs:
    p.kill()
os._exit(0)
