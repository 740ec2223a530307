import { beforeEach, describe, expect, it } from 'vitest'
import {
  buildFdFrame,
  buildV0Frame,
  buildV1Frame,
  createAaParser,
  createFdParser,
  crc16Mcrf4xx,
  parseFdByte,
  parseFdBytes,
  resetFdParser,
} from '../../src/protocol/index.js'

const hex = (text) => text.split(/\s+/).filter(Boolean).map((h) => parseInt(h, 16))
const V1 = hex('AA 0D 04 BB 00 00 00 10 08 00 01 88 01')
const FD = hex('FD 02 04 01 00 01 01 18 00 00 01 00 2E CA')
const wire = (frame) => frame.map((b) => b & 0xff)

// Feeds bytes one at a time and records which calls returned a frame.
function feedEach(parser, bytes) {
  const got = []
  bytes.forEach((b, i) => {
    const f = parser.pushByte(b)
    if (f) got.push({ at: i, frame: f })
  })
  return got
}

// Small deterministic generator so a failing case can be replayed.
function rng(seed) {
  let s = seed >>> 0
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0
    return s / 2 ** 32
  }
}

describe('0xAA parser', () => {
  let p
  beforeEach(() => (p = createAaParser()))

  it('returns the frame on its last byte only', () => {
    expect(feedEach(p, V1)).toEqual([{ at: 12, frame: V1 }])
  })

  it.each([
    ['leading noise and two frames back to back', [1, 2, 0x0d, ...V1, ...V1], [V1, V1]],
    ['wrong header check, then a frame', [...hex('AA 0D 04 AA'), 0x10, 0x20, ...V1], [V1]],
    ['damaged last byte, then a frame', [...V1.slice(0, -1), 0x02, ...V1], [V1]],
    ['stray start byte right before a frame', [0xaa, ...V1], [V1]],
    ['declared length below 6', [...hex('AA 03 00 AD'), ...V1], [V1]],
  ])('%s', (_, bytes, want) => {
    expect(p.pushBytes(bytes)).toEqual(want)
  })

  it('accepts an 86-byte V1 frame whose header sum is 260', () => {
    const f = wire(buildV1Frame({ set: 2, id: 0, data: Array(73).fill(7), SEQ: 9, SENDER: 16, RECEIVER: 8 }))
    expect(f[3]).toBe(0x04)
    expect(p.pushBytes(f)).toEqual([f])
  })

  it('a frame behind a false header comes out on its own last byte', () => {
    // AA 40 00 EA passes the header check and claims 64 bytes; the real frame sits inside.
    expect(feedEach(p, [...hex('AA 40 00 EA'), ...V1])).toEqual([{ at: 16, frame: V1 }])
    expect(p.pushBytes(Array(64).fill(0))).toEqual([])
  })
})

describe('0xFD parser', () => {
  let p
  beforeEach(() => (p = createFdParser()))

  it('returns the frame on its last byte only', () => {
    expect(feedEach(p, FD)).toEqual([{ at: 13, frame: FD }])
  })

  it('takes the length from the length byte, not from an early CRC match', () => {
    // The payload's bytes 1 and 2 are the CRC of everything before them: a scan for the CRC
    // alone would end the frame there.
    const head = [0xfd, 8, 4, 1, 0, 1, 1, 3, 0, 0, 9]
    const early = crc16Mcrf4xx([...head, 0, 0])
    const f = buildFdFrame({ id: [0, 0, 3], seq: 0, data: [9, ...early, 1, 2, 3, 4, 5] })
    expect(f.slice(0, 13)).toEqual([...head, ...early])
    expect(p.pushBytes(f)).toEqual([f])
  })

  it.each([
    ['changed payload byte, then a frame', [...FD.slice(0, 10), 2, ...FD.slice(11), ...FD], [FD]],
    ['stray start byte right before a frame', [0xfd, ...FD, ...Array(FD.length * 20).fill(0)], [FD]],
    ['noise and two frames', [0x11, 0x00, ...FD, 0x33, ...FD], [FD, FD]],
  ])('%s', (_, bytes, want) => {
    expect(p.pushBytes(bytes)).toEqual(want)
  })

  it('a stray start byte does not hold back the reply behind it', () => {
    // FD FF claims 267 bytes; the frame behind it comes out on its own last byte.
    expect(feedEach(p, [0xfd, 0xff, ...FD])).toEqual([{ at: 15, frame: FD }])
    expect(feedEach(p, [...FD, 0x01])).toEqual([{ at: 13, frame: FD }])
    // The false start is gone with the frame: nothing is left to complete later.
    expect(p.pushBytes(Array(300).fill(0))).toEqual([])
  })

  it('the page-wide parser is emptied by a reset', () => {
    resetFdParser()
    parseFdBytes(FD.slice(0, 7))
    resetFdParser()
    expect(parseFdBytes(FD.slice(7))).toEqual([])
    expect(FD.map(parseFdByte).filter(Boolean)).toEqual([FD])
  })
})

describe('round trips through random cuts', () => {
  const kinds = [
    ['V0', createAaParser, (r) => buildV0Frame({ id: Math.floor(r() * 256), data: bytesOf(r, 40) })],
    [
      'V1',
      createAaParser,
      (r) =>
        buildV1Frame({ set: 2, id: Math.floor(r() * 256), data: bytesOf(r, 90), SEQ: Math.floor(r() * 65534), SENDER: 16, RECEIVER: 8 }),
    ],
    ['FD', createFdParser, (r) => buildFdFrame({ id: [0, Math.floor(r() * 6), Math.floor(r() * 40)], seq: Math.floor(r() * 255), data: bytesOf(r, 255) })],
  ]
  const starts = { V0: 0xaa, V1: 0xaa, FD: 0xfd }

  function bytesOf(r, max) {
    return Array.from({ length: Math.floor(r() * (max + 1)) }, () => Math.floor(r() * 256))
  }

  it.each(kinds)('%s frames survive splitting, merging, noise and stray start bytes, unflushed', (kind, make, build) => {
    for (let seed = 1; seed <= 20; seed++) {
      const r = rng(seed)
      const frames = Array.from({ length: 12 }, () => wire(build(r)))
      const stream = []
      for (const f of frames) {
        // noise between frames never contains a whole frame, but may hold start bytes
        const noise = bytesOf(r, 6).map((b) => (r() < 0.3 ? starts[kind] : b === starts[kind] ? 0 : b))
        stream.push(...noise, ...f)
      }
      // no idle bytes after the last frame: a stray start byte must not hold it back

      const p = make()
      const got = []
      for (let i = 0; i < stream.length; ) {
        const n = 1 + Math.floor(r() * 64)
        got.push(...p.pushBytes(stream.slice(i, i + n)))
        i += n
      }
      expect(got, `seed ${seed}`).toEqual(frames)
    }
  })
})
