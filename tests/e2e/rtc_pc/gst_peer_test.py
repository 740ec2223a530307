#!/usr/bin/env python3
"""GStreamer's webrtcbin (libnice) and our peer connection (chromium_host) as two independent
stacks: webrtcbin offers H.264 and Opus and a data channel, and our side answers; then our side
offers H.264 and Opus that FFmpeg makes, and webrtcbin answers and decodes them. libnice gathers
no loopback addresses, so the test runs in a network namespace of its own (unshare) on a veth
pair whose 10.x address exists only there. Exits 77 (skipped) only when no namespace can be had.
Usage: gst_peer_test.py <host binary> [offers|answers]"""
import json
import os
import queue
import subprocess
import sys
import threading
import time

if os.environ.get('RTC_NETNS_INSIDE') != '1':
    reasons = []
    for how in (['unshare', '-rn'], ['unshare', '-n']):
        r = subprocess.run(how + ['true'], capture_output=True, text=True)
        if r.returncode == 0:
            os.execvpe(how[0], how + [sys.executable] + sys.argv, dict(os.environ, RTC_NETNS_INSIDE='1'))
        reasons.append(' '.join(how) + ': ' + r.stderr.strip())
    print('skipped: no network namespace (' + '; '.join(reasons) + ')')
    sys.exit(77)

HOST, MODE = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else 'offers')
tag = os.getpid()
ADDR = '10.%d.%d.1' % (200 + tag % 50, (tag // 50) % 250)
for cmd in (['ip', 'link', 'set', 'lo', 'up'], ['ip', 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1'],
            ['ip', 'addr', 'add', ADDR + '/24', 'dev', 'v0'], ['ip', 'link', 'set', 'v0', 'up'],
            ['ip', 'link', 'set', 'v1', 'up']):
    subprocess.run(cmd, check=True)

import gi  # noqa: E402
gi.require_version('Gst', '1.0')
gi.require_version('GstWebRTC', '1.0')
gi.require_version('GstSdp', '1.0')
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

Gst.init(None)
DEADLINE = time.monotonic() + 60
procs = []
lines = queue.Queue()
seen = []
got = []  # data-channel messages webrtcbin received
decoded = {'video': 0, 'audio': 0}


def fail(what):
    print('FAIL: ' + what + ' ' + json.dumps(decoded))
    print('host said:\n' + '\n'.join(seen))
    for p in procs:
        p.kill()
    os._exit(1)


def start(argv, **kw):
    p = subprocess.Popen(argv, **kw)
    procs.append(p)
    return p


host = start([HOST, 'ip=' + ADDR] + (['offer'] if MODE == 'answers' else []), stdin=subprocess.PIPE,
             stdout=subprocess.PIPE, text=True)
threading.Thread(target=lambda: [lines.put(l.rstrip('\n')) for l in host.stdout], daemon=True).start()


def host_says(pred, what):
    while True:
        for l in seen:
            if pred(l):
                return l
        left = DEADLINE - time.monotonic()
        if left <= 0:
            fail('timed out waiting for ' + what)
        try:
            seen.append(lines.get(timeout=min(left, 0.5)))
        except queue.Empty:
            pass


def until(pred, what):
    while not pred():
        if time.monotonic() > DEADLINE:
            fail('timed out waiting for ' + what)
        time.sleep(0.1)


def send(msg):
    host.stdin.write(json.dumps(msg) + '\n')
    host.stdin.flush()


SOURCES = (
    'videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! '
    'x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! video/x-h264,profile=constrained-baseline ! '
    'rtph264pay config-interval=-1 ! application/x-rtp,media=video,encoding-name=H264,payload=102 ! w. '
    'audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! rtpopuspay ! '
    'application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! w. ')
if MODE == 'offers':
    pipe = Gst.parse_launch('webrtcbin name=w bundle-policy=max-bundle ' + SOURCES)
    w = pipe.get_by_name('w')
else:
    pipe = Gst.Pipeline.new('p')
    w = Gst.ElementFactory.make('webrtcbin', 'w')
    w.set_property('bundle-policy', GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    pipe.add(w)


def on_channel(ch):
    ch.connect('on-message-string', lambda c, m: (got.append(m), c.emit('send-string', 'reply ' + m)))


def on_pad(_, pad):
    if pad.get_direction() != Gst.PadDirection.SRC:
        return
    caps = pad.get_current_caps() or pad.query_caps(None)
    kind = 'video' if 'video' in caps.to_string() else 'audio'
    decode = 'rtph264depay ! avdec_h264' if kind == 'video' else 'rtpopusdepay ! opusdec'
    chain = Gst.parse_bin_from_description('queue ! ' + decode + ' ! fakesink name=sink signal-handoffs=true sync=false', True)
    chain.get_by_name('sink').connect('handoff', lambda *a: decoded.__setitem__(kind, decoded[kind] + 1))
    pipe.add(chain)
    chain.sync_state_with_parent()
    pad.link(chain.get_static_pad('sink'))


w.connect('pad-added', on_pad)
w.connect('on-data-channel', lambda _, ch: on_channel(ch))
gathered = threading.Event()
negotiate = threading.Event()
w.connect('on-negotiation-needed', lambda _: negotiate.set())
w.connect('notify::ice-gathering-state', lambda el, _: el.get_property('ice-gathering-state') ==
          GstWebRTC.WebRTCICEGatheringState.COMPLETE and gathered.set())


def description(kind, text):
    _, msg = GstSdp.SDPMessage.new_from_text(text)
    return GstWebRTC.WebRTCSessionDescription.new(kind, msg)


def wait_promise(emit, *args):
    p = Gst.Promise.new()
    w.emit(emit, *args, p)
    p.wait()
    return p.get_reply()


loop = GLib.MainLoop()
threading.Thread(target=loop.run, daemon=True).start()

if MODE == 'offers':
    pipe.set_state(Gst.State.PLAYING)
    dc = w.emit('create-data-channel', 'chat', None)
    dc.connect('on-open', lambda c: c.emit('send-string', 'ping from gstreamer'))
    dc.connect('on-message-string', lambda c, m: got.append(m))
    until(negotiate.is_set, 'webrtcbin ready to offer')
    # An offer once both sources have their caps: H.264, Opus and the data channel in it.
    while True:
        reply = wait_promise('create-offer', None)
        offer = reply.get_value('offer') if reply else None
        text = offer.sdp.as_text() if offer else ''
        if all(k in text for k in ('H264/90000', 'OPUS/48000', 'm=application')):
            break
        if time.monotonic() > DEADLINE:
            fail('webrtcbin made no whole offer: ' + (reply.to_string() if reply else 'no reply'))
        time.sleep(0.05)
    wait_promise('set-local-description', offer)
    until(gathered.is_set, 'gathering')
    send({'sdp': w.get_property('local-description').sdp.as_text()})
    answer = json.loads(host_says(lambda l: l.startswith('{"answer"') or l.startswith('error='), 'our answer'))['answer']
    wait_promise('set-remote-description', description(GstWebRTC.WebRTCSDPType.ANSWER, answer))
    host_says(lambda l: l == 'state=connected', 'our side connected')
    host_says(lambda l: l == 'channel=chat', 'the data channel')
    host_says(lambda l: l == 'message=ping from gstreamer', 'the message of webrtcbin')
    until(lambda: 'echo ping from gstreamer' in got, 'our reply in webrtcbin')
    if 'mime=video/H264' not in host_says(lambda l: l.startswith('track=video'), 'the video track'):
        fail('video is not H.264')
    if 'mime=audio/opus' not in host_says(lambda l: l.startswith('track=audio'), 'the audio track'):
        fail('audio is not Opus')
    host_says(lambda l: l == 'rtp=video 100', '100 H.264 packets')
    host_says(lambda l: l == 'rtp=audio 100', '100 Opus packets')
else:
    media = host_says(lambda l: l.startswith('media '), 'the media ports')
    vport, aport = (int(x.split('=')[1]) for x in media.split()[1:])
    start(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30',
           '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-map', '0:v', '-c:v', 'libx264',
           '-profile:v', 'baseline', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '30', '-pix_fmt', 'yuv420p',
           '-payload_type', '96', '-pkt_size', '1200', '-f', 'rtp', 'rtp://127.0.0.1:%d' % vport, '-map', '1:a',
           '-c:a', 'libopus', '-ac', '2', '-ar', '48000', '-b:a', '48k', '-payload_type', '111', '-f', 'rtp',
           'rtp://127.0.0.1:%d' % aport], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    offer = json.loads(host_says(lambda l: l.startswith('{"offer"'), 'our offer'))['offer']
    pipe.set_state(Gst.State.PLAYING)
    reply = wait_promise('set-remote-description', description(GstWebRTC.WebRTCSDPType.OFFER, offer))
    if reply and reply.has_field('error'):
        fail('webrtcbin refused our offer: ' + reply.to_string())
    reply = wait_promise('create-answer', None)
    answer = reply.get_value('answer') if reply else None
    if answer is None:
        fail('webrtcbin made no answer: ' + (reply.to_string() if reply else 'no reply'))
    wait_promise('set-local-description', answer)
    until(gathered.is_set, 'gathering')
    send({'sdp': w.get_property('local-description').sdp.as_text()})
    host_says(lambda l: l == 'answered' or l.startswith('error='), 'the answer taken')
    if 'answered' not in seen:
        fail('answer refused')
    host_says(lambda l: l == 'state=connected', 'our side connected')
    until(lambda: 'hello from vidaro' in got, 'our message in webrtcbin')
    host_says(lambda l: l == 'message=reply hello from vidaro', 'the reply of webrtcbin')
    until(lambda: decoded['video'] > 30 and decoded['audio'] > 30, 'H.264 and Opus decoded by GStreamer')

print('ok: ' + MODE + ' ' + json.dumps(decoded))
pipe.set_state(Gst.State.NULL)
for p in procs:
    p.kill()
os._exit(0)
