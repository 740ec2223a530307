// Debian's headless Chromium sends its fake microphone over WebSocket signalling to streams
// whose only source is a back-channel process: a small script that writes its standard input
// to a file. The process starts only once the microphone's track is bound, the audio reaches
// the file in the wanted format, and the process ends when the browser leaves. The page is the
// relay's own origin; the browser resolves no name but loopback.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { mkdtempSync, writeFileSync, readFileSync, existsSync, statSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { Builder } from 'selenium-webdriver'
import chrome from 'selenium-webdriver/chrome.js'

const dir = mkdtempSync(join(tmpdir(), 'backchannel-'))
// The stream names and their source options.
const cases = {
  pcma: { options: '#backchannel=1#audio=pcma' },
  default: { options: '#backchannel=1' },
}
let host, driver

before(async () => {
  const args = []
  for (const [name, c] of Object.entries(cases)) {
    c.script = join(dir, name + '.sh')
    // exec keeps the shell's process id: the one written is the one that reads the audio.
    writeFileSync(c.script, '#!/bin/sh\necho $$ > "$0.pid"\nexec cat > "$0.out"\n', { mode: 0o755 })
    args.push(`${name}=exec:${c.script}${c.options}`)
  }
  host = spawn(process.env.BACKCHANNEL_HOST_BIN, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: host.stdout })
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('host did not start')), 30000)
    lines.on('line', (l) => {
      if (l.startsWith('port=')) { clearTimeout(t); resolve(Number(l.slice(5))) }
      if (l.startsWith('error=')) { clearTimeout(t); reject(new Error(l)) }
    })
  }).then((port) => { host.port = port })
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
  await driver.get(`http://127.0.0.1:${host.port}/api`)
  await driver.manage().setTimeouts({ script: 60000 })
  // A peer that only sends its microphone to a stream; the complete offer carries loopback
  // candidates only.
  await driver.executeScript(`
    window.talk = async (stream) => {
      const mic = await navigator.mediaDevices.getUserMedia({ audio: true })
      const pc = new RTCPeerConnection()
      pc.addTransceiver(mic.getAudioTracks()[0], { direction: 'sendonly' })
      await pc.setLocalDescription(await pc.createOffer())
      await new Promise((r) => {
        if (pc.iceGatheringState === 'complete') r()
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r())
      })
      const sdp = pc.localDescription.sdp.split('\\r\\n')
        .filter((l) => !l.startsWith('a=candidate:') || / 127\\.0\\.0\\.1 /.test(l)).join('\\r\\n')
      const ws = new WebSocket('ws://127.0.0.1:' + location.port + '/api/ws?src=' + stream)
      await new Promise((resolve, reject) => {
        ws.onerror = () => reject(new Error('websocket'))
        ws.onopen = () => ws.send(JSON.stringify({ type: 'webrtc/offer', value: sdp }))
        ws.onmessage = async (m) => {
          const msg = JSON.parse(m.data)
          if (msg.type === 'error') return reject(new Error(msg.value))
          if (msg.type !== 'webrtc/answer') return
          await pc.setRemoteDescription({ type: 'answer', sdp: msg.value })
          resolve()
        }
      })
      window.talkers = window.talkers || {}
      window.talkers[stream] = { pc, ws }
    }
    window.sent = async (stream) => {
      const s = await window.talkers[stream].pc.getStats()
      let out = { packets: 0, codec: '' }
      s.forEach((r) => {
        if (r.type !== 'outbound-rtp' || r.kind !== 'audio') return
        out.packets += r.packetsSent || 0
        if (r.codecId) out.codec = s.get(r.codecId)?.mimeType || ''
      })
      return out
    }
    window.leave = (stream) => {
      const t = window.talkers[stream]
      t.ws.close()
      t.pc.close()
    }
  `)
})

after(async () => {
  await driver?.quit()
  host?.kill('SIGKILL')
  rmSync(dir, { recursive: true, force: true })
})

async function run(script, ...args) {
  const v = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    const args = Array.from(arguments).slice(0, -1)
    ;(async () => { ${script} })().then((v) => done({ v }), (e) => done({ e: String(e) }))`, ...args)
  assert.equal(v.e, undefined, v.e)
  return v.v
}

async function until(what, pred, ms = 30000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await pred()
    if (v) return v
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

const size = (path) => (existsSync(path) ? statSync(path).size : 0)
// A process that has ended but is not reaped yet counts as still there.
const alive = (pid) => {
  try {
    process.kill(pid, 0)
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'))
  } catch {
    return false
  }
}

test('pcma: the microphone reaches the process as A-law, and the process ends when the browser leaves', async () => {
  const c = cases.pcma
  assert.equal(existsSync(c.script + '.pid'), false, 'the process ran before anyone sent audio')
  await run(`await window.talk(args[0])`, 'pcma')
  await until('A-law bytes in the file', () => size(c.script + '.out') >= 16000)
  const got = size(c.script + '.out')
  const sent = await run(`return window.sent(args[0])`, 'pcma')
  assert.equal(sent.codec, 'audio/PCMA')
  // Passed on as sent, one byte per sample: the file holds no more than the 160-byte payloads
  // the browser has sent by now (a converted stream would be larger).
  assert.ok(got <= (sent.packets + 25) * 160, `${got} bytes for ${sent.packets} packets`)
  const pid = Number(readFileSync(c.script + '.pid', 'utf8'))
  assert.ok(alive(pid))
  await run(`window.leave(args[0])`, 'pcma')
  await until('the process to end', () => !alive(pid))
})

test('default: the microphone reaches the process as 16-bit little-endian at 16000 Hz, and the process ends when the browser leaves', async () => {
  const c = cases.default
  assert.equal(existsSync(c.script + '.pid'), false, 'the process ran before anyone sent audio')
  await run(`await window.talk(args[0])`, 'default')
  await until('converted bytes in the file', () => size(c.script + '.out') >= 32000)
  const sent = await run(`return window.sent(args[0])`, 'default')
  assert.ok(['audio/PCMA', 'audio/PCMU'].includes(sent.codec), sent.codec)
  const pid = Number(readFileSync(c.script + '.pid', 'utf8'))
  assert.ok(alive(pid))
  await run(`window.leave(args[0])`, 'default')
  await until('the process to end', () => !alive(pid))
  // Each 8000 Hz sample becomes two equal 16-bit samples: whole sample pairs, each pair repeated,
  // and not all of them silence.
  const out = readFileSync(c.script + '.out')
  assert.equal(out.length % 4, 0, `${out.length} bytes`)
  let loud = 0
  for (let i = 0; i < out.length; i += 4) {
    const a = out.readInt16LE(i)
    assert.equal(out.readInt16LE(i + 2), a, `samples at byte ${i}`)
    if (Math.abs(a) > 1000) loud++
  }
  assert.ok(loud > 0, 'the fake microphone beeps, yet every sample is quiet')
})
