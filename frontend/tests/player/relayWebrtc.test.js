// The relay pages' player in WebRTC mode when the exchange gives nothing (no address on either
// side reaches the other): it must say so, or hand over to MJPEG when that is wanted too.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import '../../../src/relay/www/video-stream.js'
import { FakeSocket, lastSocket } from './fakeSocket.js'

// A peer connection that never connects unless the test says so.
class SilentPeerConnection extends EventTarget {
  static all = []
  constructor() {
    super()
    this.connectionState = 'new'
    this.closed = false
    SilentPeerConnection.all.push(this)
  }
  addTransceiver() {}
  getSenders() {
    return []
  }
  getTransceivers() {
    return []
  }
  createOffer() {
    return Promise.resolve({ type: 'offer', sdp: 'v=0\r\n' })
  }
  setLocalDescription() {
    return Promise.resolve()
  }
  setRemoteDescription() {
    return Promise.resolve()
  }
  addIceCandidate() {
    return Promise.resolve()
  }
  close() {
    this.closed = true
  }
  goTo(state) {
    this.connectionState = state
    this.dispatchEvent(new Event('connectionstatechange'))
  }
}

beforeEach(() => {
  vi.useFakeTimers()
  FakeSocket.all = []
  SilentPeerConnection.all = []
  vi.stubGlobal('WebSocket', FakeSocket)
  vi.stubGlobal('RTCPeerConnection', SilentPeerConnection)
})
afterEach(() => {
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

async function open(mode) {
  const el = document.createElement('video-stream')
  el.mode = mode
  document.body.appendChild(el)
  el.video.play = () => Promise.resolve()
  el.src = 'http://127.0.0.1:1984/api/ws?src=cam'
  const ws = lastSocket()
  ws.serverOpen()
  await vi.advanceTimersByTimeAsync(0) // the offer is made
  expect(ws.sent.map((m) => m.type)).toEqual(['webrtc/offer'])
  expect(el.modeText.textContent).toBe('loading')
  return { el, ws, pc: SilentPeerConnection.all.at(-1) }
}

describe('WebRTC exchange that gives nothing', () => {
  it.each([
    ['no answer and no candidates', () => {}, 10000, 'webrtc: no connection within 10 s'],
    ['an answer, then ICE fails', (pc) => pc.goTo('failed'), 0, 'webrtc: connection failed'],
  ])('%s: the overlay shows the error', async (_, act, wait, text) => {
    const { el, ws, pc } = await open('webrtc')
    act(pc)
    await vi.advanceTimersByTimeAsync(wait)
    expect(el.modeText.textContent).toBe('error')
    expect(el.statusText.textContent).toBe(text)
    expect(pc.closed).toBe(true)
    expect(el.pc).toBe(null)
    expect(ws.sent.map((m) => m.type)).toEqual(['webrtc/offer'])
  })

  it('falls back to MJPEG when that mode is wanted as well', async () => {
    const { el, ws, pc } = await open('webrtc,mjpeg')
    await vi.advanceTimersByTimeAsync(10000)
    expect(pc.closed).toBe(true)
    expect(ws.sent.at(-1)).toEqual({ type: 'mjpeg' })
    ws.serverText({ type: 'mjpeg' })
    expect(el.modeText.textContent).toBe('MJPEG')
  })

  it('a connection that plays is left alone', async () => {
    const { el, pc } = await open('webrtc')
    el.pcState = 'open' // WebRTC took over
    await vi.advanceTimersByTimeAsync(60000)
    expect(pc.closed).toBe(false)
    expect(el.modeText.textContent).not.toBe('error')
  })
})
