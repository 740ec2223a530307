// The V820S link: the send gate and SEQ rule, the connect-time queries, the control frame and
// the two receive paths.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setLanguage } from '@/i18n'
import { buildTcpFrame, buildV1Frame } from '@/protocol/frames.js'
import { createAaParser } from '@/protocol/parsers.js'
import { useStateStore } from '@/store'
import { createTimers } from '@/composables/timers.js'
import { createReceiver, createSender, queryOnConnect, sendControlFrame } from '@/views/v820s/v820sLink.js'

const lines = (store) => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))
const v1 = (set, id, seq, data = []) => buildV1Frame({ set, id, data, SEQ: seq, SENDER: 16, RECEIVER: 8 })
const tunnel = (frame) => buildTcpFrame([0xc1, ...frame], false)
const plain = (payload) => buildTcpFrame(payload)
const controlPayload = (mode = 0, angles = [0, 0, 0]) => [
  ...Array(14).fill(0),
  mode,
  ...angles.flatMap((v) => [v & 0xff, (v >> 8) & 0xff]),
  ...Array(16).fill(0),
]

let store, writes, sendToDevice
beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  setLanguage('zh')
  store = useStateStore()
  writes = []
  ;({ sendToDevice } = createSender(store, (f) => writes.push(f)))
  return () => vi.useRealTimers()
})

describe('send function', () => {
  it('refuses while no link is open', () => {
    sendToDevice([1, 2, 3])
    expect(writes).toEqual([])
    expect(lines(store)).toEqual(['请您先连接设备'])
  })

  it.each([
    ['Serial', [1, 2], [[1, 2]], 1],
    ['Serial', [], [], 0],
    ['TCP', [1, 2], [[1, 2]], 0],
    ['TCP', [], [[]], 0],
    ['UDP', [1, 2], [], 0],
    ['', [1, 2], [[1, 2]], 1],
  ])('over %s, frame %j: writes %j, SEQ +%i', async (mode, frame, want, advance) => {
    Object.assign(store, { startRead: true, commMode: mode, SEQ: 65533 })
    sendToDevice(frame)
    await vi.runAllTimersAsync()
    expect(writes).toEqual(want)
    expect(store.SEQ).toBe(advance ? 0 : 65533)
  })
})

describe('connect-time queries and the control frame', () => {
  const sent = []
  const send = (f) => {
    sent.push(f)
    sendToDevice(f)
  }
  beforeEach(() => {
    sent.length = 0
    store.startRead = true
  })

  it('over serial: 5/12, 5/14, 5/16, 5/20 with consecutive SEQ', () => {
    store.commMode = 'Serial'
    queryOnConnect(store, send, createTimers().later)
    expect(sent).toEqual([v1(5, 12, 0), v1(5, 14, 1), v1(5, 16, 2), v1(5, 20, 3)])
  })

  it('over TCP: infrared and visible zoom, 600 ms later SD card and output', () => {
    store.commMode = 'TCP'
    queryOnConnect(store, send, createTimers().later)
    expect(sent).toEqual([plain([114, 26]), plain([114, 27])])
    vi.advanceTimersByTime(599)
    expect(sent).toHaveLength(2)
    vi.advanceTimersByTime(1)
    expect(sent.slice(2)).toEqual([plain([114, 30]), plain([114, 28])])
  })

  it('over TCP 100 control frames carry the same SEQ; over serial consecutive ones', () => {
    Object.assign(store, { commMode: 'TCP', SEQ: 7 })
    for (let i = 0; i < 100; i++) sendControlFrame(store, send)
    const controls = sent.filter((_, i) => i % 2 === 0)
    expect(new Set(controls.map(String)).size).toBe(1)
    expect(controls[0]).toEqual(tunnel(v1(2, 0, 7, controlPayload())))
    sent.length = 0
    store.commMode = 'Serial'
    for (let i = 0; i < 3; i++) sendControlFrame(store, send)
    // each control frame is followed by its zoom query, each advancing SEQ
    expect(sent.filter((_, i) => i % 2 === 0)).toEqual([7, 9, 11].map((s) => v1(2, 0, s, controlPayload())))
  })

  it.each([
    [0, 'TCP', plain([114, 27])],
    [2, 'TCP', plain([114, 27])],
    [1, 'TCP', plain([114, 26])],
    [3, 'TCP', plain([114, 26])],
    [0, 'Serial', v1(5, 14, 1)],
    [3, 'Serial', v1(5, 12, 1)],
  ])('output %i over %s asks for the main picture zoom', (output, mode, query) => {
    Object.assign(store, { commMode: mode })
    store.cameraInfo.videoOutput = output
    sendControlFrame(store, send)
    expect(sent[1]).toEqual(query)
  })

  it('carries the mode and the angles, or the speeds in mode 1, × 100', () => {
    store.commMode = 'Serial'
    Object.assign(store.PTZInfo.angle, { pitch: -90, roll: 0, yaw: 12.5 })
    store.PTZInfo.speed.yaw = -30
    store.PTZInfo.mode = 3
    sendControlFrame(store, send)
    store.PTZInfo.mode = 1
    sendControlFrame(store, send)
    expect(sent[0]).toEqual(v1(2, 0, 0, controlPayload(3, [-9000, 0, 1250])))
    expect(sent[2]).toEqual(v1(2, 0, 2, controlPayload(1, [0, 0, -3000])))
  })
})

describe('receive paths', () => {
  let got
  const make = () => {
    const aa = createAaParser()
    got = { v1: [], tcp: [] }
    return createReceiver(store, { parseAa: aa.pushByte, onV1: (f) => got.v1.push(f), onTcp: (f) => got.tcp.push(f) })
  }
  const reply = v1(5, 5, 3, [1])
  const carrier = plain([0xc0, ...reply])

  it('over TCP: V1 replies out of plain frames, camera replies, whatever the reads', () => {
    store.commMode = 'TCP'
    const camera = buildTcpFrame([1, 113, 1], false)
    const ignored = buildTcpFrame([63, 113, 1], false)
    const other = plain([0x11, 1, 2])
    const bytes = [...carrier, ...ignored, ...other, ...camera, ...carrier]
    for (const size of [1, 5, bytes.length]) {
      const r = make()
      for (let i = 0; i < bytes.length; i += size) r.receive(bytes.slice(i, i + size))
      expect(got).toEqual({ v1: [reply, reply], tcp: [camera] })
    }
  })

  it('over TCP a reply at counter 2449 reaches the V1 table, not its inner 0x91 bytes the camera table', () => {
    store.commMode = 'TCP'
    const range = buildV1Frame({ set: 4, id: 1, data: [1, 0xb8, 0], SEQ: 2449, SENDER: 8, RECEIVER: 16 })
    const bytes = [...carrier, ...plain([0xc0, ...range])]
    for (const size of [1, 16, bytes.length]) {
      const r = make()
      for (let i = 0; i < bytes.length; i += size) r.receive(bytes.slice(i, i + size))
      expect(got).toEqual({ v1: [reply, range], tcp: [] })
    }
  })

  it('over serial every byte goes to the 0xAA parser; with the link closed nothing is read', () => {
    const r = make()
    store.commMode = 'Serial'
    r.receive([0x00, ...reply.slice(0, 6)])
    r.receive(reply.slice(6))
    store.commMode = ''
    r.receive(reply)
    r.receive(carrier)
    expect(got).toEqual({ v1: [reply], tcp: [] })
  })
})
