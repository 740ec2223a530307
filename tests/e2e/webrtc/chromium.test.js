// Debian's headless Chromium (fake camera) against the relay's WebRTC module on loopback:
// it plays the relay's H.264 stream over WebSocket signalling (V1, V2) and over api/webrtc in
// the JSON, form and SDP forms, over ICE-TCP alone, and publishes its camera by WHIP into a
// stream that a second connection then plays, as GStreamer's webrtcbin does too. The page is the relay's own origin; the browser
// resolves no name but loopback.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { Builder } from 'selenium-webdriver'
import chrome from 'selenium-webdriver/chrome.js'

let host, driver, port, gst

before(async () => {
  host = spawn(process.env.WEBRTC_HOST_BIN, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: host.stdout })
  port = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('host did not start')), 30000)
    lines.on('line', (l) => {
      if (l.startsWith('port=')) { clearTimeout(t); resolve(Number(l.slice(5))) }
      if (l.startsWith('error=')) { clearTimeout(t); reject(new Error(l)) }
    })
  })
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
  await driver.get(`http://127.0.0.1:${port}/api`)
  await driver.manage().setTimeouts({ script: 60000 })
  // Helpers in the page: a viewer peer connection, its offer complete with loopback candidates.
  await driver.executeScript(`
    window.viewer = async (tcpOnly) => {
      const pc = new RTCPeerConnection()
      pc.addTransceiver('video', { direction: 'recvonly' })
      pc.addTransceiver('audio', { direction: 'recvonly' })
      await pc.setLocalDescription(await pc.createOffer())
      return pc
    }
    window.gathered = (pc) => new Promise((r) => {
      if (pc.iceGatheringState === 'complete') r()
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r())
    })
    window.keep = (sdp, tcpOnly) => sdp.split('\\r\\n').filter((l) => !l.startsWith('a=candidate:') ||
      (/ 127\\.0\\.0\\.1 /.test(l) && (!tcpOnly || / tcp /.test(l)))).join('\\r\\n')
    window.decoded = async (pc) => {
      const s = await pc.getStats()
      let frames = 0
      s.forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') frames += r.framesDecoded || 0 })
      return frames
    }
    window.pair = async (pc) => {
      const s = await pc.getStats()
      let out = ''
      s.forEach((r) => {
        if (r.type === 'transport' && r.selectedCandidatePairId) {
          const p = s.get(r.selectedCandidatePairId)
          out = s.get(p.remoteCandidateId).protocol
        }
      })
      return out
    }
    window.camera = async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 } })
      const pc = new RTCPeerConnection()
      const tr = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly' })
      tr.setCodecPreferences(RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/H264'))
      await pc.setLocalDescription(await pc.createOffer())
      return pc
    }
    window.viaWebSocket = (src, v2, query) => new Promise((resolve, reject) => {
      const ws = new WebSocket('ws://127.0.0.1:' + location.port + '/api/ws?' + (query || 'src=' + src))
      ws.onerror = () => reject(new Error('websocket'))
      ws.onopen = async () => {
        const pc = query ? await window.camera() : await window.viewer()
        pc.onicecandidate = (e) => {
          if (e.candidate && / 127\\.0\\.0\\.1 /.test(e.candidate.candidate)) {
            ws.send(JSON.stringify({ type: 'webrtc/candidate', value: e.candidate.candidate }))
          }
        }
        const sdp = pc.localDescription.sdp
        ws.send(JSON.stringify(v2 ? { type: 'webrtc', value: { type: 'offer', sdp } }
                                  : { type: 'webrtc/offer', value: sdp }))
        ws.onmessage = async (m) => {
          const msg = JSON.parse(m.data)
          if (msg.type === 'webrtc/answer') await pc.setRemoteDescription({ type: 'answer', sdp: msg.value })
          else if (msg.type === 'webrtc') await pc.setRemoteDescription(msg.value)
          else if (msg.type === 'webrtc/candidate') await pc.addIceCandidate({ candidate: msg.value, sdpMid: '0' })
          else if (msg.type === 'error') return reject(new Error(msg.value))
          if (msg.type !== 'webrtc/candidate') resolve(pc)
        }
      }
    })
  `)
})

after(async () => {
  await driver?.quit()
  host?.kill('SIGKILL')
  gst?.kill('SIGKILL')
})

async function run(script, ...args) {
  const v = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    const args = Array.from(arguments).slice(0, -1)
    ;(async () => { ${script} })().then((v) => done({ v }), (e) => done({ e: String(e) }))`, ...args)
  assert.equal(v.e, undefined, v.e)
  return v.v
}

async function untilDecoded(name, ms = 30000) {
  const end = Date.now() + ms
  for (;;) {
    const frames = await run(`return window.decoded(window.pcs[args[0]])`, name)
    if (frames > 5) return frames
    if (Date.now() > end) assert.fail(`${name}: no frames decoded`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

for (const [name, v2] of [['ws_v1', false], ['ws_v2', true]]) {
  test(`${name}: Chromium plays the relay's H.264 over WebSocket signalling`, async () => {
    await run(`window.pcs = window.pcs || {}; window.pcs[args[0]] = await window.viaWebSocket('cam', args[1])`, name, v2)
    await untilDecoded(name)
  })
}

// POSTs the complete offer in a body form; the answer comes back in the same form.
async function viaHttp(name, form, tcpOnly = false) {
  await run(`
    const [name, form, tcpOnly] = args
    const pc = await window.viewer()
    await window.gathered(pc)
    const sdp = window.keep(pc.localDescription.sdp, tcpOnly)
    let init, read
    if (form === 'json') {
      init = { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ type: 'offer', sdp }) }
      read = async (r) => (await r.json()).sdp
    } else if (form === 'form') {
      init = { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'data=' + encodeURIComponent(btoa(sdp)) }
      read = async (r) => atob(await r.text())
    } else {
      init = { headers: { 'Content-Type': 'application/sdp' }, body: sdp }
      read = async (r) => r.text()
    }
    const r = await fetch('/api/webrtc?src=cam', { method: 'POST', ...init })
    if (r.status !== (form === 'sdp' ? 201 : 200)) throw new Error('status ' + r.status + ' ' + await r.text())
    const answer = await read(r)
    await pc.setRemoteDescription({ type: 'answer', sdp: window.keep(answer, tcpOnly) })
    window.pcs = window.pcs || {}
    window.pcs[name] = pc`, name, form, tcpOnly)
  await untilDecoded(name)
}

test('http_json: the same over api/webrtc with a JSON offer', () => viaHttp('http_json', 'json'))
test('http_form: the same with a form offer', () => viaHttp('http_form', 'form'))
test('http_sdp: the same with an SDP body', () => viaHttp('http_sdp', 'sdp'))

test('ice_tcp: an ICE-TCP-only peer plays through the shared TCP port', async () => {
  await viaHttp('ice_tcp', 'sdp', true)
  assert.equal(await run(`return window.pair(window.pcs.ice_tcp)`), 'tcp')
  // The relay's listing names the transport ICE chose.
  const listing = await run(`return await (await fetch('/api/streams?src=cam')).text()`)
  assert.match(listing, /"protocol": "http\+tcp"/)
})

test('whip_publish: Chromium publishes its camera by WHIP; a second connection plays it; DELETE ends the session', async () => {
  const location = await run(`
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 } })
    const pc = new RTCPeerConnection()
    const tr = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly' })
    const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/H264')
    tr.setCodecPreferences(h264)
    await pc.setLocalDescription(await pc.createOffer())
    await window.gathered(pc)
    const r = await fetch('/api/webrtc?dst=pub', { method: 'POST', headers: { 'Content-Type': 'application/sdp' },
      body: window.keep(pc.localDescription.sdp, false) })
    if (r.status !== 201) throw new Error('status ' + r.status + ' ' + await r.text())
    await pc.setRemoteDescription({ type: 'answer', sdp: window.keep(await r.text(), false) })
    window.publisher = pc
    return r.headers.get('Location')`)
  assert.match(location, /^webrtc\?id=[0-9a-z]+$/)
  await run(`window.pcs = window.pcs || {}; window.pcs.whip_publish = await window.viaWebSocket('pub', false)`)
  await untilDecoded('whip_publish')
  // The relay asks the publisher for key frames.
  const end = Date.now() + 15000
  for (;;) {
    const pli = await run(`
      const s = await window.publisher.getStats()
      let n = 0
      s.forEach((r) => { if (r.type === 'outbound-rtp' && r.kind === 'video') n += r.pliCount || 0 })
      return n`)
    if (pli > 0) break
    if (Date.now() > end) assert.fail('no picture loss indication reached the publisher')
    await new Promise((r) => setTimeout(r, 200))
  }
  const listed = () => run(`return await (await fetch('/api/streams?src=pub')).text()`)
  assert.match(await listed(), /"protocol": "http\+udp"/)
  const statuses = await run(`
    const a = await fetch('/api/' + args[0], { method: 'DELETE' })
    const b = await fetch('/api/' + args[0], { method: 'DELETE' })
    return [a.status, b.status]`, location)
  assert.deepEqual(statuses, [200, 404])
  // The session's producer leaves the stream.
  const gone = Date.now() + 15000
  while (/"protocol": "http\+udp"/.test(await listed())) {
    if (Date.now() > gone) assert.fail('the WHIP producer is still listed')
    await new Promise((r) => setTimeout(r, 200))
  }
})

test('gst_whip: GStreamer webrtcbin publishes by WHIP as a second independent peer; Chromium plays it', async () => {
  gst = spawn('/usr/bin/python3', [new URL('./gst_publish.py', import.meta.url).pathname, String(port), 'pub'],
    { stdio: ['pipe', 'pipe', 'inherit'] })
  const said = createInterface({ input: gst.stdout })
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('webrtcbin did not connect')), 30000)
    said.on('line', (l) => {
      if (l === 'connected') { clearTimeout(t); resolve() }
      if (l.startsWith('error=')) { clearTimeout(t); reject(new Error(l)) }
    })
  })
  await run(`window.pcs = window.pcs || {}; window.pcs.gst_whip = await window.viaWebSocket('pub', false)`)
  await untilDecoded('gst_whip')
})

test('ws_publish: Chromium publishes its camera over the WebSocket API; a second connection plays it', async () => {
  await run(`window.wsPublisher = await window.viaWebSocket('', false, 'dst=pub')`)
  await run(`window.pcs = window.pcs || {}; window.pcs.ws_publish = await window.viaWebSocket('pub', false)`)
  await untilDecoded('ws_publish')
})
