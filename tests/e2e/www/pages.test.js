// The relay's built-in pages in Debian's headless Chromium, against the whole relay (pages_host)
// with the live streams "h264" and "mjpeg". Each case starts its own relay and browser; the
// browser resolves no name but loopback, so nothing leaves the machine. Screenshots of what a
// user sees go to SHOTS_DIR.
import { test, beforeEach, afterEach } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createServer } from 'node:http'
import { mkdirSync, writeFileSync } from 'node:fs'
import { createInterface } from 'node:readline'
import { Builder, By, until } from 'selenium-webdriver'
import chrome from 'selenium-webdriver/chrome.js'
import WebSocket from 'ws'

const HOSTILE = '<img src=x onerror=alert(1)>'
const PAGES = ['index1.html', 'add.html', 'links.html', 'log.html', 'network.html', 'stream.html',
  'webrtc.html', 'webrtc-sync.html', 'codecs.html', 'editor.html', 'hls.html', 'main.js',
  'video-rtc.js', 'video-stream.js']

let host, port, rtspPort, driver, base
const sockets = []

beforeEach(async () => {
  host = spawn(process.env.PAGES_HOST_BIN, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: host.stdout })[Symbol.asyncIterator]()
  while (!port || !rtspPort) {
    const { value, done } = await lines.next()
    assert.ok(!done, 'relay host ended before it served')
    if (value.startsWith('port=')) port = Number(value.slice(5))
    if (value.startsWith('rtsp=')) rtspPort = Number(value.slice(5))
  }
  base = `http://127.0.0.1:${port}/`
  const options = new chrome.Options()
    .setChromeBinaryPath('/usr/bin/chromium')
    .addArguments('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
      '--autoplay-policy=no-user-gesture-required', '--no-first-run', '--mute-audio',
      '--window-size=1280,900', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--allow-loopback-in-peer-connection', '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-domain-reliability',
      '--disable-features=Translate,MediaRouter,OptimizationHints,WebRtcHideLocalIpsWithMdns')
  driver = await new Builder()
    .forBrowser('chrome')
    .setChromeOptions(options)
    .setChromeService(new chrome.ServiceBuilder('/usr/bin/chromedriver'))
    .build()
  // A page whose load never ends fails its case instead of stalling it.
  await driver.manage().setTimeouts({ pageLoad: 30000 })
})

afterEach(async () => {
  for (const ws of sockets.splice(0)) ws.terminate()
  await driver?.quit()
  host?.kill('SIGKILL')
  port = rtspPort = 0
})

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Polls `check` (sync or async) until it gives a truthy value, at most `ms`.
async function waitFor(check, what, ms = 20000) {
  const end = Date.now() + ms
  let last
  for (;;) {
    last = await check()
    if (last) return last
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

const js = (fn, ...args) => driver.executeScript(fn, ...args)

async function shot(name) {
  const dir = process.env.SHOTS_DIR
  if (!dir) return
  mkdirSync(dir, { recursive: true })
  writeFileSync(`${dir}/${name}.png`, await driver.takeScreenshot(), 'base64')
}

async function api(path, method = 'GET') {
  const r = await fetch(base + path, { method })
  return { status: r.status, body: await r.text() }
}

// A WebSocket consumer of `query`, attached once the relay answered `type`.
async function consumer(query, type, headers = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws?${query}`, { headers })
  sockets.push(ws)
  const answered = new Promise((resolve, reject) => {
    ws.on('message', (data, binary) => {
      if (!binary && JSON.parse(data.toString()).type === type) resolve()
    })
    ws.on('error', reject)
  })
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject) })
  ws.send(JSON.stringify({ type }))
  await answered
  return ws
}

async function alertText() {
  const alert = await driver.wait(until.alertIsPresent(), 10000)
  const text = await alert.getText()
  await alert.accept()
  return text
}

const rowOnline = (name) => js((name) => {
  for (const tr of document.querySelectorAll('#streams tbody tr')) {
    if (tr.querySelector('input[name=src]').value === name) return tr.querySelector('.online').textContent
  }
  return null
}, name)

const overlay = (i) => js((i) => {
  const p = document.querySelectorAll('video-stream')[i]
  if (!p || !p.modeText) return null
  const v = p.video
  return {
    mode: p.modeText.textContent,
    status: p.statusText.textContent,
    time: v.currentTime,
    error: v.error ? String(v.error.code) : '',
    poster: v.poster.slice(0, 23),
  }
}, i)

// Keeps every peer connection a page makes, and its console warnings (the WebRTC pages' only
// failure report), in window.__rtc; from the next page load on.
const watchRtc = () => driver.sendDevToolsCommand('Page.addScriptToEvaluateOnNewDocument', {
  source: `
    window.__rtc = { pcs: [], warnings: [] }
    const PC = window.RTCPeerConnection
    window.RTCPeerConnection = class extends PC {
      constructor(...a) { super(...a); window.__rtc.pcs.push(this) }
    }
    const warn = console.warn
    console.warn = (...a) => {
      window.__rtc.warnings.push(a.map(String).join(' '))
      warn.apply(console, a)
    }`,
})

// The page's first peer connection: its state, decoded video frames and the video's time.
const rtcState = () => driver.executeAsyncScript(`
  const done = arguments[arguments.length - 1]
  const pc = window.__rtc.pcs[0]
  const v = document.getElementById('video')
  const out = { warnings: window.__rtc.warnings, time: v.currentTime, width: v.videoWidth }
  if (!pc) return done(out)
  out.state = pc.connectionState
  pc.getStats().then((s) => {
    out.frames = 0
    s.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') out.frames += r.framesDecoded || 0
    })
    done(out)
  }, () => done(out))`)

test('listing: the root lists the fourteen pages, index.html too, and the add page answers by its path', async () => {
  const root = await api('')
  assert.equal(root.status, 200)
  for (const name of PAGES) assert.ok(root.body.includes(`href="${name}"`), `${name} is listed`)
  assert.deepEqual(await api('index.html'), root)
  for (const name of PAGES) assert.equal((await api(name)).status, 200, name)

  await driver.get(base + 'add.html')
  assert.equal(await driver.getTitle(), 'vidaro - Add Stream')
  // A discovery section calls a route this relay lacks and shows the page server's answer.
  await driver.findElement(By.xpath("//button[text()='FFmpeg Devices (USB)']")).click()
  await waitFor(() => js(() => document.querySelector('div.section.open .answer')?.textContent ===
    '404 page not found\n'), 'the section shows the 404 text')
  await driver.findElement(By.xpath("//button[text()='Temporary stream']")).click()
  await driver.findElement(By.name('name')).sendKeys('added')
  await driver.findElement(By.name('url')).sendKeys('rtsp://127.0.0.1:9/x')
  await shot('add')
  await driver.findElement(By.xpath("//button[text()='add']")).click()
  assert.equal(await alertText(), 'OK')
  assert.ok('added' in JSON.parse((await api('api/streams')).body))
  await driver.findElement(By.name('name')).clear()
  await driver.findElement(By.name('name')).sendKeys('bad')
  await driver.findElement(By.name('url')).clear()
  await driver.findElement(By.name('url')).sendKeys('a b')
  await driver.findElement(By.xpath("//button[text()='add']")).click()
  assert.match(await alertText(), /^ERROR: /)
})

test('stream_button: two ticked streams in mse and mjpeg open two players side by side that play', async () => {
  await driver.get(base + 'index1.html')
  await waitFor(async () => (await rowOnline('h264')) !== null && (await rowOnline('mjpeg')) !== null,
    'both rows')
  for (const name of ['h264', 'mjpeg']) {
    await driver.findElement(By.css(`input[name=src][value=${name}]`)).click()
  }
  for (const mode of ['webrtc', 'hls']) {
    await driver.findElement(By.css(`input[name=mode][value=${mode}]`)).click()
  }
  await shot('streams')
  await driver.findElement(By.id('stream')).click()
  await waitFor(async () => (await driver.getCurrentUrl()).includes('stream.html'), 'the player page')
  assert.equal(await driver.getCurrentUrl(), base + 'stream.html?src=h264&src=mjpeg&mode=mse,mjpeg')

  const boxes = await waitFor(() => js(() => {
    const p = [...document.querySelectorAll('video-stream')]
    return p.length === 2 ? p.map((e) => e.getBoundingClientRect().toJSON()) : null
  }), 'two players')
  assert.equal(boxes[0].top, boxes[1].top)
  assert.ok(boxes[1].left >= boxes[0].right, 'the second player stands beside the first')

  // H.264 plays through MSE; the JPEG stream has no MSE codec, so its player falls back to MJPEG.
  const h264 = await waitFor(async () => {
    const o = await overlay(0)
    return o && (o.error || (o.mode === 'MSE' && o.time > 2)) ? o : null
  }, 'the H.264 player to play', 40000)
  assert.equal(h264.error, '')
  const mjpeg = await waitFor(async () => {
    const o = await overlay(1)
    return o && o.mode === 'MJPEG' && o.poster === 'data:image/jpeg;base64,' ? o : null
  }, 'the MJPEG player to show pictures', 40000)
  assert.equal(mjpeg.status, '')
  await shot('players')
})

test('mistyped_delete: a mistyped name or a cancelled prompt sends nothing; the right name deletes', async () => {
  await driver.get(base + 'index1.html')
  await waitFor(async () => (await rowOnline('mjpeg')) !== null, 'the mjpeg row')
  const del = async (name, typed) => {
    await driver.findElement(By.xpath(
      `//tr[.//input[@value='${name}']]//a[text()='delete']`)).click()
    const prompt = await driver.wait(until.alertIsPresent(), 10000)
    assert.equal(await prompt.getText(), `Please type the name of the stream "${name}" to confirm ` +
      'its deletion from the configuration. This action is irreversible.')
    if (typed === null) {
      await prompt.dismiss()
    } else {
      await prompt.sendKeys(typed)
      await prompt.accept()
    }
  }
  for (const typed of ['mjpg', null]) {
    await del('mjpeg', typed)
    assert.equal(await alertText(), 'Stream name does not match. Deletion cancelled.', `answer ${typed}`)
    assert.ok('mjpeg' in JSON.parse((await api('api/streams')).body))
  }

  await del('mjpeg', 'mjpeg')
  await waitFor(async () => (await rowOnline('mjpeg')) === null, 'the row to go')
  assert.ok(!('mjpeg' in JSON.parse((await api('api/streams')).body)))
})

test('odd_names: a name with markup characters, an ampersand and a blank opens and deletes', async () => {
  const name = 'a<"b"> & c'
  const src = 'rtsp://127.0.0.1:9/odd'
  assert.equal((await api(`api/streams?name=${encodeURIComponent(name)}&src=${src}`, 'PUT')).status, 200)
  await driver.get(base + 'index1.html')
  await waitFor(async () => (await rowOnline(name)) !== null, 'the row')
  const row = await js((name) => {
    for (const tr of document.querySelectorAll('#streams tbody tr')) {
      if (tr.querySelector('input[name=src]').value !== name) continue
      const href = (text) => [...tr.querySelectorAll('a')].find((a) => a.textContent === text).href
      return { shown: tr.cells[0].textContent, info: href('info'), stream: href('stream'), links: href('links') }
    }
    return null
  }, name)
  assert.equal(row.shown, name)
  for (const page of ['stream', 'links']) assert.equal(new URL(row[page]).searchParams.get('src'), name, page)
  const info = await fetch(row.info)
  assert.equal(info.status, 200)
  assert.equal((await info.json()).producers[0].url, src)

  // Clicked once the script has returned: the prompt would hold it.
  await js((name) => setTimeout(() => {
    for (const tr of document.querySelectorAll('#streams tbody tr')) {
      if (tr.querySelector('input[name=src]').value === name) tr.querySelector('a.delete').click()
    }
  }, 0), name)
  const prompt = await driver.wait(until.alertIsPresent(), 10000)
  await prompt.sendKeys(name)
  await prompt.accept()
  await waitFor(async () => (await rowOnline(name)) === null, 'the row to go')
  assert.ok(!(name in JSON.parse((await api('api/streams')).body)))
})

test('online_count: 0 without consumers, 1 within about a second of one connecting', async () => {
  await driver.get(base + 'index1.html')
  await waitFor(async () => (await rowOnline('mjpeg')) === '0', 'the row with 0')
  const ws = await consumer('src=mjpeg', 'mjpeg')
  const attached = Date.now()
  await waitFor(async () => (await rowOnline('mjpeg')) === '1', 'the row with 1')
  const took = Date.now() - attached
  assert.ok(took < 2000, `the count changed after ${took} ms`)
  await shot('online')
  ws.close()
  await waitFor(async () => (await rowOnline('mjpeg')) === '0', 'the row back to 0')
})

test('refused_retry: a refused player WebSocket is retried no sooner than 15 s later', async () => {
  const attempts = []
  const refuser = createServer((req, res) => res.writeHead(404).end())
  refuser.on('upgrade', (req, socket) => {
    attempts.push(Date.now())
    socket.end('HTTP/1.1 403 Forbidden\r\n\r\n')
  })
  await new Promise((r) => refuser.listen(0, '127.0.0.1', r))
  try {
    await driver.get(base + 'stream.html')
    await js((url) => {
      const p = document.createElement('video-stream')
      p.mode = 'mse'
      document.body.appendChild(p)
      p.src = url
    }, `ws://127.0.0.1:${refuser.address().port}/api/ws?src=h264`)
    await waitFor(() => attempts.length >= 2, 'a second attempt', 40000)
    const gap = attempts[1] - attempts[0]
    assert.ok(gap >= 14900, `retried after ${gap} ms`)
    assert.equal((await overlay(0)).mode, 'loading')
  } finally {
    refuser.close()
  }
})

// The relay's consumers of a stream, as its stream API lists them.
async function consumers(name) {
  const info = JSON.parse((await api(`api/streams?src=${name}`)).body)
  return info.consumers || []
}

// The relay tells the two signalling paths apart by the consumer's format and protocol.
for (const [name, page, format, protocol, path] of [
  ['webrtc_ws', 'webrtc.html', 'webrtc', 'ws+', 'the WebSocket API'],
  ['webrtc_sync', 'webrtc-sync.html', 'webrtc/post', 'http+', 'api/webrtc'],
]) {
  test(`${name}: ${page} plays the live H.264 stream over ${path}`, async () => {
    await watchRtc()
    await driver.get(`${base}${page}?src=h264`)
    const first = await waitFor(async () => {
      const s = await rtcState()
      return s.warnings.length || (s.frames > 10 && s.time > 0) ? s : null
    }, 'decoded frames', 40000)
    assert.deepEqual(first.warnings, [])
    assert.equal(first.state, 'connected')
    assert.equal(first.width, 320)
    const later = await waitFor(async () => {
      const s = await rtcState()
      return s.frames > first.frames + 25 && s.time > first.time + 1 ? s : null
    }, 'playback to go on', 20000)
    assert.deepEqual(later.warnings, [])
    const seen = await consumers('h264')
    assert.ok(seen.some((c) => c.format_name === format && c.protocol.startsWith(protocol)),
      JSON.stringify(seen))
    await shot(name)
  })
}

test('webrtc_publish: webrtc.html sends camera and microphone into the stream its dst names', async () => {
  assert.equal((await api('api/streams?name=pub&src=rtsp://127.0.0.1:9/pub', 'PUT')).status, 200)
  await watchRtc()
  await driver.get(`${base}webrtc.html?dst=pub&media=camera+microphone`)
  // Packets per codec received by the relay from the page's connection.
  const received = async () => {
    const info = JSON.parse((await api('api/streams?src=pub')).body)
    const p = (info.producers || []).find((e) =>
      e.format_name === 'webrtc' && e.protocol.startsWith('ws+'))
    return Object.fromEntries((p?.receivers || []).map((r) => [r.codec.codec_type, r.packets]))
  }
  await waitFor(async () => {
    const r = await received()
    return r.video > 25 && r.audio > 25
  }, 'video and audio from the page', 40000)
  const s = await rtcState()
  assert.deepEqual(s.warnings, [])
  assert.ok(s.width > 0 && s.time > 0, 'the page shows its camera')
})

test('player_rtc: the player page in webrtc mode plays over WebRTC and its overlay says RTC', async () => {
  await driver.get(base + 'stream.html?src=h264&mode=webrtc')
  const first = await waitFor(async () => {
    const o = await overlay(0)
    return o && (o.error || o.status || (o.mode === 'RTC' && o.time > 0)) ? o : null
  }, 'WebRTC to take over', 40000)
  assert.deepEqual([first.mode, first.status, first.error], ['RTC', '', ''])
  await waitFor(async () => (await overlay(0)).time > first.time + 1, 'playback to go on')
  const seen = await consumers('h264')
  assert.ok(seen.some((c) => c.format_name === 'webrtc' && c.protocol.startsWith('ws+')),
    JSON.stringify(seen))
})

test('mse_window: an MSE player holds no more than 5 s and keeps playing', async () => {
  await driver.get(base + 'stream.html?src=h264&mode=mse')
  const span = () => js(() => {
    const v = document.querySelector('video-stream')?.video
    if (!v || !v.buffered.length) return null
    return { span: v.buffered.end(v.buffered.length - 1) - v.buffered.start(0), time: v.currentTime,
      rate: v.playbackRate, error: v.error ? String(v.error.code) : '' }
  })
  await waitFor(span, 'media in the buffer', 30000)
  let widest = 0
  let first = null
  let last = null
  const end = Date.now() + 12000
  while (Date.now() < end) {
    last = await span()
    first = first || last
    assert.equal(last.error, '')
    assert.ok(last.rate >= 0.1, `playback rate ${last.rate}`)
    widest = Math.max(widest, last.span)
    await sleep(200)
  }
  assert.ok(widest <= 5.3, `the buffer held ${widest} s`)
  assert.ok(widest >= 4, `the buffer only reached ${widest} s`)
  assert.ok(last.time - first.time > 5, `played from ${first.time} to ${last.time}`)
})

// FFmpeg publishing H.264 into the relay's RTSP server, as an encoder in the field does.
function publish(path) {
  const ff = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i',
    'testsrc2=size=320x180:rate=25', '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency',
    '-g', '25', '-pix_fmt', 'yuv420p', '-f', 'rtsp', '-rtsp_transport', 'tcp',
    `rtsp://127.0.0.1:${rtspPort}/${path}`], { stdio: ['ignore', 'ignore', 'inherit'] })
  publishers.push(ff)
  return ff
}
const publishers = []
afterEach(() => { for (const ff of publishers.splice(0)) ff.kill('SIGKILL') })

// Connections feeding the stream (an entry not dialed shows its url only).
const publisherCount = async (name) =>
  (JSON.parse((await api('api/streams')).body)[name]?.producers || [])
    .filter((p) => p.format_name).length

// Pictures the player's video element has shown so far (a WebRTC element's clock runs on
// whether pictures come or not, so its time tells nothing here).
const framesShown = () => js(() => {
  const v = document.querySelector('video-stream')?.video
  return v && v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().totalVideoFrames : 0
})

for (const [name, mode, shown] of [['restart_mse', 'mse', 'MSE'], ['restart_rtc', 'webrtc', 'RTC']]) {
  test(`${name}: a player goes on by itself when the publisher of its stream restarts`, async () => {
    // A stream that only publishers feed: its own source never answers.
    assert.equal((await api('api/streams?name=pub&src=rtsp://127.0.0.1:9/pub', 'PUT')).status, 200)
    const first = publish('pub')
    await waitFor(async () => (await publisherCount('pub')) === 1, 'the publisher', 30000)
    await driver.get(`${base}stream.html?src=pub&mode=${mode}`)
    await waitFor(async () => {
      const o = await overlay(0)
      return o && o.mode === shown && (await framesShown()) > 25
    }, `${shown} playback`, 40000)

    // The publisher stops, and the relay forgets it, before a new one starts.
    first.kill('SIGINT')
    await waitFor(async () => (await publisherCount('pub')) === 0, 'the publisher to leave', 30000)
    let last = await framesShown()
    const stalled = await waitFor(async () => {
      await sleep(1000)
      const now = await framesShown()
      const still = now === last
      last = now
      return still ? now + 1 : 0  // +1: a truthy count even for 0
    }, 'the picture to stand still', 30000) - 1
    publish('pub')
    await waitFor(async () => (await publisherCount('pub')) === 1, 'the new publisher', 30000)
    await waitFor(async () => (await framesShown()) > stalled + 25,
      'the picture to come back without a reload', 40000)
    const back = await overlay(0)
    assert.equal(back.mode, shown)
    assert.equal(back.error, '')
  })
}

test('links: the RTSP links name the port the relay listens on, and every section is there', async () => {
  await driver.get(base + 'links.html?src=h264')
  const rtsp = `rtsp://127.0.0.1:${rtspPort}/h264`
  const links = await waitFor(() => js(() => {
    const a = [...document.querySelectorAll('#rtsp a')].map((e) => e.getAttribute('href'))
    return a.length ? { rtsp: a, ffplay: document.querySelector('#rtsp code')?.textContent } : null
  }), 'the RTSP links')
  assert.deepEqual(links.rtsp, [rtsp, rtsp + '?mp4', rtsp + '?video=all&audio=all'])
  assert.equal(links.ffplay, `ffplay -fflags nobuffer -flags low_delay -rtsp_transport tcp "${rtsp}"`)

  const hrefs = await js(() => [...document.querySelectorAll('main a')].map((e) => e.getAttribute('href')))
  for (const href of ['stream.html?src=h264', 'api/streams?src=h264', 'stream.html?src=h264&mode=webrtc',
    'stream.html?src=h264&mode=mse', 'api/stream.mp4?src=h264', 'api/stream.mp4?src=h264&mp4=flac',
    'api/stream.mp4?src=h264&mp4=all', 'api/frame.mp4?src=h264', 'api/stream.m3u8?src=h264',
    'api/stream.m3u8?src=h264&mp4', 'api/stream.m3u8?src=h264&mp4=flac',
    'stream.html?src=h264&mode=mjpeg', 'api/stream.mjpeg?src=h264', 'api/frame.jpeg?src=h264',
    'webrtc.html?src=h264&media=video+audio']) {
    assert.ok(hrefs.includes(href), `link ${href}`)
  }
  const headings = await js(() => [...document.querySelectorAll('h3')].map((e) => e.textContent))
  for (const h of ['Play audio', 'Publish stream', 'WebRTC Magic']) assert.ok(headings.includes(h), h)
  await driver.findElement(By.css('#magic select option[value="camera+microphone"]')).click()
  assert.equal(await driver.findElement(By.css('#webrtc a')).getAttribute('href'),
    base + 'webrtc.html?dst=h264&media=camera+microphone')
  await shot('links')
})

test('log: events with their level colours, markup shown as text, toggles and clean', async () => {
  await driver.get(base + 'log.html')
  const rows = () => js(() => [...document.querySelectorAll('#log tbody tr')].map((tr) => ({
    level: tr.className,
    color: getComputedStyle(tr).color,
    time: tr.cells[0].textContent,
    text: tr.cells[2].textContent,
    shown: tr.cells[2].innerText,
  })))
  const all = await waitFor(async () => {
    const r = await rows()
    return r.some((e) => e.level === 'error') ? r : null
  }, 'the events')
  const find = (what) => all.find((e) => e.text.includes(what))
  const start = find('vidaro')
  assert.equal(start.level, 'info')
  assert.equal(start.color, 'rgb(1, 116, 223)')
  assert.match(start.time, /^\d\d:\d\d:\d\d\.\d{3}$/)
  const warn = find(HOSTILE)
  assert.equal(warn.text, `${HOSTILE} note=<script>window.pwned = 'log field'</script>`)
  assert.equal(warn.color, 'rgb(255, 153, 102)')
  const error = find('test error')
  assert.equal(error.color, 'rgb(223, 1, 1)')
  assert.match(error.shown, /line one\nline two/)
  assert.equal(await js(() => document.querySelectorAll('#log img, #log script').length), 0)
  assert.equal(await js(() => window.pwned), null)
  await shot('log')

  await driver.findElement(By.id('update')).click()
  assert.equal(await driver.findElement(By.id('update')).getText(), 'Auto Update: OFF')
  await driver.findElement(By.id('reverse')).click()
  assert.equal(await driver.findElement(By.id('reverse')).getText(), 'Reverse Log Order: ON')
  await waitFor(async () => (await rows())[0]?.text.includes('vidaro') === false &&
    (await rows()).at(-1)?.text === start.text, 'the newest first')

  await driver.findElement(By.id('clean')).click()
  assert.equal(await alertText(), 'OK')
  await waitFor(async () => !(await rows()).some((e) => e.text.includes('test error')), 'an empty log')
})

test('network: the graph of a running stream keeps positions, zoom and selection across reloads', async () => {
  await consumer('src=h264', 'mse')
  await driver.get(base + 'network.html')
  const graph = () => js(() => {
    const n = window.graph.network
    if (!n) return null
    const ids = n.body.data.nodes.getIds()
    return { ids, groups: ids.map((id) => n.body.data.nodes.get(id).group), draws: window.graph.draws,
      scale: n.getScale(), view: n.getViewPosition(), selected: n.getSelectedNodes(),
      positions: n.getPositions() }
  })
  const first = await waitFor(async () => {
    const g = await graph()
    return g && g.groups.includes('consumer') && g.groups.includes('producer') ? g : null
  }, 'a graph with a producer and a consumer')
  for (const group of ['host', 'producer', 'consumer', 'node']) assert.ok(first.groups.includes(group), group)
  const painted = await js(() => {
    const c = document.querySelector('#network canvas')
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data
    let coloured = 0
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] && (d[i] !== d[i + 1] || d[i + 1] !== d[i + 2])) coloured++
    return coloured
  })
  assert.ok(painted > 500, `${painted} coloured pixels`)

  const moved = first.ids.find((id) => first.groups[first.ids.indexOf(id)] === 'consumer')
  await js((id) => {
    const n = window.graph.network
    n.moveNode(id, 333, -222)
    n.selectNodes([id])
    n.moveTo({ position: { x: 40, y: 30 }, scale: 1.7, animation: false })
  }, moved)
  const later = await waitFor(async () => {
    const g = await graph()
    return g.draws >= first.draws + 1 ? g : null
  }, 'the next reload', 15000)
  assert.deepEqual(later.positions[moved], { x: 333, y: -222 })
  assert.deepEqual(later.selected, [moved])
  assert.ok(Math.abs(later.scale - 1.7) < 1e-6, `scale ${later.scale}`)
  assert.ok(Math.abs(later.view.x - 40) < 1e-6 && Math.abs(later.view.y - 30) < 1e-6,
    `view ${JSON.stringify(later.view)}`)
  await js(() => window.graph.network.fit({ animation: false }))
  await shot('network')
})

test('dark_mode: follows the toggle, the stored choice and the browser preference', async () => {
  const scheme = (value) => driver.sendDevToolsCommand('Emulation.setEmulatedMedia',
    { features: [{ name: 'prefers-color-scheme', value }] })
  const look = () => js(() => {
    const t = document.querySelector('nav.menu .toggle')
    return {
      dark: document.body.classList.contains('dark-mode'),
      body: getComputedStyle(document.body).backgroundColor,
      text: getComputedStyle(document.body).color,
      menu: getComputedStyle(document.querySelector('nav.menu')).backgroundColor,
      table: document.querySelector('table') && getComputedStyle(document.querySelector('table')).backgroundColor,
      label: t.title,
      symbol: t.textContent,
      stored: localStorage.getItem('darkMode'),
    }
  })
  await scheme('light')
  await driver.get(base + 'index1.html')
  let l = await look()
  assert.equal(l.dark, false)
  assert.equal(l.label, 'Enable dark mode')
  assert.equal(l.symbol, '\u263E')

  await driver.findElement(By.css('nav.menu .toggle')).click()
  l = await look()
  assert.deepEqual([l.dark, l.body, l.text, l.menu, l.table, l.label, l.stored],
    [true, 'rgb(18, 18, 18)', 'rgb(224, 224, 224)', 'rgb(51, 51, 51)', 'rgb(34, 34, 34)',
      'Enable light mode', 'enabled'])
  assert.equal(l.symbol, '\u2600')
  await shot('dark')
  await driver.navigate().refresh()
  assert.equal((await look()).dark, true, 'the choice is kept')

  // The editor switches its colour theme with the page.
  await driver.get(base + 'editor.html')
  assert.ok(await js(() => document.querySelector('.CodeMirror').classList.contains('cm-s-material-darker')))
  await driver.findElement(By.css('nav.menu .toggle')).click()
  assert.ok(await js(() => document.querySelector('.CodeMirror').classList.contains('cm-s-default')))
  assert.equal((await look()).stored, 'disabled')

  // "disabled" wins over a dark preference; without a stored choice the preference rules, and
  // its changes are followed at once.
  await scheme('dark')
  await driver.get(base + 'log.html')
  assert.equal((await look()).dark, false)
  await js(() => localStorage.removeItem('darkMode'))
  await driver.navigate().refresh()
  assert.equal((await look()).dark, true)
  await scheme('light')
  await waitFor(async () => (await look()).dark === false, 'light after the preference changed')
  await scheme('dark')
  await waitFor(async () => (await look()).dark === true, 'dark after the preference changed')
})

test('other_pages: the editor, HLS and codec pages with the routes this relay lacks', async () => {
  // The configuration route is missing: the editor opens empty and saving shows the 404 text.
  await driver.get(base + 'editor.html')
  await waitFor(() => js(() => !!window.editor), 'the editor')
  assert.equal(await js(() => window.editor.getValue()), '')
  assert.equal(await js(() => window.editor.getOption('mode')), 'yaml')
  await js(() => window.editor.setValue('streams:\n  cam: rtsp://127.0.0.1/x\n'))
  await shot('editor')
  await driver.findElement(By.id('save')).click()
  assert.equal(await alertText(), '404 page not found\n')

  // The HLS library is the program's own copy; the playlist route is missing.
  await driver.get(base + 'hls.html?src=h264')
  assert.equal(await js(() => typeof window.Hls === 'function' && window.Hls.isSupported()), true)
  assert.equal((await api('api/stream.m3u8?src=h264')).status, 404)

  await driver.get(base + 'codecs.html')
  const rows = await js(() => [...document.querySelectorAll('table')].at(-1).tBodies[0].rows.length)
  assert.equal(rows, 17)
  const h264 = await js(() => [...document.querySelectorAll('td')].find((td) =>
    td.textContent === 'video/mp4; codecs="avc1.640029"').nextElementSibling.textContent)
  assert.equal(h264, 'true')
  assert.ok(await js(() => document.body.textContent.includes('video/H264')), 'WebRTC capabilities')
  await shot('codecs')
})

test('hostile_text: a stream name and log line holding markup run nothing on any page', async () => {
  assert.equal((await api(`api/streams?name=${encodeURIComponent(HOSTILE)}&src=rtsp://127.0.0.1:9/x`,
    'PUT')).status, 200)
  // A consumer whose user agent holds markup puts it into the graph's labels.
  await consumer('src=mjpeg', 'mjpeg', { 'User-Agent': HOSTILE })
  const name = encodeURIComponent(HOSTILE)
  const stripped = HOSTILE.replace(/[<">]/g, '')
  await watchRtc()
  // The WebRTC pages end their exchange with an answer or a warning (the stream cannot start).
  const exchanged = () => js(() => window.__rtc.pcs.length > 0 &&
    (window.__rtc.warnings.length > 0 || !!window.__rtc.pcs[0].remoteDescription))
  const pages = [
    ['index1.html', () => js((s) => document.querySelector('#streams').textContent.includes(s), HOSTILE)],
    ['add.html', () => js(() => document.readyState === 'complete')],
    [`links.html?src=${name}`, () => js((s) => document.getElementById('title').textContent === s, stripped)],
    ['log.html', () => js((s) => document.getElementById('log').textContent.includes(s), HOSTILE)],
    ['network.html', () => js(() => window.graph.draws > 0)],
    [`network.html?src=${name}`, () => js(() => window.graph.draws > 0)],
    [`stream.html?src=${name}&mode=mse`, () => js(() => !!document.querySelector('video-stream')?.modeText)],
    [`webrtc.html?src=${name}`, exchanged],
    [`webrtc-sync.html?src=${name}`, exchanged],
    ['editor.html', () => js(() => !!document.querySelector('.CodeMirror'))],
    [`hls.html?src=${name}`, () => js(() => document.readyState === 'complete')],
    ['codecs.html', () => js(() => document.querySelectorAll('table').length > 0)],
  ]
  for (const [page, ready] of pages) {
    await driver.get(base + page)
    await waitFor(ready, page)
    const found = await js(() => ({
      images: [...document.querySelectorAll('img')].length,
      scripts: [...document.querySelectorAll('script')].filter((s) => s.textContent.includes('pwned')).length,
      pwned: window.pwned ?? null,
    }))
    assert.deepEqual(found, { images: 0, scripts: 0, pwned: null }, page)
    await assert.rejects(driver.switchTo().alert(), /no such alert/i, `${page} opened an alert`)
    if (page === 'index1.html') await shot('hostile')
  }
})
