// Debian's headless Chromium plays the relay's "mse" feed of an H.264 stream with the page's
// player element through Media Source Extensions: the video's time advances and a picture
// grabbed from it is not one colour. The WebSocket exchanges themselves are checked with the
// ws package. The relay runs in mse_host on a loopback port.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { Builder } from 'selenium-webdriver'
import chrome from 'selenium-webdriver/chrome.js'
import WebSocket from 'ws'

let host, port, driver

before(async () => {
  host = spawn(process.env.MSE_HOST_BIN, [process.env.PLAYER_DIR, process.env.MSE_PAGE], {
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  const lines = createInterface({ input: host.stdout })[Symbol.asyncIterator]()
  for (;;) {
    const { value, done } = await lines.next()
    assert.ok(!done, 'relay host ended before it served')
    if (value.startsWith('port=')) {
      port = Number(value.slice(5))
      break
    }
  }
  const options = new chrome.Options()
    .setChromeBinaryPath('/usr/bin/chromium')
    .addArguments('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
      '--autoplay-policy=no-user-gesture-required', '--no-first-run', '--mute-audio')
  driver = await new Builder()
    .forBrowser('chrome')
    .setChromeOptions(options)
    .setChromeService(new chrome.ServiceBuilder('/usr/bin/chromedriver'))
    .build()
})

after(async () => {
  await driver?.quit()
  host?.kill('SIGKILL')
})

test('the mse feed plays in Chromium', { timeout: 90000 }, async () => {
  await driver.get(`http://127.0.0.1:${port}/test/mse.html`)
  const state = () => driver.executeScript(() => {
    const v = window.player?.video
    return {
      time: v ? v.currentTime : 0,
      error: v?.error ? v.error.message || String(v.error.code) : '',
      codecs: window.player?.mseCodecs ?? '',
    }
  })
  let s = await state()
  for (let i = 0; i < 240 && s.time < 2 && !s.error; i++) {
    await new Promise((r) => setTimeout(r, 250))
    s = await state()
  }
  assert.equal(s.error, '')
  assert.match(s.codecs, /^video\/mp4; codecs="avc1\.[0-9A-F]{6}"$/)
  assert.ok(s.time >= 2, `currentTime only reached ${s.time}`)

  // A picture of the video through a canvas: the test pattern has many colours.
  const colours = await driver.executeScript(() => {
    const v = window.player.video
    const c = document.createElement('canvas')
    c.width = 64
    c.height = 36
    const g = c.getContext('2d')
    g.drawImage(v, 0, 0, c.width, c.height)
    const d = g.getImageData(0, 0, c.width, c.height).data
    const seen = new Set()
    for (let i = 0; i < d.length; i += 4) seen.add((d[i] >> 4) << 8 | (d[i + 1] >> 4) << 4 | d[i + 2] >> 4)
    return seen.size
  })
  assert.ok(colours > 8, `the picture has ${colours} colours`)
})

// The first text reply and the first binary message of one exchange.
function exchange(query, message) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws${query}`)
    const got = { text: null, binary: null }
    const t = setTimeout(() => { ws.close(); reject(new Error('no answer')) }, 20000)
    ws.on('open', () => ws.send(JSON.stringify(message)))
    ws.on('message', (data, binary) => {
      if (binary) got.binary ??= Buffer.from(data)
      else got.text ??= JSON.parse(data.toString())
      if (got.text && (got.binary || got.text.type === 'error')) {
        clearTimeout(t)
        ws.close()
        resolve(got)
      }
    })
  })
}

test('the mp4 message is answered as mse, with whole key-frame movies', async () => {
  const { text, binary } = await exchange('?src=cam', { type: 'mp4' })
  assert.equal(text.type, 'mse')
  assert.match(text.value, /^video\/mp4; codecs="avc1\./)
  const boxes = []
  for (let at = 0; at + 8 <= binary.length; at += binary.readUInt32BE(at)) {
    boxes.push(binary.toString('latin1', at + 4, at + 8))
    if (binary.readUInt32BE(at) < 8) break
  }
  assert.deepEqual(boxes, ['ftyp', 'moov', 'moof', 'mdat'])
})

test('an unknown stream is an error message', async () => {
  for (const type of ['mse', 'mp4']) {
    const { text } = await exchange('?src=nothing', { type })
    assert.deepEqual(text, { type: 'error', value: `${type}: stream not found` })
  }
})
