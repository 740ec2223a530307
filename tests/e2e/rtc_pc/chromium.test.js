// Debian's headless Chromium (fake camera and microphone) and our peer connection
// (chromium_host) on loopback, with Chromium offering and, separately, with our side offering:
// a data channel carries messages both ways, H.264 and Opus RTP from the fake devices reach
// us, and H.264 and Opus that FFmpeg makes reach Chromium through us and are decoded there.
// The browser resolves no name but loopback and gathers loopback candidates; only those are
// passed on, so nothing leaves the machine.
import { test, beforeEach, afterEach } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createServer } from 'node:http'
import { createSocket } from 'node:dgram'
import { randomBytes } from 'node:crypto'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { Builder } from 'selenium-webdriver'
import chrome from 'selenium-webdriver/chrome.js'

let host, driver, server, lines, ffmpeg, turn
let seen = []
const waiters = []

function note(line) {
  seen.push(line)
  for (const w of waiters.splice(0)) w()
}

// Waits until a line of the host matches, at most `ms`.
async function hostSays(pred, what, ms = 30000) {
  const end = Date.now() + ms
  for (;;) {
    const hit = seen.find(pred)
    if (hit) return hit
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}; host said:\n${seen.join('\n')}`)
    await new Promise((r) => { waiters.push(r); setTimeout(r, 200) })
  }
}

async function browserHas(script, what, ms = 30000, isAsync = false) {
  const end = Date.now() + ms
  for (;;) {
    const v = isAsync ? await driver.executeAsyncScript(script) : await driver.executeScript(script)
    if (v) return v
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

function startHost(args) {
  seen = []
  host = spawn(process.env.RTC_HOST_BIN, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  lines = createInterface({ input: host.stdout })
  lines.on('line', note)
}

// Only the loopback candidates of a description.
const loopbackOnly = (sdp) =>
  sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || / 127\.0\.0\.1 /.test(l)).join('\r\n')

async function untilGathered() {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    const pc = window.pc
    const finish = () => done(pc.localDescription.sdp)
    if (pc.iceGatheringState === 'complete') finish()
    else pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && finish())`)
}

// The data channel both ways and Chromium's tracks reaching us, once connected.
async function checkConnected(channelFromUs) {
  await hostSays((l) => l === 'state=connected', 'our side connected')
  await browserHas('return window.pc.connectionState === "connected"', 'chromium connected')
  if (channelFromUs) {
    await browserHas('return window.got.includes("hello from vidaro")', 'our message in chromium')
    await hostSays((l) => l === 'message=reply hello from vidaro', 'chromium\'s reply')
  } else {
    await hostSays((l) => l === 'channel=chat', 'the data channel')
    await hostSays((l) => l === 'message=ping from chromium', 'chromium\'s message')
    await browserHas('return window.got.includes("echo ping from chromium")', 'our reply in chromium')
  }
  const video = await hostSays((l) => l.startsWith('track=video'), 'the video track')
  assert.match(video, /mime=video\/H264/)
  const audio = await hostSays((l) => l.startsWith('track=audio'), 'the audio track')
  assert.match(audio, /mime=audio\/opus/)
  await hostSays((l) => l === 'rtp=video 100', '100 H.264 packets')
  await hostSays((l) => l === 'rtp=audio 100', '100 Opus packets')
}

beforeEach(async () => {
  server = createServer((_, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end('<!doctype html><title>rtc</title>') })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const options = new chrome.Options()
    .setChromeBinaryPath('/usr/bin/chromium')
    .addArguments('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
      '--no-first-run', '--mute-audio', '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream', '--allow-loopback-in-peer-connection',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-domain-reliability', '--disable-features=Translate,MediaRouter,OptimizationHints,WebRtcHideLocalIpsWithMdns')
  driver = await new Builder()
    .forBrowser('chrome')
    .setChromeOptions(options)
    .setChromeService(new chrome.ServiceBuilder('/usr/bin/chromedriver'))
    .build()
  await driver.get(`http://127.0.0.1:${server.address().port}/`)
})

afterEach(async () => {
  await driver?.quit()
  host?.kill('SIGKILL')
  ffmpeg?.kill('SIGKILL')
  turn?.kill('SIGKILL')
  server?.close()
  host = ffmpeg = turn = undefined
})

// Chromium offers to us with the host started with `args`; `keep` picks the candidate lines
// passed on.
async function chromiumOffers(args, keep) {
  startHost(args)
  const offer = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    ;(async () => {
      const pc = new RTCPeerConnection()
      window.pc = pc
      window.got = []
      const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 }, audio: true })
      for (const t of stream.getTracks()) {
        const tr = pc.addTransceiver(t, { direction: 'sendonly', streams: [stream] })
        if (t.kind === 'video') {
          const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/H264')
          if (h264.length) tr.setCodecPreferences(h264)
        }
      }
      const dc = pc.createDataChannel('chat')
      window.dc = dc
      dc.onmessage = (e) => window.got.push(e.data)
      dc.onopen = () => dc.send('ping from chromium')
      await pc.setLocalDescription(await pc.createOffer())
      return ''
    })().then(done, (e) => done('error: ' + e))`)
  assert.equal(offer, '')
  const sdp = await untilGathered()
  assert.match(sdp, /a=rtpmap:\d+ H264\/90000/, 'this Chromium offers H.264')
  const passed = keep(loopbackOnly(sdp))
  assert.match(passed, /a=candidate:/, 'a loopback candidate')
  host.stdin.write(JSON.stringify({ sdp: passed }) + '\n')
  const answerLine = await hostSays((l) => l.startsWith('{"answer"') || l.startsWith('error='), 'the answer')
  assert.ok(answerLine.startsWith('{'), answerLine)
  const answer = JSON.parse(answerLine).answer
  const err = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    window.pc.setRemoteDescription({ type: 'answer', sdp: arguments[0] }).then(() => done(''), (e) => done(String(e)))`, answer)
  assert.equal(err, '')

  await checkConnected(false)
  return answer
}

test('chromium_offers: data channel both ways, H.264 and Opus reach us', async () => {
  await chromiumOffers([], (sdp) => sdp)
  // Chromium's view: its packets were sent and our reports came back.
  const stats = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    window.pc.getStats().then((s) => {
      const out = { sent: 0, remoteInbound: 0 }
      s.forEach((r) => {
        if (r.type === 'outbound-rtp') out.sent += r.packetsSent || 0
        if (r.type === 'remote-inbound-rtp') out.remoteInbound += 1
      })
      done(out)
    })`)
  assert.ok(stats.sent > 100, JSON.stringify(stats))
})

test('chromium_ice_tcp: the same over ICE-TCP alone, on our shared TCP port', async () => {
  const udpless = (sdp) => sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || / tcp /.test(l)).join('\r\n')
  const answer = await chromiumOffers(['tcp'], udpless)
  assert.match(answer, /a=candidate:\S+ 1 tcp \d+ 127\.0\.0\.1 \d+ typ host tcptype passive/)
  assert.doesNotMatch(answer, / udp /)
  const pair = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    window.pc.getStats().then((s) => {
      let pair
      s.forEach((r) => { if (r.type === 'transport') pair = s.get(r.selectedCandidatePairId) })
      done(pair ? s.get(pair.localCandidateId).protocol + ' ' + s.get(pair.remoteCandidateId).protocol : '')
    })`)
  assert.equal(pair, 'tcp tcp')
})

test('chromium_udp_mux: the same on our shared UDP port', async () => {
  const answer = await chromiumOffers(['udpmux'], (sdp) => sdp)
  assert.match(answer, /a=candidate:\S+ 1 udp \d+ 127\.0\.0\.1 \d+ typ host/)
})

// Twenty connections of one page to a host started with `args`; `keep` picks the candidate
// lines passed on, `ours` finds the port in our answers' candidates; `config` is Chromium's.
async function twenty(args, keep, ours, config = {}) {
  startHost(args)
  const n = 20
  const offers = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    const n = arguments[0]
    ;(async () => {
      window.pcs = []
      window.got = []
      const offers = []
      for (let i = 0; i < n; i++) {
        const pc = new RTCPeerConnection(arguments[1])
        window.pcs.push(pc)
        const dc = pc.createDataChannel('chat')
        dc.onopen = () => dc.send('ping ' + i)
        dc.onmessage = (e) => window.got.push(e.data)
        await pc.setLocalDescription(await pc.createOffer())
      }
      for (const pc of window.pcs) {
        await new Promise((r) => {
          if (pc.iceGatheringState === 'complete') return r()
          pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r())
        })
        offers.push(pc.localDescription.sdp)
      }
      return offers
    })().then(done, (e) => done(String(e)))`, n, config)
  assert.ok(Array.isArray(offers), String(offers))
  offers.forEach((sdp, id) => host.stdin.write(JSON.stringify({ id, sdp: keep(loopbackOnly(sdp)) }) + '\n'))
  const ports = new Set()
  for (let id = 0; id < n; id++) {
    const line = await hostSays((l) => l.startsWith(`{"answer"`) && JSON.parse(l).id === id || l.startsWith(`{"id":${id},`), `answer ${id}`)
    const answer = JSON.parse(line).answer
    for (const m of answer.matchAll(ours)) ports.add(m[1])
    const err = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1]
      window.pcs[arguments[1]].setRemoteDescription({ type: 'answer', sdp: arguments[0] }).then(() => done(''), (e) => done(String(e)))`, answer, id)
    assert.equal(err, '')
  }
  assert.equal(ports.size, 1, `one shared port, got ${[...ports]}`)
  for (let id = 0; id < n; id++) {
    await hostSays((l) => l === `pc=${id} state=connected`, `connection ${id}`)
    await hostSays((l) => l === `pc=${id} message=ping ${id}`, `message of ${id}`)
  }
  await browserHas(`return window.got.length === ${n} && window.pcs.every((p) => p.connectionState === 'connected')`, 'every echo in chromium')
}

test('chromium_twenty: twenty connections of one page, all on our one shared UDP port', async () => {
  await twenty(['many', 'udpmux'], (sdp) => sdp, /a=candidate:\S+ 1 udp \d+ 127\.0\.0\.1 (\d+) typ host/g)
})

test('chromium_twenty_tcp: the same over ICE-TCP alone, on our one shared TCP port', async () => {
  const udpless = (sdp) => sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || / tcp /.test(l)).join('\r\n')
  await twenty(['many', 'tcp'], udpless, /a=candidate:\S+ 1 tcp \d+ 127\.0\.0\.1 (\d+) typ host tcptype passive/g)
})

// A free UDP port on loopback (closed again for the server to take).
async function freeUdpPort() {
  const s = createSocket('udp4')
  await new Promise((r) => s.bind(0, '127.0.0.1', r))
  const { port } = s.address()
  await new Promise((r) => s.close(r))
  return port
}

// Debian's coturn on loopback with one long-term user, ready once it answers a Binding request.
// Its pid file and user database are its own (two servers sharing the default ones fail), and
// a server that exits or never answers is tried again on another port.
async function startCoturn(user, password) {
  const dir = mkdtempSync(join(tmpdir(), 'tiltara-coturn-'))
  const tried = []
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freeUdpPort()
    tried.push(port)
    turn = spawn('turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1',
      `--listening-port=${port}`, '--lt-cred-mech', `--user=${user}:${password}`, '--realm=tiltara.test',
      '--allow-loopback-peers', '--no-tls', '--no-dtls', '--no-cli', '--no-tcp-relay',
      `--pidfile=${join(dir, `turnserver${attempt}.pid`)}`, `--userdb=${join(dir, `turndb${attempt}`)}`,
      '--log-file=stdout', '--simple-log', '--min-port=49152', '--max-port=65535'], { stdio: 'ignore' })
    let exited = false
    turn.once('exit', () => { exited = true })
    const probe = createSocket('udp4')
    const answered = new Promise((r) => probe.once('message', r))
    const request = Buffer.concat([Buffer.from([0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42]), randomBytes(12)])
    const end = Date.now() + 15000
    let ready = false
    answered.then(() => { ready = true })
    while (!ready && !exited && Date.now() < end) {
      probe.send(request, port, '127.0.0.1')
      await Promise.race([answered, new Promise((r) => setTimeout(r, 300))])
    }
    probe.close()
    if (ready) return port
    turn.kill('SIGKILL')
  }
  assert.fail(`coturn did not answer on ${tried.join(', ')}`)
}

test('chromium_twenty_turn: twenty connections over relay candidates of coturn, host candidates filtered', async () => {
  const port = await startCoturn('tiltara', 's3cret')
  const relayOnly = (sdp) => sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || / typ relay /.test(l)).join('\r\n')
  await twenty(['many', 'udpmux'], relayOnly, /a=candidate:\S+ 1 udp \d+ 127\.0\.0\.1 (\d+) typ host/g, {
    iceServers: [{ urls: `turn:127.0.0.1:${port}?transport=udp`, username: 'tiltara', credential: 's3cret' }],
    iceTransportPolicy: 'relay',
  })
  // Every selected pair runs through coturn on Chromium's side.
  const types = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    Promise.all(window.pcs.map((pc) => pc.getStats().then((s) => {
      let type = ''
      s.forEach((r) => {
        if (r.type !== 'transport') return
        const pair = s.get(r.selectedCandidatePairId)
        if (pair) type = s.get(pair.localCandidateId).candidateType
      })
      return type
    }))).then(done, (e) => done(String(e)))`)
  assert.deepEqual(types, Array(20).fill('relay'))
})

test('we_offer: data channel both ways, H.264 and Opus both ways, decoded in chromium', async () => {
  startHost(['offer'])
  const media = await hostSays((l) => l.startsWith('media '), 'the media ports')
  const [, vport, aport] = media.match(/video=(\d+) audio=(\d+)/)
  ffmpeg = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-re',
    '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
    '-map', '0:v', '-c:v', 'libx264', '-profile:v', 'baseline', '-preset', 'ultrafast', '-tune', 'zerolatency',
    '-g', '30', '-pix_fmt', 'yuv420p', '-payload_type', '96', '-pkt_size', '1200', '-f', 'rtp', `rtp://127.0.0.1:${vport}`,
    '-map', '1:a', '-c:a', 'libopus', '-ac', '2', '-ar', '48000', '-b:a', '48k', '-payload_type', '111',
    '-f', 'rtp', `rtp://127.0.0.1:${aport}`], { stdio: ['ignore', 'ignore', 'inherit'] })
  const offerLine = await hostSays((l) => l.startsWith('{"offer"'), 'our offer')
  const offer = JSON.parse(offerLine).offer
  const err = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    ;(async () => {
      const pc = new RTCPeerConnection()
      window.pc = pc
      window.got = []
      pc.ondatachannel = (e) => {
        e.channel.onmessage = (m) => { window.got.push(m.data); e.channel.send('reply ' + m.data) }
      }
      pc.ontrack = (e) => {
        const v = document.createElement(e.track.kind)
        v.autoplay = true
        v.muted = true
        v.srcObject = new MediaStream([e.track])
        document.body.appendChild(v)
      }
      await pc.setRemoteDescription({ type: 'offer', sdp: arguments[0] })
      const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 }, audio: true })
      for (const t of pc.getTransceivers()) {
        const mine = stream.getTracks().find((x) => x.kind === t.receiver.track.kind)
        await t.sender.replaceTrack(mine)
        t.direction = 'sendrecv'
      }
      await pc.setLocalDescription(await pc.createAnswer())
      return ''
    })().then(done, (e) => done('error: ' + e))`, offer)
  assert.equal(err, '')
  const sdp = await untilGathered()
  host.stdin.write(JSON.stringify({ sdp: loopbackOnly(sdp) }) + '\n')
  await hostSays((l) => l === 'answered' || l.startsWith('error='), 'the answer taken')
  assert.ok(seen.includes('answered'), seen.join('\n'))
  await checkConnected(true)
  // What FFmpeg made reached Chromium through us and was decoded there.
  const decoded = await browserHas(`
    const done = arguments[arguments.length - 1]
    window.pc.getStats().then((s) => {
      let frames = 0, audio = 0
      s.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') frames += r.framesDecoded || 0
        if (r.type === 'inbound-rtp' && r.kind === 'audio') audio += r.packetsReceived || 0
      })
      done(frames > 30 && audio > 50 ? { frames, audio } : null)
    })`, 'frames decoded in chromium', 30000, true)
  assert.ok(decoded.frames > 30, JSON.stringify(decoded))
})
