// Time to the first picture in Chromium: WebRTC beside the relay's MSE output, for one live
// H.264 stream of the relay. Run by hand from the repository root, after building the host
// (ninja -C build webrtc_first_frame_host) and installing the end-to-end tests' packages
// (npm ci in tests/e2e, or scripts/install-deps.sh):
//
//   node bench/webrtc/first_frame.mjs [--rounds 10] [--gop 25] [--fps 25] [--size 1280x720]
//        [--bitrate 4M] [--signalling ws|http] [--host build/bench/webrtc/webrtc_first_frame_host]
//
// FFmpeg encodes its test pictures live (x264 baseline, no B-frames, a key frame every --gop
// pictures and at no other place) and publishes them into the relay's stream "bench" over RTSP.
// Debian's headless Chromium then plays that stream, in each round once over WebRTC and once
// through MSE (the two in turn, the first of the pair alternating), each in a fresh <video>:
//   webrtc  from sending the offer (WebSocket "webrtc" message with trickled candidates, or with
//           --signalling http a complete offer POSTed to api/webrtc) to the first frame;
//   mse     from sending the WebSocket "mse" request to the first frame of the <video> fed by
//           a MediaSource.
// The first frame is the first requestVideoFrameCallback of the <video>, taken at the frame's
// presentationTime: the browser runs it when a decoded picture has gone to the compositor, the
// same marker for both paths. The set-up that does not depend on the relay (opening the
// WebSocket, making the offer, opening the MediaSource) happens before the clock starts.
//
// Neither path gets a picture before the next key frame of the source, so the time is mostly
// the wait for it. Requests sent right after a first frame would always just miss a key frame;
// so each is sent at a chosen point of the GOP, counted from the last first frame seen (a key
// frame): both paths of a round at the same point, the rounds spread evenly over the GOP. One
// round of each is played first and not counted (decoder and connection warm-up).
//
// Prints one line per round and then min/median/max of each path, the ratio WebRTC/MSE and the
// median difference of the two in one round.
// Everything listens on loopback ports the system picks; every wait is bounded.
import { spawn, spawnSync } from 'node:child_process'
import { accessSync, constants } from 'node:fs'
import { createRequire } from 'node:module'
import { createInterface } from 'node:readline'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium'
const CHROMEDRIVER = process.env.CHROMEDRIVER || '/usr/bin/chromedriver'

function fail(text) {
  console.error(`first_frame: ${text}`)
  cleanup()
  process.exit(1)
}

function options(argv) {
  const o = { rounds: 10, gop: 25, fps: 25, size: '1280x720', bitrate: '4M', signalling: 'ws',
    host: resolve(root, 'build/bench/webrtc/webrtc_first_frame_host') }
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '')
    if (!(key in o) || i + 1 >= argv.length) fail(`unknown or incomplete option ${argv[i]}`)
    o[key] = typeof o[key] === 'number' ? Number(argv[i + 1]) : argv[i + 1]
  }
  if (!(o.rounds >= 1 && o.gop >= 1 && o.fps >= 1)) fail('--rounds, --gop and --fps take positive numbers')
  if (!['ws', 'http'].includes(o.signalling)) fail('--signalling is ws or http')
  return o
}

function executable(path, what, hint) {
  try {
    accessSync(path, constants.X_OK)
  } catch {
    fail(`${what} not found at ${path} (${hint})`)
  }
}

function checkTools(o) {
  executable(CHROMIUM, 'Chromium', 'apt-get install chromium, or set CHROMIUM')
  executable(CHROMEDRIVER, 'chromedriver', 'apt-get install chromium-driver, or set CHROMEDRIVER')
  executable(o.host, 'the relay host', 'ninja -C build webrtc_first_frame_host, or pass --host')
  const ff = spawnSync('ffmpeg', ['-hide_banner', '-encoders'], { encoding: 'utf8', timeout: 10000 })
  if (ff.error) fail(`FFmpeg is not runnable (${ff.error.code || ff.error.message}); apt-get install ffmpeg`)
  if (!/libx264/.test(ff.stdout)) fail('this FFmpeg has no libx264 encoder')
}

function selenium() {
  const require = createRequire(resolve(root, 'tests/e2e/package.json'))
  try {
    return { Builder: require('selenium-webdriver').Builder, chrome: require('selenium-webdriver/chrome.js') }
  } catch {
    fail('selenium-webdriver is missing: run npm ci in tests/e2e (or scripts/install-deps.sh)')
  }
}

// Settles with `p`, or rejects once `ms` have passed.
function bounded(p, ms, what) {
  let t
  return Promise.race([p, new Promise((_, reject) => {
    t = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms)
  })]).finally(() => clearTimeout(t))
}

const children = []
let driver
function cleanup() {
  for (const c of children) {
    c.stdin?.end()
    if (c.exitCode === null) c.kill('SIGKILL')
  }
  children.length = 0
}

// The relay host: its RTSP and API ports, with its log drained (and dropped) from then on.
async function startHost(path) {
  const host = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  children.push(host)
  const ports = {}
  const lines = createInterface({ input: host.stdout })
  await bounded(new Promise((resolve, reject) => {
    host.on('error', reject)
    host.on('exit', (code) => reject(new Error(`relay host ended (${code}) before it served`)))
    lines.on('line', (l) => {
      if (l.startsWith('rtsp=')) ports.rtsp = Number(l.slice(5))
      if (l.startsWith('port=')) { ports.api = Number(l.slice(5)); resolve() }
      if (l.startsWith('error=')) reject(new Error(`relay host: ${l.slice(6)}`))
    })
  }), 30000, 'relay host start')
  host.on('exit', (code) => {
    if (!host.killed) console.error(`first_frame: the relay host ended (${code})`)
  })
  return ports
}

function publish(o, rtspPort) {
  const [w, h] = o.size.split('x')
  const ff = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-re', '-f', 'lavfi',
    '-i', `testsrc2=size=${w}x${h}:rate=${o.fps}`, '-pix_fmt', 'yuv420p', '-c:v', 'libx264',
    '-profile:v', 'baseline', '-preset', 'ultrafast', '-tune', 'zerolatency', '-bf', '0',
    '-g', String(o.gop), '-keyint_min', String(o.gop), '-sc_threshold', '0',
    '-b:v', o.bitrate, '-maxrate', o.bitrate, '-bufsize', o.bitrate,
    '-rtsp_transport', 'tcp', '-f', 'rtsp', `rtsp://127.0.0.1:${rtspPort}/bench`],
  { stdio: ['ignore', 'ignore', 'inherit'] })
  children.push(ff)
  ff.on('exit', (code) => {
    if (!ff.killed) console.error(`first_frame: FFmpeg ended (${code})`)
  })
  return ff
}

// Waits until the relay lists a producer with a video media for "bench".
async function untilPublished(apiPort) {
  const end = Date.now() + 30000
  for (;;) {
    try {
      const r = await fetch(`http://127.0.0.1:${apiPort}/api/streams?src=bench`,
        { signal: AbortSignal.timeout(2000) })
      const j = await r.json()
      if ((j.producers || []).some((p) => JSON.stringify(p).includes('video'))) return
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error('FFmpeg did not publish into the relay within 30 s')
    await new Promise((r) => setTimeout(r, 100))
  }
}

// The page's side of one round of each path; each resolves with milliseconds from the request.
const PAGE = String.raw`
window.bench = (() => {
  const bounded = (p, ms, what) => {
    let t
    return Promise.race([p, new Promise((_, reject) => {
      t = setTimeout(() => reject(new Error(what + ': nothing within ' + ms + ' ms')), ms)
    })]).finally(() => clearTimeout(t))
  }
  const socket = async () => {
    const ws = new WebSocket('ws://' + location.host + '/api/ws?src=bench&media=video')
    ws.binaryType = 'arraybuffer'
    await bounded(new Promise((resolve, reject) => {
      ws.onopen = resolve
      ws.onerror = () => reject(new Error('websocket refused'))
    }), 5000, 'websocket open')
    return ws
  }
  const video = () => {
    const v = document.createElement('video')
    v.muted = true
    v.autoplay = true
    v.playsInline = true
    v.width = 320
    v.height = 180
    document.body.append(v)
    return v
  }
  // The first decoded picture handed to the compositor.
  const firstFrame = (v) => new Promise((resolve) =>
    v.requestVideoFrameCallback((now, meta) => resolve(meta.presentationTime ?? now)))
  const loopback = (line) => / 127\.0\.0\.1 /.test(line)
  // The last first frame seen, a key frame: the next ones come a GOP apart from it.
  let lastKey
  const atPhase = (phase, gop) => {
    if (lastKey === undefined) return Promise.resolve()
    let at = lastKey + phase
    while (at < performance.now() + 1) at += gop
    return new Promise((r) => setTimeout(r, at - performance.now()))
  }

  const webrtc = async (limit, signalling, phase, gop) => {
    const ws = signalling === 'ws' ? await socket() : null
    const v = video()
    const pc = new RTCPeerConnection()
    const marks = {}
    try {
      pc.addTransceiver('video', { direction: 'recvonly' })
      pc.ontrack = (e) => {
        v.srcObject = new MediaStream([e.track])
        v.play().catch(() => {})
      }
      let failed
      const broken = new Promise((_, reject) => { failed = reject })
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === 'connected') marks.connected ??= performance.now()
        if (pc.connectionState === 'failed') failed(new Error('peer connection failed'))
      }
      const early = []
      let sent = false
      pc.onicecandidate = (e) => {
        if (!ws || !e.candidate || !loopback(e.candidate.candidate)) return
        const m = JSON.stringify({ type: 'webrtc/candidate', value: e.candidate.candidate })
        if (sent) ws.send(m)
        else early.push(m)
      }
      await pc.setLocalDescription(await pc.createOffer())
      const frame = firstFrame(v)
      let t0
      if (ws) {
        // One message at a time, so that no candidate is added before the answer is set.
        let chain = Promise.resolve()
        ws.onmessage = (m) => {
          chain = chain.then(async () => {
            const msg = JSON.parse(m.data)
            if (msg.type === 'webrtc') {
              marks.answer = performance.now()
              await pc.setRemoteDescription(msg.value)
            } else if (msg.type === 'webrtc/candidate') {
              await pc.addIceCandidate({ candidate: msg.value, sdpMid: '0' })
            } else if (msg.type === 'error') {
              failed(new Error(msg.value))
            }
          }).catch((e) => failed(e))
        }
        ws.onclose = () => failed(new Error('websocket closed'))
        await atPhase(phase, gop)
        t0 = performance.now()
        ws.send(JSON.stringify({ type: 'webrtc', value: { type: 'offer', sdp: pc.localDescription.sdp } }))
        sent = true
        early.forEach((m) => ws.send(m))
      } else {
        await bounded(new Promise((resolve) => {
          if (pc.iceGatheringState === 'complete') resolve()
          pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve()
        }), 5000, 'offer gathering')
        const sdp = pc.localDescription.sdp.split('\r\n')
          .filter((l) => !l.startsWith('a=candidate:') || loopback(l)).join('\r\n')
        await atPhase(phase, gop)
        t0 = performance.now()
        const r = await bounded(fetch('/api/webrtc?src=bench', { method: 'POST',
          headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ type: 'offer', sdp }) }),
          limit, 'api/webrtc answer')
        if (r.status !== 200) throw new Error('api/webrtc: status ' + r.status + ' ' + await r.text())
        const answer = await r.json()
        marks.answer = performance.now()
        await pc.setRemoteDescription(answer)
      }
      const t1 = await bounded(Promise.race([frame, broken]), limit, 'first WebRTC frame')
      lastKey = t1
      return { ms: t1 - t0, answer: marks.answer - t0, connected: marks.connected - t0 }
    } finally {
      pc.close()
      if (ws) {
        ws.onclose = null
        ws.close()
      }
      v.srcObject = null
      v.remove()
    }
  }

  const mse = async (limit, phase, gop) => {
    const v = video()
    const source = new MediaSource()
    const url = URL.createObjectURL(source)
    v.src = url
    let ws
    const marks = {}
    try {
      await bounded(new Promise((r) => source.addEventListener('sourceopen', r, { once: true })), 5000,
        'media source open')
      ws = await socket()
      // The list the page's player offers, as far as this browser takes it.
      const codecs = ['avc1.640029', 'avc1.64002A', 'avc1.640033']
        .filter((c) => MediaSource.isTypeSupported('video/mp4; codecs="' + c + '"')).join(',')
      let buffer = null
      const waiting = []
      const pump = () => {
        if (buffer && !buffer.updating && waiting.length) buffer.appendBuffer(waiting.shift())
      }
      const frame = firstFrame(v)
      const broken = new Promise((_, failed) => {
        ws.onmessage = (m) => {
          if (typeof m.data !== 'string') {
            // The initialisation segment comes alone, then one fragment a message.
            if (marks.init === undefined) marks.init = performance.now()
            else marks.fragment ??= performance.now()
            waiting.push(m.data)
            return pump()
          }
          const msg = JSON.parse(m.data)
          if (msg.type === 'error') return failed(new Error(msg.value))
          if (msg.type !== 'mse' || buffer) return
          marks.reply = performance.now()
          try {
            buffer = source.addSourceBuffer(msg.value)
          } catch (e) {
            return failed(new Error(msg.value + ': ' + e))
          }
          buffer.mode = 'segments'
          buffer.onerror = () => failed(new Error('source buffer error'))
          buffer.onupdateend = () => {
            if (!marks.playing && buffer.buffered.length) {
              marks.playing = true
              if (v.currentTime < buffer.buffered.start(0)) v.currentTime = buffer.buffered.start(0)
              v.play().catch(() => {})
            }
            pump()
          }
          pump()
        }
        ws.onclose = () => failed(new Error('websocket closed'))
        v.onerror = () => failed(new Error('video: ' + (v.error?.message || v.error?.code)))
      })
      await atPhase(phase, gop)
      const t0 = performance.now()
      ws.send(JSON.stringify({ type: 'mse', value: codecs }))
      const t1 = await bounded(Promise.race([frame, broken]), limit, 'first MSE frame')
      lastKey = t1
      return { ms: t1 - t0, reply: marks.reply - t0, init: marks.init - t0, fragment: marks.fragment - t0 }
    } finally {
      if (ws) {
        ws.onclose = null
        ws.close()
      }
      v.onerror = null
      v.removeAttribute('src')
      v.load()
      URL.revokeObjectURL(url)
      v.remove()
    }
  }
  return { webrtc, mse }
})()
`

async function inPage(script, ...args) {
  const v = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    const args = Array.from(arguments).slice(0, -1)
    ;(async () => { ${script} })().then((v) => done({ v }), (e) => done({ e: String(e) }))`, ...args)
  if (v.e !== undefined) throw new Error(v.e)
  return v.v
}

// One path, its request sent `phase` ms after a key frame of the source.
const round = (path, o, phase) => path === 'webrtc'
  ? inPage('return window.bench.webrtc(...args)', limitMs(o), o.signalling, phase, gopMs(o))
  : inPage('return window.bench.mse(...args)', limitMs(o), phase, gopMs(o))
const gopMs = (o) => (1000 * o.gop) / o.fps
// The bound of one path from request to picture (it may have to wait for two key frames), and
// of one path as a whole (set-up and the wait for its phase besides).
const limitMs = (o) => 2 * gopMs(o) + 10000
const pathMs = (o) => limitMs(o) + gopMs(o) + 15000

function summary(xs) {
  const s = [...xs].sort((a, b) => a - b)
  const mid = s.length / 2
  const median = s.length % 2 ? s[Math.floor(mid)] : (s[mid - 1] + s[mid]) / 2
  return { min: s[0], median, max: s[s.length - 1] }
}

const f = (ms) => (Number.isFinite(ms) ? ms.toFixed(0).padStart(5) : '    -')

async function main() {
  const o = options(process.argv.slice(2))
  checkTools(o)
  const { Builder, chrome } = selenium()
  // The whole run is bounded too: start-up, two rounds a round, with room to spare.
  const watchdog = setTimeout(() => stop(1, 'the run took too long'),
    120000 + (o.rounds + 1) * 2 * pathMs(o))
  watchdog.unref()

  const ports = await startHost(o.host)
  publish(o, ports.rtsp)
  await untilPublished(ports.api)

  const args = new chrome.Options()
    .setChromeBinaryPath(CHROMIUM)
    .addArguments('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
      '--no-first-run', '--mute-audio', '--autoplay-policy=no-user-gesture-required',
      '--allow-loopback-in-peer-connection', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-domain-reliability',
      '--disable-features=Translate,MediaRouter,OptimizationHints,WebRtcHideLocalIpsWithMdns')
  driver = await bounded(new Builder().forBrowser('chrome').setChromeOptions(args)
    .setChromeService(new chrome.ServiceBuilder(CHROMEDRIVER)).build(), 60000, 'Chromium start')
  await bounded(driver.get(`http://127.0.0.1:${ports.api}/api`), 30000, 'page load')
  await driver.manage().setTimeouts({ script: pathMs(o) })
  await driver.executeScript(PAGE)
  if (!(await driver.executeScript('return "requestVideoFrameCallback" in HTMLVideoElement.prototype'))) {
    throw new Error('this Chromium has no requestVideoFrameCallback')
  }

  const [w, h] = o.size.split('x')
  console.log(`source: ${w}x${h} at ${o.fps} fps, x264 baseline, GOP ${o.gop} pictures ` +
    `(${(o.gop / o.fps).toFixed(2)} s), ${o.bitrate}b/s; WebRTC signalling: ${o.signalling}; ` +
    `${o.rounds} rounds after one warm-up`)
  // Warm-up, which also finds a key frame to time the requests from.
  await round('webrtc', o, 0)
  await round('mse', o, 0)
  const times = { webrtc: [], mse: [], diff: [] }
  for (let i = 0; i < o.rounds; i++) {
    // Both paths of a round ask at the same point of the GOP; the rounds spread evenly over it.
    const phase = ((i + 0.5) / o.rounds) * gopMs(o)
    const order = i % 2 ? ['mse', 'webrtc'] : ['webrtc', 'mse']
    const got = {}
    for (const path of order) got[path] = await round(path, o, phase)
    times.webrtc.push(got.webrtc.ms)
    times.mse.push(got.mse.ms)
    times.diff.push(got.webrtc.ms - got.mse.ms)
    console.log(`round ${String(i + 1).padStart(2)} at ${f(phase)} ms into the GOP  ` +
      `webrtc ${f(got.webrtc.ms)} ms (answer ${f(got.webrtc.answer)}, ` +
      `connected ${f(got.webrtc.connected)})  ` +
      `mse ${f(got.mse.ms)} ms (reply ${f(got.mse.reply)}, init ${f(got.mse.init)}, ` +
      `first fragment ${f(got.mse.fragment)})`)
  }
  const wr = summary(times.webrtc)
  const ms = summary(times.mse)
  const ratio = (a, b) => (a / b).toFixed(2).padStart(5)
  console.log('')
  console.log('              min  median     max   (ms, request to first decoded frame)')
  for (const [name, s] of [['webrtc', wr], ['mse', ms]]) {
    console.log(`${name.padEnd(9)} ${f(s.min)}   ${f(s.median)}   ${f(s.max)}`)
  }
  console.log(`webrtc/mse ${ratio(wr.min, ms.min)}   ${ratio(wr.median, ms.median)}   ` +
    `${ratio(wr.max, ms.max)}`)
  console.log(`webrtc - mse in the same round: median ${f(summary(times.diff).median)} ms`)
}

// Ends the browser (bounded), the relay and FFmpeg, then the process.
async function stop(code, why) {
  if (why) console.error(`first_frame: ${why}`)
  await bounded(driver?.quit() ?? Promise.resolve(), 10000, 'Chromium quit').catch(() => {})
  cleanup()
  process.exit(code)
}

process.on('SIGINT', () => stop(130, 'interrupted'))
process.on('SIGTERM', () => stop(143, 'terminated'))
main().then(() => stop(0), (e) => stop(1, e.message))
