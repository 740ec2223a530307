// The relay's player page in Debian's headless Chromium against a relay stand-in that takes the
// WebRTC offer and gives nothing back (no answer, no candidate), as a relay with no usable
// address does: the player must say so once it has waited for the relay's dial of the camera
// (40 s), or go on in MJPEG when that mode is wanted as well.
// The stand-in serves the real player files from src/relay/www on loopback.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { Builder } from 'selenium-webdriver'
import chrome from 'selenium-webdriver/chrome.js'
import { WebSocketServer } from 'ws'

const www = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../src/relay/www')
const FILES = { '/stream.html': 'text/html', '/video-rtc.js': 'text/javascript', '/video-stream.js': 'text/javascript' }

let server, base, driver
const received = [] // every message the players sent, by socket

before(async () => {
  server = createServer((req, res) => {
    const file = new URL(req.url, 'http://x').pathname
    if (!FILES[file]) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'Content-Type': FILES[file], 'Cache-Control': 'no-cache' })
    res.end(readFileSync(path.join(www, file)))
  })
  const wss = new WebSocketServer({ server, path: '/api/ws' })
  wss.on('connection', (ws) => {
    const mine = []
    received.push(mine)
    ws.on('message', (data) => {
      const msg = JSON.parse(String(data))
      mine.push(msg.type)
      // An offer is taken in silence; MJPEG is granted.
      if (msg.type === 'mjpeg') ws.send(JSON.stringify({ type: 'mjpeg' }))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  base = `http://127.0.0.1:${server.address().port}/`
  const options = new chrome.Options()
    .setChromeBinaryPath('/usr/bin/chromium')
    .addArguments('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
      '--no-first-run', '--mute-audio', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--allow-loopback-in-peer-connection', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-domain-reliability',
      '--disable-features=Translate,MediaRouter,OptimizationHints,WebRtcHideLocalIpsWithMdns')
  driver = await new Builder()
    .forBrowser('chrome')
    .setChromeOptions(options)
    .setChromeService(new chrome.ServiceBuilder('/usr/bin/chromedriver'))
    .build()
  await driver.manage().setTimeouts({ pageLoad: 30000 })
  // The page's STUN server would be a public one: no peer connection may reach it.
  await driver.sendDevToolsCommand('Page.addScriptToEvaluateOnNewDocument', {
    source: `
      const PC = window.RTCPeerConnection
      window.RTCPeerConnection = class extends PC {
        constructor(config) { super({ ...config, iceServers: [] }) }
      }`,
  })
})

after(async () => {
  await driver?.quit()
  server?.closeAllConnections?.()
  server?.close()
})

const overlay = () => driver.executeScript(() => {
  const p = document.querySelector('video-stream')
  return p && p.modeText ? { mode: p.modeText.textContent, status: p.statusText.textContent, pc: !!p.pc } : null
})

async function waitFor(check, what, ms = 90000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await check()
    if (v) return v
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}; overlay ${JSON.stringify(await overlay())}`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

test('webrtc alone: the overlay turns from loading to the error', async () => {
  received.length = 0
  await driver.get(base + 'stream.html?src=cam&mode=webrtc')
  await waitFor(async () => (await overlay())?.mode === 'loading', 'the player')
  const shown = await waitFor(async () => {
    const o = await overlay()
    return o && o.mode !== 'loading' ? o : null
  }, 'the overlay to leave "loading"')
  assert.equal(shown.mode, 'error')
  assert.match(shown.status, /^webrtc: /)
  assert.equal(shown.pc, false)
  assert.deepEqual(received.map((m) => m.filter((t) => t !== 'webrtc/candidate')), [['webrtc/offer']])
})

test('webrtc then mjpeg: the player goes on in MJPEG', async () => {
  received.length = 0
  await driver.get(base + 'stream.html?src=cam&mode=webrtc,mjpeg')
  // The failure shows for a moment, until the relay's MJPEG reply names the new mode.
  await waitFor(async () => (await overlay())?.mode === 'MJPEG', 'MJPEG to take over')
  assert.deepEqual(received.map((m) => m.filter((t) => t !== 'webrtc/candidate')), [['webrtc/offer', 'mjpeg']])
})
