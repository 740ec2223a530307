// Debian's Firefox ESR, driven by puppeteer-core over WebDriver BiDi (headless), plays the
// relay's streams (H.264 and audio) over api/webrtc and api/ws from a page of the relay's own origin and must
// hear the audio: inbound-rtp packets and energy, in the stream's codec. Debian's Firefox offers
// no H.264 (its decoder is a plugin it would download), so the relay answers the video section
// without a codec in common and the audio must flow all the same. Runs inside in_netns.py, where
// Firefox gathers the namespace's own address.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import puppeteer from 'puppeteer-core'

const LIMIT = 40000 // ms for each condition a case waits for
let host, port, browser, page
const profile = mkdtempSync(join(tmpdir(), 'peers-firefox-'))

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
  browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: profile,
    protocolTimeout: 60000,
    extraPrefsFirefox: {
      // Real host addresses in candidates (no mDNS names), no STUN server, sound allowed.
      'media.peerconnection.ice.obfuscate_host_addresses': false,
      'media.peerconnection.ice.default_address_only': false,
      'media.peerconnection.default_iceservers': '[]',
      'network.manage-offline-status': false,
      // the relay's candidates are loopback ones, which Firefox otherwise drops
      'media.peerconnection.ice.loopback': true,
      'media.autoplay.default': 0,
      // Nothing fetched from outside: no updates, telemetry, plugin downloads.
      'media.gmp-manager.url': '',
      'app.update.enabled': false,
      'network.captive-portal-service.enabled': false,
      'network.connectivity-service.enabled': false,
    },
  })
  page = await browser.newPage()
  await page.goto(`http://127.0.0.1:${port}/api`)
})

after(async () => {
  await browser?.close().catch(() => {})
  host?.kill('SIGKILL')
  rmSync(profile, { recursive: true, force: true })
})

// In the page: a recvonly audio + video peer connection kept as window.pcs[name], signalled
// over api/webrtc (one complete offer POSTed as application/sdp, the answer applied) or over
// api/ws ("webrtc/offer" at once, candidates trickled both ways).
async function play(name, stream, route) {
  await page.evaluate(async (name, stream, route) => {
    const pc = new RTCPeerConnection({ iceServers: [] })
    pc.addTransceiver('video', { direction: 'recvonly' })
    pc.addTransceiver('audio', { direction: 'recvonly' })
    window.pcs = window.pcs || {}
    window.pcs[name] = pc
    if (route === 'ws') {
      const ws = new WebSocket('ws://127.0.0.1:' + location.port + '/api/ws?src=' + stream)
      window.sockets = [...(window.sockets || []), ws]
      await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('websocket')) })
      pc.onicecandidate = (e) => e.candidate && e.candidate.candidate &&
        ws.send(JSON.stringify({ type: 'webrtc/candidate', value: e.candidate.candidate }))
      await pc.setLocalDescription(await pc.createOffer())
      ws.send(JSON.stringify({ type: 'webrtc/offer', value: pc.localDescription.sdp }))
      // Trickled lines name no section: they go to the answer's first bundled one (the video
      // section is rejected here, see above). A failure after the answer fails the case later.
      window.failures = window.failures || {}
      await new Promise((resolve, reject) => {
        const later = []
        let mid
        const fail = (e) => { window.failures[name] = String(e); reject(e) }
        ws.onmessage = async (m) => {
          const msg = JSON.parse(m.data)
          try {
            if (msg.type === 'webrtc/answer') {
              mid = (/^a=group:BUNDLE (\S+)/m.exec(msg.value) || [])[1]
              await pc.setRemoteDescription({ type: 'answer', sdp: msg.value })
              for (const line of later.splice(0)) await pc.addIceCandidate({ candidate: line, sdpMid: mid })
              resolve()
            } else if (msg.type === 'webrtc/candidate') {
              if (pc.remoteDescription) await pc.addIceCandidate({ candidate: msg.value, sdpMid: mid })
              else later.push(msg.value)
            } else if (msg.type === 'error') {
              fail(new Error(msg.value))
            }
          } catch (e) {
            fail(e)
          }
        }
      })
      return
    }
    await pc.setLocalDescription(await pc.createOffer())
    await new Promise((r) => {
      if (pc.iceGatheringState === 'complete') r()
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r())
    })
    const res = await fetch('/api/webrtc?src=' + stream, {
      method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: pc.localDescription.sdp,
    })
    const answer = await res.text()
    if (res.status !== 201) throw new Error('status ' + res.status + ' ' + answer)
    await pc.setRemoteDescription({ type: 'answer', sdp: answer })
  }, name, stream, route)
}

async function received(name) {
  return page.evaluate(async (name) => {
    const pc = window.pcs[name]
    const got = { failure: (window.failures || {})[name], state: pc.connectionState, frames: 0, audioPackets: 0, energy: 0, audioCodec: '', videoCodec: '' }
    const s = await pc.getStats()
    s.forEach((r) => {
      if (r.type !== 'inbound-rtp') return
      const codec = r.codecId && s.get(r.codecId) ? s.get(r.codecId).mimeType : ''
      if (r.kind === 'video') {
        got.frames += r.framesDecoded || 0
        got.videoCodec = codec
      } else if (r.kind === 'audio') {
        got.audioPackets += r.packetsReceived || 0
        got.energy += r.totalAudioEnergy || 0
        got.audioCodec = codec
      }
    })
    return got
  }, name)
}

// The relay's own player (video-stream.js) in WebRTC mode over api/ws: its trickled candidates
// must go with the audio section, as the relay refuses the video one that Firefox cannot decode.
// "slow" is a camera that takes 12 s to answer: the player waits for the relay's dial, as the
// relay does, rather than give up while it runs. Each page holds one player.
for (const [name, stream, what] of [
  ['firefox_player', 'opus', 'plays a stream whose video it refuses'],
  ['firefox_player_slow', 'slow', 'waits for a camera that takes 12 s to answer'],
]) {
  test(`${name}: the relay's player in Firefox ${what}`, async () => {
    await page.evaluate(async (stream) => {
      // What the player went through, for the failure's text: its sockets, the relay's messages
      // and its peer connections' states, timed from the start.
      const seen = (window.playerSeen = [])
      const t0 = Date.now()
      const note = (what) => seen.push(`${Date.now() - t0}ms ${what}`)
      const NativeWebSocket = window.WebSocket
      window.WebSocket = class extends NativeWebSocket {
        constructor(...args) {
          super(...args)
          note('ws new')
          this.addEventListener('open', () => note('ws open'))
          this.addEventListener('close', (e) => note(`ws close ${e.code}`))
          this.addEventListener('message', (m) => {
            if (typeof m.data !== 'string') return
            const msg = JSON.parse(m.data)
            note(`ws ${msg.type}${msg.type === 'error' ? ' ' + msg.value : ''}`)
          })
        }
      }
      const NativePC = window.RTCPeerConnection
      window.RTCPeerConnection = class extends NativePC {
        constructor(...args) {
          super(...args)
          note('pc new')
          this.addEventListener('connectionstatechange', () => note(`pc ${this.connectionState}`))
        }
      }
      await import('/video-stream.js')
      const el = document.createElement('video-stream')
      el.warn = (er) => note(`warn ${er}`)
      el.mode = 'webrtc'
      el.pcConfig = { bundlePolicy: 'max-bundle', iceServers: [] }  // no STUN server off the machine
      document.body.appendChild(el)
      el.src = '/api/ws?src=' + stream
      window.player = el
    }, stream)
    const end = Date.now() + LIMIT
    for (;;) {
      const got = await page.evaluate(async () => {
        const player = window.player
        const got = { state: 'none', audioPackets: 0, shown: player.modeText?.textContent, seen: window.playerSeen }
        if (!player.pc) return got
        got.state = player.pc.connectionState
        ;(await player.pc.getStats()).forEach((r) => {
          if (r.type === 'inbound-rtp' && r.kind === 'audio') got.audioPackets += r.packetsReceived || 0
        })
        return got
      })
      if (got.state === 'connected' && got.audioPackets > 50) break
      if (Date.now() > end) assert.fail(`${name}: ${JSON.stringify(got)} (connected, audio packets)`)
      await new Promise((r) => setTimeout(r, 200))
    }
  })
}

for (const [name, stream, codec, route] of [
  ['firefox_opus', 'opus', 'audio/opus', 'http'],
  ['firefox_pcma', 'cam', 'audio/PCMA', 'http'],
  ['firefox_ws', 'opus', 'audio/opus', 'ws'],
]) {
  test(`${name}: Firefox ESR hears the relay's ${codec} over ${route} signalling`, async () => {
    await play(name, stream, route)
    const end = Date.now() + LIMIT
    for (;;) {
      const got = await received(name)
      assert.equal(got.failure, undefined, got.failure)
      if (got.audioPackets > 50 && got.energy > 0) {
        assert.equal(got.audioCodec.toLowerCase(), codec.toLowerCase())
        break
      }
      if (Date.now() > end) assert.fail(`${name}: ${JSON.stringify(got)} (audio packets and energy)`)
      await new Promise((r) => setTimeout(r, 200))
    }
  })
}
