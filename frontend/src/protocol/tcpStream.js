// Cuts TCP frames out of a byte stream: plain frames [0x90, 0xEB, length, payload, sum] and
// header frames [0x91, length, payload, sum], where length is the whole frame's and sum that of
// every byte before it (both modulo 256). TCP delivers bytes, not writes: a frame may arrive
// over two reads and two frames in one read. The search is the one of the 0xAA and 0xFD
// parsers: a candidate whose sum fails costs its first byte only. An 8-bit sum matches by
// chance one time in 256, and a 0x91 byte inside a reply (a sequence word 0x0991, say) starts a
// candidate that can: so while the front candidate begins where the stream or the last frame
// ended, it is waited for, and only a front that follows dropped bytes gives way to a candidate
// behind it that checks out.
import { createParser } from './parsers.js'

export const TCP_PLAIN = [0x90, 0xeb]
export const TCP_HEADER = 0x91

const isStart = (b) => b === TCP_PLAIN[0] || b === TCP_HEADER

const tcp = {
  claim(buf, at) {
    const head = buf[at] === TCP_HEADER ? 1 : 2
    if (head === 2 && at + 1 < buf.length && buf[at + 1] !== TCP_PLAIN[1]) return 'bad'
    if (buf.length - at <= head) return 'wait'
    const length = buf[at + head]
    return length < head + 2 ? 'bad' : length
  },
  check(frame) {
    const sum = frame.slice(0, -1).reduce((a, b) => a + b, 0) & 0xff
    return sum === frame[frame.length - 1]
  },
}

export function createTcpStreamParser() {
  const parser = createParser(isStart, tcp, { lossless: true })
  // push: every frame the bytes complete, in order.
  return { push: parser.pushBytes, reset: parser.reset }
}
