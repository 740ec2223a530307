// werift (npm, WebRTC in TypeScript: ICE, DTLS, SRTP of its own) against the relay's WebRTC
// module: it plays "cam" over api/webrtc with one complete offer and answer and counts the H.264
// RTP packets on its video track, and it publishes FFmpeg's H.264 (RTP over a loopback UDP port,
// written to its track) by WHIP into "pub", which the relay lists with packets received. Runs
// inside in_netns.py, where werift gathers the namespace's own address.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createSocket } from 'node:dgram'
import { createInterface } from 'node:readline'
import { RTCPeerConnection, MediaStreamTrack, RTCRtpCodecParameters } from 'werift'

const LIMIT = 40000 // ms for each condition a case waits for
let host, port
const procs = []

before(async () => {
  host = spawn(process.env.PEERS_HOST_BIN, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: host.stdout })
  port = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('the relay host did not start')), 30000)
    lines.on('line', (l) => {
      if (l.startsWith('port=')) { clearTimeout(t); resolve(Number(l.slice(5))) }
      if (l.startsWith('error=')) { clearTimeout(t); reject(new Error(l)) }
    })
  })
})

after(() => {
  for (const p of procs) p.kill('SIGKILL')
  host?.kill('SIGKILL')
})

async function until(what, cond) {
  const end = Date.now() + LIMIT
  for (;;) {
    const v = await cond()
    if (v) return v
    if (Date.now() > end) assert.fail(`timed out: ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

const h264 = () => new RTCRtpCodecParameters({
  mimeType: 'video/H264', clockRate: 90000,
  rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
  parameters: 'profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1',
})

// No ICE servers: nothing is asked of a STUN server off the machine.
const newPc = () => new RTCPeerConnection({ iceServers: [], iceUseIpv6: false, codecs: { video: [h264()] } })

// One complete offer POSTed as application/sdp; the answer applied. Returns the reply's headers.
async function exchange(pc, query) {
  await pc.setLocalDescription(await pc.createOffer())
  await until('werift gathered', () => pc.iceGatheringState === 'complete')
  const r = await fetch(`http://127.0.0.1:${port}/api/webrtc?${query}`, {
    method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: pc.localDescription.sdp,
  })
  const answer = await r.text()
  assert.equal(r.status, 201, answer)
  assert.match(answer, /^a=rtpmap:\d+ H264\/90000/m)
  await pc.setRemoteDescription({ type: 'answer', sdp: answer })
  return r.headers
}

test('werift_play_http: werift plays the relay\'s H.264 over api/webrtc and receives its RTP', async () => {
  const pc = newPc()
  const tr = pc.addTransceiver('video', { direction: 'recvonly' })
  let packets = 0, keyStart = false
  tr.onTrack.subscribe((track) => track.onReceiveRtp.subscribe((rtp) => {
    packets++
    // An IDR slice (5), or a STAP-A/FU-A (24/28) carrying one or an SPS (7).
    const nal = rtp.payload[0] & 0x1f
    const inner = nal === 28 ? rtp.payload[1] & 0x1f : nal === 24 ? rtp.payload[3] & 0x1f : nal
    if (inner === 5 || inner === 7) keyStart = true
  }))
  try {
    await exchange(pc, 'src=cam')
    await until(`RTP on the video track (${packets} so far, connection ${pc.connectionState})`,
      () => packets >= 200 && keyStart)
    assert.equal(pc.connectionState, 'connected')
  } finally {
    await pc.close()
  }
})

async function listedPackets(stream) {
  const body = await (await fetch(`http://127.0.0.1:${port}/api/streams?src=${stream}`)).json()
  return (body.producers || []).filter((p) => (p.protocol || '').startsWith('http'))
    .map((p) => (p.receivers || []).reduce((n, r) => n + (r.packets || 0), 0))
}

test('werift_whip_publish: werift publishes FFmpeg\'s H.264 by WHIP; the relay receives its packets', async () => {
  const sock = createSocket('udp4')
  await new Promise((r) => sock.bind(0, '127.0.0.1', r))
  const track = new MediaStreamTrack({ kind: 'video' })
  sock.on('message', (buf) => track.writeRtp(buf))
  const ff = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'error', '-re', '-f', 'lavfi',
    '-i', 'testsrc=size=320x240:rate=25', '-pix_fmt', 'yuv420p', '-c:v', 'libx264',
    '-profile:v', 'baseline', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '25', '-bf', '0',
    '-f', 'rtp', '-payload_type', '96', `rtp://127.0.0.1:${sock.address().port}?pkt_size=1200`],
  { stdio: ['ignore', 'ignore', 'inherit'] })
  procs.push(ff)
  const pc = newPc()
  pc.addTransceiver(track, { direction: 'sendonly' })
  try {
    const headers = await exchange(pc, 'dst=pub')
    const location = headers.get('Location')
    assert.match(location, /^webrtc\?id=[0-9a-z]+$/)
    await until('the WHIP producer listed with packets', async () => Math.max(0, ...await listedPackets('pub')) >= 100)
    const del = await fetch(`http://127.0.0.1:${port}/api/${location}`, { method: 'DELETE' })
    assert.equal(del.status, 200)
    await until('the WHIP producer gone after DELETE', async () => (await listedPackets('pub')).length === 0)
  } finally {
    ff.kill('SIGKILL')
    sock.close()
    await pc.close()
  }
})
