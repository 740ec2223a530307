// Cuts TCP frames out of a byte stream: plain frames [0x90, 0xEB, length, payload, sum] and
// header frames [0x91, length, payload, sum], where length is the whole frame's and sum that of
// every byte before it (both modulo 256). TCP delivers bytes, not writes: a frame may arrive
// over two reads and two frames in one read. A candidate whose sum fails costs its first byte
// only, and a later candidate that completes with a good sum while an earlier one still waits
// for its claimed length is delivered at once, so a stray start byte holds back no frame.
export const TCP_PLAIN = [0x90, 0xeb]
export const TCP_HEADER = 0x91

const sum = (list) => list.reduce((a, b) => a + b, 0) & 0xff
const isStart = (b) => b === TCP_PLAIN[0] || b === TCP_HEADER

// 'wait' for more bytes, 'bad' to drop the start byte, or the frame length claimed at `at`.
function claim(buf, at) {
  const head = buf[at] === TCP_HEADER ? 1 : 2
  if (head === 2 && at + 1 < buf.length && buf[at + 1] !== TCP_PLAIN[1]) return 'bad'
  if (buf.length - at <= head) return 'wait'
  const length = buf[at + head]
  return length < head + 2 ? 'bad' : length
}

const good = (frame) => sum(frame.slice(0, -1)) === frame[frame.length - 1]

export function createTcpStreamParser() {
  let buf = []

  // The first later candidate that ends exactly at the end of the buffer with a good sum.
  function completedBehind() {
    for (let at = 1; at < buf.length; at++) {
      if (!isStart(buf[at])) continue
      const length = claim(buf, at)
      if (typeof length === 'number' && at + length === buf.length && good(buf.slice(at))) return at
    }
    return -1
  }

  function pushOne(b, out) {
    if (buf.length === 0 && !isStart(b)) return
    buf.push(b)
    for (;;) {
      const start = buf.findIndex(isStart)
      if (start < 0) {
        buf = []
        return
      }
      if (start > 0) buf = buf.slice(start)
      const length = claim(buf, 0)
      if (length === 'bad') {
        buf = buf.slice(1)
      } else if (length !== 'wait' && buf.length >= length) {
        const frame = buf.slice(0, length)
        if (good(frame)) {
          out.push(frame)
          buf = buf.slice(length)
        } else {
          buf = buf.slice(1)
        }
      } else {
        const behind = completedBehind()
        if (behind < 0) return
        buf = buf.slice(behind)
      }
    }
  }

  return {
    // Every frame the bytes complete, in order.
    push(bytes) {
      const out = []
      for (const v of bytes) pushOne(Number(v) & 0xff, out)
      return out
    },
    reset() {
      buf = []
    },
  }
}
