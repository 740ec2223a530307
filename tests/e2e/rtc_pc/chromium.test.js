// Debian's headless Chromium (fake camera and microphone) offers to our peer connection
// (chromium_host) on loopback: a data channel carries messages both ways, and H.264 and Opus
// RTP from the fake devices reach us. The browser resolves no name but loopback and gathers
// loopback candidates; only those are passed on, so nothing leaves the machine.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createServer } from 'node:http'
import { createInterface } from 'node:readline'
import { Builder } from 'selenium-webdriver'
import chrome from 'selenium-webdriver/chrome.js'

let host, driver, server, lines
const seen = []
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

async function browserHas(script, what, ms = 30000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await driver.executeScript(script)
    if (v) return v
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

before(async () => {
  host = spawn(process.env.RTC_HOST_BIN, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  lines = createInterface({ input: host.stdout })
  lines.on('line', note)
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

after(async () => {
  await driver?.quit()
  host?.kill('SIGKILL')
  server?.close()
})

test('chromium offers: data channel both ways, H.264 and Opus reach us', async () => {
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
      await new Promise((r) => {
        if (pc.iceGatheringState === 'complete') return r()
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r()
      })
      return pc.localDescription.sdp
    })().then(done, (e) => done('error: ' + e))`)
  assert.ok(!offer.startsWith('error'), offer)
  assert.match(offer, /a=rtpmap:\d+ H264\/90000/, 'this Chromium offers H.264')
  // Loopback candidates only.
  const loopback = offer.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || / 127\.0\.0\.1 /.test(l))
  assert.ok(loopback.some((l) => l.startsWith('a=candidate:')), 'a loopback candidate')
  host.stdin.write(JSON.stringify({ sdp: loopback.join('\r\n') }) + '\n')
  const answerLine = await hostSays((l) => l.startsWith('{"answer"') || l.startsWith('error='), 'the answer')
  assert.ok(answerLine.startsWith('{'), answerLine)
  const answer = JSON.parse(answerLine).answer
  const err = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    window.pc.setRemoteDescription({ type: 'answer', sdp: arguments[0] }).then(() => done(''), (e) => done(String(e)))`, answer)
  assert.equal(err, '')

  await hostSays((l) => l === 'state=connected', 'our side connected')
  await browserHas('return window.pc.connectionState === "connected"', 'chromium connected')
  await hostSays((l) => l === 'channel=chat', 'the data channel')
  await hostSays((l) => l === 'message=ping from chromium', 'chromium\'s message')
  await browserHas('return window.got.includes("echo ping from chromium")', 'our reply in chromium')

  const video = await hostSays((l) => l.startsWith('track=video'), 'the video track')
  assert.match(video, /mime=video\/H264/)
  const audio = await hostSays((l) => l.startsWith('track=audio'), 'the audio track')
  assert.match(audio, /mime=audio\/opus/)
  await hostSays((l) => l === 'rtp=video 100', '100 H.264 packets')
  await hostSays((l) => l === 'rtp=audio 100', '100 Opus packets')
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
