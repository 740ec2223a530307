import { describe, expect, it } from 'vitest'
import { buildTcpFrame } from '@/protocol/frames.js'
import { createTcpStreamParser } from '@/protocol/tcpStream.js'

const plain = buildTcpFrame([114, 26]) // 90 EB 06 72 1A 0D
const header = buildTcpFrame([1, 27, 0x23, 0], false) // 91 07 01 1B 23 00 sum
const longer = buildTcpFrame([0xc0, ...Array.from({ length: 40 }, (_, i) => i)])
const badSum = [...plain.slice(0, -1), (plain.at(-1) + 1) & 0xff]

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
    ['a lone 0x91 in front waits for no one', [[0x91], header], [header]],
    ['a lone 0x90 0xEB claiming a long frame', [[0x90, 0xeb, 0xf0], header], [header]],
    ['a length too short for its header', [[0x91, 0x02], header], [header]],
  ])('%s', (_, parts, want) => {
    const bytes = parts.flat()
    for (const size of [1, 2, 3, 7, bytes.length]) expect(feed(bytes, size)).toEqual(want)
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
