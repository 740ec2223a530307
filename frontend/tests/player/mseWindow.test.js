// The MSE live window of both players (the window's own and the relay pages' one) when the
// relay's segments arrive back to back, as on a busy machine: each one lands while the
// previous append is still running, so every finished append finds data waiting.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { VideoRTC as RelayPlayer } from '../../../src/relay/www/video-rtc.js'
import { registerVideoStream } from '@/player/videoStream.js'
import { FakeSocket, lastSocket } from './fakeSocket.js'

registerVideoStream()
if (!customElements.get('relay-player')) customElements.define('relay-player', class extends RelayPlayer {})

// One byte of appended data is 10 ms of media.
const SECONDS_PER_BYTE = 0.01

class FakeSourceBuffer extends EventTarget {
  constructor() {
    super()
    this.updating = false
    this.mode = ''
    this.range = null
    this.ops = []
  }
  get buffered() {
    const r = this.range
    return { length: r ? 1 : 0, start: () => r[0], end: () => r[1] }
  }
  appendBuffer(data) {
    if (this.updating) throw new Error('InvalidStateError')
    this.updating = true
    this.ops.push(['append', data.byteLength * SECONDS_PER_BYTE])
  }
  remove(from, to) {
    if (this.updating) throw new Error('InvalidStateError')
    this.updating = true
    this.ops.push(['remove', from, to])
  }
  // The engine finishes the running operation.
  finish() {
    const op = this.ops.at(-1)
    if (op[0] === 'append') {
      const [start, end] = this.range ?? [0, 0]
      this.range = [start, end + op[1]]
    } else {
      this.range = [Math.max(this.range[0], op[2]), this.range[1]]
    }
    this.updating = false
    this.dispatchEvent(new Event('updateend'))
  }
}

class FakeMediaSource extends EventTarget {
  static isTypeSupported = () => true
  static last = null
  constructor() {
    super()
    FakeMediaSource.last = this
    this.live = null
  }
  addSourceBuffer() {
    this.sb = new FakeSourceBuffer()
    return this.sb
  }
  setLiveSeekableRange(start, end) {
    this.live = [start, end]
  }
}

beforeEach(() => {
  vi.useFakeTimers()
  FakeSocket.all = []
  vi.stubGlobal('WebSocket', FakeSocket)
  vi.stubGlobal('MediaSource', FakeMediaSource)
  vi.stubGlobal('URL', Object.assign(Object.create(URL), { createObjectURL: () => 'blob:x', revokeObjectURL() {} }))
})
afterEach(() => {
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

function startMse(tag) {
  const el = document.createElement(tag)
  el.mode = 'mse'
  document.body.appendChild(el)
  const video = el.video
  video.play = () => Promise.resolve()
  // A video that plays nothing by itself: the position moves only when the player sets it.
  Object.defineProperty(video, 'currentTime', { value: 0, writable: true })
  Object.defineProperty(video, 'playbackRate', { value: 1, writable: true })
  el.src = 'http://127.0.0.1:1984/api/ws?src=cam'
  const ws = lastSocket()
  ws.serverOpen()
  const ms = FakeMediaSource.last
  ms.dispatchEvent(new Event('sourceopen'))
  ws.serverText({ type: 'mse', value: 'avc1.640029' })
  return { el, video, ws, ms, sb: ms.sb }
}

describe.each([
  ['the window\'s player', 'video-stream', 15, false],
  ['the relay pages\' player', 'relay-player', 5, true],
])('MSE window of %s', (_, tag, keep, rateRule) => {
  it(`keeps about ${keep} s buffered with segments arriving back to back`, () => {
    const { video, ws, ms, sb } = startMse(tag)
    const segment = new Array(50).fill(7) // 0.5 s of media each
    ws.serverBinary(segment)
    let longest = 0
    for (let i = 0; i < 400; i++) {
      ws.serverBinary(segment) // lands while the previous operation is still running
      sb.finish()
      const [start, end] = sb.range
      longest = Math.max(longest, end - start)
      // The position never falls out of the window, whatever finished last.
      expect(video.currentTime).toBeGreaterThanOrEqual(end - keep - 1e-9)
      if (rateRule) expect(video.playbackRate).toBeCloseTo(Math.max(end - video.currentTime, 0.1), 9)
    }
    for (let i = 0; i < 4 && sb.updating; i++) sb.finish()
    expect(sb.updating).toBe(false)
    const [start, end] = sb.range
    expect(end).toBeGreaterThan(100) // 200 s of media went through
    expect(longest).toBeLessThanOrEqual(keep + 1.5)
    expect(end - start).toBeLessThanOrEqual(keep + 1.5)
    expect(ms.live[1] - ms.live[0]).toBeCloseTo(keep, 9)
    // Nothing was dropped on the way: every byte sent was appended.
    const appended = sb.ops.filter(([op]) => op === 'append').reduce((sum, [, s]) => sum + s, 0)
    expect(appended).toBeCloseTo(401 * 0.5, 6)
  })

  it('a removal the engine refuses does not hold up the waiting data', () => {
    const { ws, sb } = startMse(tag)
    sb.remove = () => {
      throw new Error('InvalidStateError')
    }
    const segment = new Array(100).fill(1)
    ws.serverBinary(segment)
    for (let i = 0; i < 40; i++) {
      ws.serverBinary(segment)
      sb.finish()
    }
    expect(sb.range[1]).toBeCloseTo(40, 6)
    expect(sb.updating).toBe(true)
  })
})
