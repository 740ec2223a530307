// The TCP re-framer: frames cut out of reads of any size, noise skipped, and a real reply never
// lost to a false candidate that begins inside it.
import { describe, expect, it } from 'vitest'
import { buildTcpFrame, buildV1Frame } from '@/protocol/frames.js'
import { createTcpStreamParser } from '@/protocol/tcpStream.js'

const plain = buildTcpFrame([114, 26]) // 90 EB 06 72 1A 0D
const header = buildTcpFrame([1, 27, 0x23, 0], false) // 91 07 01 1B 23 00 sum
const longer = buildTcpFrame([0xc0, ...Array.from({ length: 40 }, (_, i) => i)])
const badSum = [...plain.slice(0, -1), (plain.at(-1) + 1) & 0xff]
const hex = (text) => text.match(/../g).map((h) => parseInt(h, 16))
// A single-range reply (18.4 m) sent while the sequence counter is 2449 (0x0991): its bytes
// 7 to 15, 91 09 00 08 10 04 01 01 B8, are a header frame whose sum matches.
const range = hex('90eb15c0aa1004be9109000810040101b800c99a9f')
// A V1 reply of the gimbal inside a plain frame, as the camera relays it.
const carried = (set, id, seq, data) =>
  buildTcpFrame([0xc0, ...buildV1Frame({ set, id, data, SEQ: seq, SENDER: 8, RECEIVER: 16 })]).map((b) => b & 0xff)

// Every way of cutting `bytes` into reads of `size` gives the same frames.
function feed(bytes, size) {
  const p = createTcpStreamParser()
  const out = []
  for (let i = 0; i < bytes.length; i += size) out.push(...p.push(bytes.slice(i, i + size)))
  return out
}

describe('TCP stream parser', () => {
  it('knows the plain frame of the frame table', () => {
    expect(plain).toEqual([0x90, 0xeb, 0x06, 0x72, 0x1a, 0x0d])
  })

  it.each([
    ['one read each', [plain], [plain]],
    ['merged into one read', [plain, header, longer], [plain, header, longer]],
    ['noise between and before', [[0x00, 0x13], plain, [0x55], header], [plain, header]],
    ['a bad sum costs one byte, not the next frame', [badSum, header], [header]],
    ['0x90 not followed by 0xEB', [[0x90, 0x00], plain], [plain]],
    ['a lone 0x91 after noise waits for no one', [[0x00, 0x91], header], [header]],
    ['a lone 0x90 0xEB after noise claiming a long frame', [[0x13, 0x90, 0xeb, 0xf0], header], [header]],
    ['a reply holding a valid 0x91 frame, first in the stream', [range], [range]],
    ['the same reply after another frame', [plain, range, header], [plain, range, header]],
    ['the same reply after noise and a frame', [[0x55, 0x91], header, range], [header, range]],
    // A stray 0x91 where a frame should start claims 145 bytes; what follows is only delayed.
    ['a stray start after a frame delays the next ones until its claim is in', [plain, [0x91], header, ...Array(25).fill(plain)], [plain, header, ...Array(25).fill(plain)]],
    ['a length too short for its header', [[0x91, 0x02], header], [header]],
  ])('%s', (_, parts, want) => {
    const bytes = parts.flat()
    for (const size of [1, 2, 3, 7, bytes.length]) expect(feed(bytes, size)).toEqual(want)
  })

  it('loses no single-range or continuous-range reply at counter 2449, read one by one or cut anywhere', () => {
    const replies = []
    for (const id of [1, 3]) for (let d = 0; d < 65536; d += 1) replies.push(carried(4, id, 2449, [1, d & 0xff, d >> 8]))
    const p = createTcpStreamParser()
    const got = []
    for (const r of replies) got.push(...p.push(r))
    expect(got.length).toBe(replies.length)
    expect(got).toEqual(replies)
    // The same stream in reads that ignore frame boundaries.
    const bytes = replies.slice(0, 4096).flat()
    const q = createTcpStreamParser()
    const cut = []
    for (let i = 0, n = 1; i < bytes.length; i += n, n = (n * 7 + 3) % 61 + 1) cut.push(...q.push(bytes.slice(i, i + n)))
    expect(cut).toEqual(replies.slice(0, 4096))
  })

  it('keeps a half frame until the rest comes, and forgets it on reset', () => {
    const p = createTcpStreamParser()
    expect(p.push(longer.slice(0, 20))).toEqual([])
    expect(p.push(longer.slice(20))).toEqual([longer])
    expect(p.push(longer.slice(0, 20))).toEqual([])
    p.reset()
    expect(p.push(header)).toEqual([header])
  })
})
