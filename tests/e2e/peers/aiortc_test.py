#!/usr/bin/python3
"""aiortc (Debian's python3-aiortc, its own ICE, DTLS, SRTP and SCTP) against the relay's WebRTC
module. Cases:
  play_http  plays "opus" (H.264 + Opus) over api/webrtc with one complete SDP offer and answer
  play_ws    plays "opus" over api/ws: "webrtc/offer", answer and candidates trickled back
  play_pcma  plays "cam" (H.264 + A-law) over api/webrtc: pictures decoded, A-law packets
             counted (aiortc 1.4 decodes 20 ms A-law packets only; the relay sends 128 ms ones)
  publish    publishes aiortc's own H.264 pictures by WHIP into "pub"; the relay lists the
             producer with packets received, and DELETE on the session's Location ends it
  stray      publishes as "publish" with one video packet's sequence number 900 ahead (a
             sender's slip, protected by SRTP like the others): the relay goes on taking the
             real packets behind it, so its producer's count keeps up with what aiortc sends
  data       a data channel alone, no media: the answer names only mids of its own media
             sections and aiortc takes it
  moved      the relay's ICE port on every address (UDP alone), started before the machine's
             address changes (the old one removed, a new one added): the answer offers the new
             address, not the old one, and aiortc plays "opus" over UDP
Runs inside in_netns.py. Usage: aiortc_test.py <peers_relay_host> <case>"""
import asyncio
import json
import logging
import os
import re
import subprocess
import sys
import time
import traceback
import urllib.error
import urllib.request

import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioFrame, VideoFrame, VideoStreamTrack
from aiortc.rtcdtlstransport import RTCDtlsTransport
from aiortc.rtcrtpsender import RTCRtpSender
from aiortc.sdp import candidate_from_sdp

HOST, CASE = sys.argv[1], sys.argv[2]
# PEERS_DEBUG=1 shows aiortc's own packet log.
logging.basicConfig(level=logging.DEBUG if os.environ.get('PEERS_DEBUG') else logging.WARNING)
LIMIT = 40  # seconds for each condition a case waits for
seen = {}  # frames decoded so far by kind, for the failure text


def new_pc():
    # No ICE servers: nothing is asked of any STUN server off the machine.
    return RTCPeerConnection(RTCConfiguration(iceServers=[]))


def start_host(*args):
    host = subprocess.Popen([HOST, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        line = host.stdout.readline()
        if not line:
            break
        if line.startswith('port='):
            return host, int(line[5:])
        if line.startswith('error='):
            break
    host.kill()
    sys.exit('the relay host did not start')


def http(port, method, path, body=None, ctype='application/sdp'):
    req = urllib.request.Request(f'http://127.0.0.1:{port}/{path}', data=body, method=method,
                                 headers={'Content-Type': ctype} if body is not None else {})
    try:
        with urllib.request.urlopen(req, timeout=LIMIT) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


async def offer_over_http(pc, port, query):
    await pc.setLocalDescription(await pc.createOffer())  # aiortc's offer holds its candidates
    status, headers, answer = await asyncio.to_thread(
        http, port, 'POST', 'api/webrtc?' + query, pc.localDescription.sdp.encode())
    assert status == 201, f'POST api/webrtc?{query}: {status} {answer}'
    assert headers.get('Content-Type') == 'application/sdp', headers
    await pc.setRemoteDescription(RTCSessionDescription(answer, 'answer'))
    return headers, answer


async def offer_over_ws(pc, port, src):
    """V1 signalling; returns the socket, kept open while media flows, and the candidate task."""
    ws = await websockets.connect(f'ws://127.0.0.1:{port}/api/ws?src={src}', open_timeout=LIMIT)
    await pc.setLocalDescription(await pc.createOffer())
    await ws.send(json.dumps({'type': 'webrtc/offer', 'value': pc.localDescription.sdp}))
    msg = json.loads(await asyncio.wait_for(ws.recv(), LIMIT))
    assert msg['type'] == 'webrtc/answer', f'first message about the connection: {msg}'
    await pc.setRemoteDescription(RTCSessionDescription(msg['value'], 'answer'))
    # Trickled lines name no section: they go to the answer's first bundled one.
    group = re.search(r'^a=group:BUNDLE (\S+)', msg['value'], re.M)
    assert group, msg['value']
    mid = group.group(1)

    async def candidates():
        async for text in ws:
            m = json.loads(text)
            if m['type'] == 'webrtc/candidate':
                assert m['value'].startswith('candidate:'), m
                c = candidate_from_sdp(m['value'].split(':', 1)[1])
                c.sdpMid = mid
                await pc.addIceCandidate(c)
            elif m['type'] == 'error':
                raise AssertionError(f'relay: {m}')
    return ws, asyncio.ensure_future(candidates())


def codecs_of(sdp, kind):
    """Encoding names of the first media section of a kind."""
    sec = re.search(r'^m=' + kind + r' .*?(?=^m=|\Z)', sdp, re.M | re.S)
    assert sec, f'no {kind} section in the answer:\n{sdp}'
    return [n.upper() for n in re.findall(r'^a=rtpmap:\d+ ([^/\r\n]+)', sec.group(0), re.M)]


async def frames_of(track, kind, want, rate=None):
    got = 0
    while got < want:
        seen[kind] = got
        f = await track.recv()
        assert isinstance(f, VideoFrame if kind == 'video' else AudioFrame), type(f)
        if kind == 'video':
            assert (f.width, f.height) == (320, 240), (f.width, f.height)
        else:
            # The rate tells the codec the relay sent: A-law decodes at 8 kHz, Opus at 48 kHz.
            assert f.sample_rate == rate, f'audio at {f.sample_rate} Hz, not {rate}'
            assert f.samples > 0
        got += 1
    return got


async def rtp_received(pc):
    """Packets received by kind, as aiortc counts them."""
    out = {}
    for r in pc.getReceivers():
        for st in (await r.getStats()).values():
            if st.type == 'inbound-rtp':
                out[r.track.kind] = st.packetsReceived
    return out


async def pcma_arrives(pc, tracks):
    """Decoded pictures, and A-law RTP packets of payload type 8 counted by aiortc."""
    try:
        await asyncio.wait_for(frames_of(tracks['video'], 'video', 25), LIMIT)
    except asyncio.TimeoutError:
        raise AssertionError(f'not enough pictures within {LIMIT} s: {seen}')
    end = time.monotonic() + LIMIT
    while (await rtp_received(pc)).get('audio', 0) < 20:
        if time.monotonic() > end:
            raise AssertionError(f'no A-law packets: RTP {await rtp_received(pc)}')
        await asyncio.sleep(0.2)
    print(f'pcma: 25 pictures, RTP {await rtp_received(pc)}')


async def play(port, route, stream, audio_codec, check_answer=None):
    pc = new_pc()
    pc.addTransceiver('video', direction='recvonly')
    pc.addTransceiver('audio', direction='recvonly')
    tracks = {}
    pc.on('track', lambda t: tracks.setdefault(t.kind, t))
    seen.clear()
    keep = None
    if route == 'http':
        _, answer = await offer_over_http(pc, port, 'src=' + stream)
    else:
        keep = await offer_over_ws(pc, port, stream)
        answer = pc.remoteDescription.sdp
    if check_answer:
        check_answer(answer)
    assert 'H264' in codecs_of(answer, 'video'), answer
    assert audio_codec in codecs_of(answer, 'audio'), answer
    assert set(tracks) == {'video', 'audio'}, tracks
    if audio_codec == 'PCMA':
        # The relay sends A-law in 1024-byte (128 ms) packets, as it does to every WebRTC peer;
        # aiortc 1.4's A-law decoder takes 20 ms packets only, so its audio is counted as RTP.
        await pcma_arrives(pc, tracks)
        await pc.close()
        return
    try:
        # Decoded pictures of the stream's size, and audio frames decoded from the named codec.
        counts = await asyncio.wait_for(asyncio.gather(
            frames_of(tracks['video'], 'video', 25), frames_of(tracks['audio'], 'audio', 25,
                                           48000)), LIMIT)
    except asyncio.TimeoutError:
        raise AssertionError(f'not enough media within {LIMIT} s: frames {seen}; RTP '
                             f'{await rtp_received(pc)}; ICE {pc.iceConnectionState}, '
                             f'connection {pc.connectionState}')
    print(f'{route} {stream}: {counts[0]} pictures, {counts[1]} {audio_codec} audio frames')
    if keep:
        keep[1].cancel()
        await keep[0].close()
    await pc.close()


class Moving(VideoStreamTrack):
    """aiortc's own generated pictures, a bar moving across so each one differs."""

    async def recv(self):
        frame = await super().recv()
        pts = frame.pts
        arr = frame.to_ndarray(format='yuv420p')
        arr[:, :] = 16
        x = (pts // 3000) % 300
        arr[:240, x:x + 20] = 235
        out = VideoFrame.from_ndarray(arr, format='yuv420p')
        out.pts, out.time_base = pts, frame.time_base
        return out


def producers_with_packets(port, stream):
    status, _, body = http(port, 'GET', 'api/streams?src=' + stream)
    assert status == 200, (status, body)
    info = json.loads(body)
    found = []
    for p in info.get('producers') or []:
        if not p.get('protocol', '').startswith('http'):
            continue
        packets = sum(r.get('packets', 0) for r in p.get('receivers') or [])
        found.append(packets)
    return found, body


async def publish(port):
    pc = new_pc()
    tr = pc.addTransceiver(Moving(), direction='sendonly')
    tr.setCodecPreferences([c for c in RTCRtpSender.getCapabilities('video').codecs
                            if c.mimeType == 'video/H264'])
    headers, answer = await offer_over_http(pc, port, 'dst=pub')
    location = headers.get('Location', '')
    assert re.fullmatch(r'webrtc\?id=[0-9a-z]+', location), headers
    assert codecs_of(answer, 'video') == ['H264'] * len(codecs_of(answer, 'video')), answer
    end = time.monotonic() + LIMIT
    while True:
        found, body = await asyncio.to_thread(producers_with_packets, port, 'pub')
        if found and max(found) >= 50:
            break
        if time.monotonic() > end:
            raise AssertionError(f'no WHIP producer with packets in api/streams; ICE '
                                 f'{pc.iceConnectionState}:\n{body}')
        await asyncio.sleep(0.2)
    print(f'publish: producer with {max(found)} packets received')
    status, _, _ = await asyncio.to_thread(http, port, 'DELETE', 'api/' + location)
    assert status == 200, status
    end = time.monotonic() + LIMIT
    while (await asyncio.to_thread(producers_with_packets, port, 'pub'))[0]:
        if time.monotonic() > end:
            raise AssertionError('the WHIP producer is still listed after DELETE')
        await asyncio.sleep(0.2)
    await pc.close()


class StrayNumber:
    """Sends the `at`-th packet of the first media source with its sequence number `ahead` on,
    before SRTP protects it, and counts that source's packets."""

    def __init__(self, at, ahead):
        self.at, self.ahead, self.sent, self.ssrc = at, ahead, 0, None
        send = RTCDtlsTransport._send_rtp
        me = self

        async def patched(transport, data):
            if len(data) >= 12 and not (192 <= data[1] <= 223):  # RTP, not RTCP
                ssrc = int.from_bytes(data[8:12], 'big')
                if me.ssrc is None:
                    me.ssrc = ssrc
                if ssrc == me.ssrc:
                    me.sent += 1
                    if me.sent == me.at:
                        seq = (int.from_bytes(data[2:4], 'big') + me.ahead) & 0xFFFF
                        data = data[:2] + seq.to_bytes(2, 'big') + data[4:]
            await send(transport, data)
        RTCDtlsTransport._send_rtp = patched


async def publish_stray(port):
    at, ahead, keep_up = 60, 900, 300
    stray = StrayNumber(at, ahead)
    pc = new_pc()
    tr = pc.addTransceiver(Moving(), direction='sendonly')
    tr.setCodecPreferences([c for c in RTCRtpSender.getCapabilities('video').codecs
                            if c.mimeType == 'video/H264'])
    await offer_over_http(pc, port, 'dst=pub')
    # The relay must have taken `keep_up` packets past the stray before aiortc sends the real
    # one that carries the stray's number: a relay that followed the stray drops every real
    # packet until then. The bound is in packets sent, so it holds at any speed; the time is
    # only there to end a stalled case within the test's own limit.
    end = time.monotonic() + 2 * LIMIT
    while True:
        found, body = await asyncio.to_thread(producers_with_packets, port, 'pub')
        got = max(found) if found else 0
        if got >= at + keep_up:
            break
        if stray.sent >= at + ahead or time.monotonic() > end:
            raise AssertionError(f'the relay took {got} packets while aiortc sent {stray.sent}, '
                                 f'one of them {ahead} numbers ahead at {at}; ICE '
                                 f'{pc.iceConnectionState}:\n{body}')
        await asyncio.sleep(0.2)
    print(f'stray: the relay took {got} packets of {stray.sent} sent, a stray {ahead} ahead '
          f'at {at}')
    await pc.close()


async def data_only(port):
    pc = new_pc()
    channel = pc.createDataChannel('chat')
    _, answer = await offer_over_http(pc, port, 'src=cam')  # setRemoteDescription took it
    mids = re.findall(r'^a=mid:(.*?)\r?$', answer, re.M)
    sections = re.findall(r'^m=(\S+)', answer, re.M)
    assert sections == ['application'], answer
    assert len(mids) == len(sections), answer
    # RFC 4566 token characters
    assert all(re.fullmatch(r"[!#$%&'*+\-.^_`{|}~0-9A-Za-z]+", m) for m in mids), mids
    group = re.search(r'^a=group:BUNDLE(.*?)\r?$', answer, re.M)
    assert group and group.group(1).split() and set(group.group(1).split()) <= set(mids), answer
    assert pc.sctp is not None and pc.signalingState == 'stable', pc.signalingState
    # ICE and DTLS come up on the answer's transport; whether the relay opens the channel is
    # its own business, so the channel's state is only told.
    end = time.monotonic() + LIMIT
    while pc.connectionState not in ('connected', 'failed') and time.monotonic() < end:
        await asyncio.sleep(0.1)
    assert pc.connectionState == 'connected', f'connection {pc.connectionState}'
    print(f'data: answer with mids {mids}, bundle {group.group(1).split()}, '
          f'channel {channel.readyState}')
    await pc.close()


def move_address():
    """Takes the namespace's address away and gives the same interface a new one; returns the
    old and the new address."""
    old = os.environ['PEER_ADDR']
    new = old.rsplit('.', 1)[0] + '.7'
    subprocess.run(['ip', 'addr', 'del', old + '/24', 'dev', 'v0'], check=True)
    subprocess.run(['ip', 'addr', 'add', new + '/24', 'dev', 'v0'], check=True)
    return old, new


def offers_only(new, old):
    def check(answer):
        udp = re.findall(r'^a=candidate:\S+ \d+ udp \d+ (\S+) \d+ typ host', answer, re.M | re.I)
        assert new in udp, f'no UDP host candidate on {new} (the address now) in the answer:\n{answer}'
        assert old not in udp, f'the answer still offers {old}, which is gone:\n{answer}'
    return check


PLAY = {  # case: route, stream, audio codec
    'play_http': ('http', 'opus', 'OPUS'),
    'play_ws': ('ws', 'opus', 'OPUS'),
    'play_pcma': ('http', 'cam', 'PCMA'),
}


async def main():
    # A fixed ICE port on every address, as the program listens; UDP alone.
    host, port = start_host('udp=:8555') if CASE == 'moved' else start_host()
    try:
        if CASE in PLAY:
            await play(port, *PLAY[CASE])
        elif CASE == 'moved':
            old, new = move_address()
            await play(port, 'http', 'opus', 'OPUS', offers_only(new, old))
        elif CASE == 'publish':
            await publish(port)
        elif CASE == 'stray':
            await publish_stray(port)
        elif CASE == 'data':
            await data_only(port)
        else:
            sys.exit('unknown case ' + CASE)
    finally:
        host.stdin.close()
        try:
            host.wait(5)
        except subprocess.TimeoutExpired:
            host.kill()
    print('ok')


try:
    asyncio.run(main())
except BaseException:
    traceback.print_exc()
    sys.stdout.flush()
    os._exit(1)  # aiortc's threads may hold the process otherwise
sys.stdout.flush()
os._exit(0)
