// The relay pages' player in WebRTC mode when the exchange gives nothing (no address on either
// side reaches the other): it must say so, or hand over to MJPEG when that is wanted too; and
// when the relay is slow to answer (it is dialling the camera meanwhile), it must wait.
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
  const answer = (ws) => ws.serverText({ type: 'webrtc/answer', value: 'v=0\r\n' })
  it.each([
    ['no answer and no candidates', () => {}, 40000, 'webrtc: no answer within 40 s'],
    ['an answer, then nothing', (pc, ws) => answer(ws), 10000, 'webrtc: no connection within 10 s'],
    ['a late answer, then nothing', async (pc, ws) => {
      await vi.advanceTimersByTimeAsync(39000)
      answer(ws)
    }, 10000, 'webrtc: no connection within 10 s'],
    ['an answer, then ICE fails', (pc, ws) => {
      answer(ws)
      pc.goTo('failed')
    }, 0, 'webrtc: connection failed'],
  ])('%s: the overlay shows the error', async (_, act, wait, text) => {
    const { el, ws, pc } = await open('webrtc')
    await act(pc, ws)
    if (wait > 0) {
      await vi.advanceTimersByTimeAsync(wait - 1)
      expect(el.modeText.textContent).toBe('loading')
      await vi.advanceTimersByTimeAsync(1)
    }
    expect(el.modeText.textContent).toBe('error')
    expect(el.statusText.textContent).toBe(text)
    expect(pc.closed).toBe(true)
    expect(el.pc).toBe(null)
    expect(ws.sent.map((m) => m.type)).toEqual(['webrtc/offer'])
  })

  it('a relay that answers after 30 s (a slow camera) is waited for, and plays', async () => {
    const { el, ws, pc } = await open('webrtc')
    await vi.advanceTimersByTimeAsync(30000)
    expect(el.modeText.textContent).toBe('loading')
    answer(ws)
    await vi.advanceTimersByTimeAsync(5000)
    el.pcState = 'open' // connected and playing: WebRTC took over
    await vi.advanceTimersByTimeAsync(60000)
    expect(pc.closed).toBe(false)
    expect(el.modeText.textContent).not.toBe('error')
  })

  it('falls back to MJPEG when that mode is wanted as well', async () => {
    const { el, ws, pc } = await open('webrtc,mjpeg')
    await vi.advanceTimersByTimeAsync(40000)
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
