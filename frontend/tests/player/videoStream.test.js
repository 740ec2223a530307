// The window's player element against a stand-in socket: addresses, MJPEG, reconnection and
// the silence watch, "videoready" and sizes, and the limits of the page engine.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { bytesToBase64, takenMid, toWebSocketURL, trimCodecsForSafari } from '@relay-www/video-rtc.js'
import { registerVideoStream } from '@/player/videoStream.js'
import { FakeSocket, lastSocket } from './fakeSocket.js'

registerVideoStream()

function makePlayer(setup = () => {}) {
  const el = document.createElement('video-stream')
  setup(el)
  document.body.appendChild(el)
  return el
}

beforeEach(() => {
  vi.useFakeTimers()
  FakeSocket.all = []
  vi.stubGlobal('WebSocket', FakeSocket)
})
afterEach(() => {
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('addresses', () => {
  it.each([
    ['http://localhost:1984/api/ws?src=Quvo&media=video', 'ws://localhost:1984/api/ws?src=Quvo&media=video'],
    ['https://cam.local/api/ws?src=Quvo', 'wss://cam.local/api/ws?src=Quvo'],
    ['/api/ws?src=Quvo&media=video', 'ws://127.0.0.1:3000/api/ws?src=Quvo&media=video'],
    ['ws://127.0.0.1:1984/api/ws', 'ws://127.0.0.1:1984/api/ws'],
  ])('%s', (src, want) => {
    expect(toWebSocketURL(src, 'http://127.0.0.1:3000')).toBe(want)
  })

  it('connects at once to the address it was given', () => {
    const el = makePlayer()
    el.src = 'http://localhost:1984/api/ws?src=Quvo&media=video'
    expect(lastSocket().url).toBe('ws://localhost:1984/api/ws?src=Quvo&media=video')
    expect(lastSocket().binaryType).toBe('arraybuffer')
  })
})

describe('MJPEG', () => {
  const jpeg = [0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9]

  it('asks for mjpeg first and shows each picture as the poster, kept after disconnect', () => {
    const el = makePlayer((e) => (e.mode = 'mjpeg'))
    el.src = 'http://localhost:1984/api/ws'
    lastSocket().serverOpen()
    expect(lastSocket().sent).toEqual([{ type: 'mjpeg' }])
    lastSocket().serverBinary(jpeg)
    const poster = 'data:image/jpeg;base64,' + Buffer.from(jpeg).toString('base64')
    expect(el.video.poster).toBe(poster)
    expect(el.video.controls).toBe(false)
    lastSocket().serverBinary([0xff, 0xd8, 9, 0xff, 0xd9])
    expect(el.video.poster).toBe('data:image/jpeg;base64,' + Buffer.from([0xff, 0xd8, 9, 0xff, 0xd9]).toString('base64'))
    el.ondisconnect()
    expect(el.video.poster).not.toBe('')
    expect(el.ws).toBe(null)
  })

  it('falls back to MJPEG when the relay refuses the first started mode', () => {
    vi.stubGlobal('MediaSource', class extends EventTarget {
      static isTypeSupported = () => true
    })
    vi.stubGlobal('URL', Object.assign(Object.create(URL), { createObjectURL: () => 'blob:x', revokeObjectURL() {} }))
    const el = makePlayer()
    el.video.play = () => Promise.resolve()
    expect(el.mode).toBe('webrtc,mse,hls,mjpeg')
    el.src = 'http://localhost:1984/api/ws'
    const ws = lastSocket()
    ws.serverOpen()
    expect(ws.sent).toEqual([])
    ws.serverText({ type: 'error', value: 'hls: not this one' })
    expect(ws.sent).toEqual([])
    ws.serverText({ type: 'error', value: 'mse: codecs not matched' })
    expect(ws.sent).toEqual([{ type: 'mjpeg' }])
  })
})

describe('reconnection', () => {
  it('reopens within 15 s of the previous attempt after ondisconnect', async () => {
    const el = makePlayer((e) => (e.mode = 'mjpeg'))
    el.src = 'http://localhost:1984/api/ws'
    lastSocket().serverOpen()
    vi.advanceTimersByTime(4000)
    el.ondisconnect()
    await vi.advanceTimersByTimeAsync(0)
    expect(FakeSocket.all).toHaveLength(1)
    vi.advanceTimersByTime(10999)
    expect(FakeSocket.all).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(FakeSocket.all).toHaveLength(2)
  })

  it('a new src after ondisconnect connects once, and the old close does not drop it', async () => {
    const el = makePlayer((e) => (e.mode = 'mjpeg'))
    el.src = 'http://localhost:1984/api/ws'
    lastSocket().serverOpen()
    el.ondisconnect()
    el.src = 'http://localhost:1985/api/ws'
    await vi.advanceTimersByTimeAsync(0) // the first socket's close arrives now
    const second = lastSocket()
    second.serverOpen()
    vi.advanceTimersByTime(30000)
    expect(FakeSocket.all.map((s) => s.url)).toEqual(['ws://localhost:1984/api/ws', 'ws://localhost:1985/api/ws'])
    expect(el.ws).toBe(second)
    second.serverBinary([0xff, 0xd8, 0xff, 0xd9])
    expect(el.video.poster).toMatch(/^data:image\/jpeg;base64,/)
  })

  it('a socket that closes while a reconnect is pending is still replaced', () => {
    const el = makePlayer((e) => (e.mode = 'mjpeg'))
    el.src = 'http://localhost:1984/api/ws'
    lastSocket().serverClose()
    vi.advanceTimersByTime(15000)
    expect(FakeSocket.all).toHaveLength(2)
    lastSocket().serverClose()
    vi.advanceTimersByTime(15000)
    expect(FakeSocket.all).toHaveLength(3)
  })

  it('a silent MJPEG socket is closed and dialled again', async () => {
    const el = makePlayer((e) => (e.mode = 'mjpeg'))
    el.src = 'http://localhost:1984/api/ws'
    lastSocket().serverOpen()
    for (let i = 0; i < 5; i++) {
      vi.advanceTimersByTime(9000)
      lastSocket().serverBinary([0xff, 0xd8, i, 0xff, 0xd9])
    }
    await vi.advanceTimersByTimeAsync(9999)
    expect(FakeSocket.all).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(2) // the close, then the reconnect it schedules
    expect(FakeSocket.all).toHaveLength(2)
    expect(FakeSocket.all[0].readyState).toBe(FakeSocket.CLOSED)
  })

  it('a camera that stays silent: the wait is told after 10 s, the socket waits for the relay', async () => {
    const seen = []
    document.addEventListener('streamstatus', (e) => seen.push(e.detail.error))
    const el = makePlayer((e) => (e.mode = 'mjpeg'))
    el.src = 'http://localhost:1984/api/ws'
    const ws = lastSocket()
    ws.serverOpen()
    await vi.advanceTimersByTimeAsync(9999)
    expect(seen).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(seen).toEqual(['mjpeg: no picture within 10s'])
    // The relay is still dialling the camera: no second socket, so no second transcoder.
    await vi.advanceTimersByTimeAsync(20000)
    expect(FakeSocket.all).toHaveLength(1)
    expect(ws.readyState).toBe(FakeSocket.OPEN)
    // The relay gives up: its error is shown, and the camera is tried again.
    ws.serverText({ type: 'error', value: 'mjpeg: exec/pipe: no output within 30s' })
    expect(seen.at(-1)).toBe('mjpeg: exec/pipe: no output within 30s')
    await vi.advanceTimersByTimeAsync(0)
    expect(ws.readyState).toBe(FakeSocket.CLOSED)
    expect(FakeSocket.all).toHaveLength(2)
  })

  it('release ends even a background player for good, until a new src', async () => {
    const el = makePlayer((e) => {
      e.mode = 'mjpeg'
      e.background = true
    })
    el.src = 'http://localhost:1984/api/ws'
    lastSocket().serverOpen()
    el.release()
    await vi.advanceTimersByTimeAsync(60000)
    expect(FakeSocket.all).toHaveLength(1)
    expect(FakeSocket.all[0].readyState).toBe(FakeSocket.CLOSED)
    el.src = 'http://localhost:1985/api/ws'
    expect(FakeSocket.all).toHaveLength(2)
  })

  it('a removed element drops its connection unless it plays in the background', () => {
    for (const background of [false, true]) {
      FakeSocket.all = []
      const el = makePlayer((e) => {
        e.mode = 'mjpeg'
        e.background = background
      })
      el.src = 'http://localhost:1984/api/ws'
      lastSocket().serverOpen()
      el.remove()
      vi.advanceTimersByTime(5000)
      expect(el.ws === null).toBe(!background)
      vi.advanceTimersByTime(60000)
      expect(FakeSocket.all).toHaveLength(1)
    }
  })
})

describe('videoready and sizes', () => {
  it('fires 1000 ms after insertion and after the relay names the mode', () => {
    const seen = []
    document.addEventListener('videoready', (e) => seen.push(e.detail))
    const el = makePlayer((e) => (e.mode = 'mjpeg'))
    vi.advanceTimersByTime(999)
    expect(seen).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(seen).toHaveLength(1)
    expect(seen[0]).toMatchObject({ videoWidth: 1920, videoHeight: 1080, element: el, videoElement: el.video, isRealSize: true })
    el.src = 'http://localhost:1984/api/ws'
    lastSocket().serverOpen()
    lastSocket().serverText({ type: 'error', value: 'mjpeg: stream not found' })
    vi.advanceTimersByTime(2000)
    expect(seen).toHaveLength(1)
    expect(el.lastError).toBe('mjpeg: stream not found')
    lastSocket().serverText({ type: 'mjpeg' })
    vi.advanceTimersByTime(1000)
    expect(seen).toHaveLength(2)
  })

  it('reports the relay\'s error as "streamstatus" and clears it once the stream delivers', () => {
    const seen = []
    document.addEventListener('streamstatus', (e) => seen.push(e.detail.error))
    const el = makePlayer((e) => (e.mode = 'mjpeg'))
    el.src = 'http://localhost:1984/api/ws'
    lastSocket().serverOpen()
    // No play control for posters, even before the first picture.
    expect(el.video.controls).toBe(false)
    lastSocket().serverText({ type: 'error', value: 'mjpeg: exec/pipe: exit status 1' })
    lastSocket().serverText({ type: 'mjpeg' })
    expect(seen).toEqual(['mjpeg: exec/pipe: exit status 1', ''])
  })

  it('fits the picture into the element', () => {
    const el = makePlayer()
    Object.defineProperty(el, 'clientWidth', { value: 1000 })
    Object.defineProperty(el, 'clientHeight', { value: 1000 })
    const size = el.getEffectiveSize()
    expect(size.effectiveWidth).toBeCloseTo(1000)
    expect(size.effectiveHeight).toBeCloseTo(562.5)
    expect(size.scaleRatio).toBeCloseTo(0.5208, 4)
    const bare = document.createElement('video-stream')
    expect(bare.getEffectiveSize()).toEqual({ videoWidth: 1920, videoHeight: 1080, isFallback: true })
  })
})

describe('page engine limits', () => {
  it('turns a picture of several megabytes into Base64', () => {
    const big = new Uint8Array(5 * 1024 * 1024 + 7)
    for (let i = 0; i < big.length; i++) big[i] = (i * 31) & 255
    expect(bytesToBase64(big.buffer)).toBe(Buffer.from(big).toString('base64'))
  })

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15', 'opus'],
    ['Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/13.1 Safari/605.1.15', 'flac'],
    ['Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/12.1 Safari/605.1.15', 'mp4a.40.2'],
    // compared as numbers, not as texts (where "9" would come after "14")
    ['Mozilla/5.0 (Macintosh) AppleWebKit/601.1 (KHTML, like Gecko) Version/9.1 Safari/601.1', 'mp4a.40.2'],
    ['Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36', null],
  ])('Safari codec cut for %s', (ua, cut) => {
    const codecs = ['avc1.640029', 'hvc1.1.6.L153.B0', 'mp4a.40.2', 'mp4a.40.5', 'flac', 'opus']
    const want = cut ? codecs.slice(0, codecs.indexOf(cut)) : codecs
    expect(trimCodecsForSafari(codecs, ua)).toEqual(want)
  })

  it.each([
    ['video refused', 'v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 8\r\na=mid:1\r\n', '1'],
    ['both taken', 'v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\nm=audio 9 UDP/TLS/RTP/SAVPF 8\r\na=mid:a\r\n', 'v'],
    ['no description yet', undefined, '0'],
  ])('trickled candidates go with a section the answer took: %s', (_, sdp, mid) => {
    expect(takenMid(sdp)).toBe(mid)
  })
})
