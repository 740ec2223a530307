// Byte-at-a-time parsers for the 0xAA (V0/V1) and 0xFD frame families, and the search the TCP
// re-framer shares. Replies arrive cut at arbitrary places; each parser keeps what it has
// buffered and hands back whole frames whose checksums match. A candidate that fails is dropped
// by its start byte only, and the search resumes at the next start byte already buffered, so a
// stray byte costs no good frame; nor does it hold one back: a later candidate that checks out
// while the first one still waits for its claimed length comes out at the end of the read that
// completed it. Until then the first candidate may still complete, and a whole frame at the
// front always wins over a candidate that begins inside it (a start byte and a matching sum in
// the middle of a real reply are a coincidence, not a frame).
import { crc16Mcrf4xx, crc16ModbusTable } from './checksums.js'
import { AA_MAX_LENGTH, AA_SOF, FD_MAX_PAYLOAD, FD_SOF } from './frames.js'

const AA_MIN_LENGTH = 6 // four header bytes and the CRC
const FD_OVERHEAD = 12

// Each family has two steps: `claim` reads the header of the candidate at `at` ('wait' for
// more bytes, 'bad' to drop its start byte, or the frame length it claims), and `check` tests
// the checksum of a candidate whose claimed length is all in the buffer.
const aa = {
  claim(buf, at) {
    if (buf.length - at < 4) return 'wait'
    if (buf[at + 3] !== ((AA_SOF + buf[at + 1] + buf[at + 2]) & 0xff)) return 'bad'
    const length = ((buf[at + 2] << 8) | buf[at + 1]) & AA_MAX_LENGTH
    return length < AA_MIN_LENGTH ? 'bad' : length
  },
  check(frame) {
    const n = frame.length
    return crc16ModbusTable(frame, n - 2) === (frame[n - 2] | (frame[n - 1] << 8))
  },
}

const fd = {
  claim(buf, at) {
    return buf.length - at < 2 ? 'wait' : FD_OVERHEAD + buf[at + 1]
  },
  check(frame) {
    const [lo, hi] = crc16Mcrf4xx(frame)
    return frame[frame.length - 2] === lo && frame[frame.length - 1] === hi
  },
}

// `sof`: the start byte, or a test for a family with several start bytes.
// `lossless`: the bytes come from a stream that neither loses nor inserts bytes (TCP), so the
// byte after a delivered frame starts the next one and the stream's first byte the first one;
// while the front candidate begins at such a boundary, candidates inside it are held until it
// completes (it is at most one frame long) instead of being delivered at the end of a read.
export function createParser(sof, family, { lossless = false } = {}) {
  const isStart = typeof sof === 'function' ? sof : (b) => b === sof
  let buf = []
  let base = 0 // stream position of buf[0]
  let behind = [] // stream positions of complete, matching candidates behind a waiting front
  let aligned = lossless // buf[0] sits on a frame boundary of a lossless stream
  let ready = [] // frames completed but not yet handed out by pushByte

  function nextStart(from) {
    for (let i = from; i < buf.length; i++) if (isStart(buf[i])) return i
    return -1
  }

  function drop(n) {
    if (n <= 0) return
    buf = buf.slice(n)
    base += n
    behind = behind.filter((at) => at >= base)
  }

  // Notes a later candidate that the byte just added completes and whose checksum matches.
  // Candidates that ended earlier were checked when their last byte came.
  function noteBehind() {
    for (let at = nextStart(1); at > 0; at = nextStart(at + 1)) {
      const length = family.claim(buf, at)
      if (typeof length === 'number' && at + length === buf.length && family.check(buf.slice(at))) {
        behind.push(base + at)
        return
      }
    }
  }

  // Cuts whatever frames the buffer now holds at its front into `out`.
  function cut(out) {
    for (;;) {
      const start = nextStart(0)
      if (start < 0) {
        if (buf.length > 0) aligned = false
        drop(buf.length)
        return
      }
      if (start > 0) {
        drop(start)
        aligned = false
      }
      const length = family.claim(buf, 0)
      if (length === 'wait' || (length !== 'bad' && buf.length < length)) return
      const frame = length === 'bad' ? null : buf.slice(0, length)
      if (frame && family.check(frame)) {
        out.push(frame)
        drop(length)
        aligned = lossless
      } else {
        drop(1)
        aligned = false
      }
    }
  }

  // Feeds one byte; returns every frame it completes (almost always none or one).
  function push(value, out) {
    const b = Number(value) & 0xff
    if (buf.length === 0 && !isStart(b)) {
      aligned = false
      return
    }
    buf.push(b)
    const before = out.length
    cut(out)
    if (out.length === before && buf.length > 0) noteBehind()
  }

  // The end of a read: a front candidate that still waits, and is not known to begin a frame,
  // gives way to the first matching candidate behind it.
  function settle(out) {
    while (!aligned && behind.length > 0 && buf.length > 0) {
      drop(behind[0] - base)
      cut(out)
    }
  }

  function pushBytes(values) {
    const out = ready
    ready = []
    for (const v of values) push(v, out)
    settle(out)
    return out
  }

  return {
    // One frame or undefined per byte, the byte being a read of its own; should a byte ever
    // complete more than one frame, the rest come out of the next calls.
    pushByte(value) {
      ready = pushBytes([value])
      return ready.shift()
    },
    // Every frame a read (a chunk of bytes) completes, in order.
    pushBytes,
    reset() {
      buf = []
      base = 0
      behind = []
      aligned = lossless
      ready = []
    },
  }
}

export const createAaParser = () => createParser(AA_SOF, aa)
export const createFdParser = () => createParser(FD_SOF, fd)

// One parser of each family for the whole page.
const aaParser = createAaParser()
const fdParser = createFdParser()

export const parseAaByte = (b) => aaParser.pushByte(b)
export const parseAaBytes = (bytes) => aaParser.pushBytes(bytes)
export const resetAaParser = () => aaParser.reset()
export const parseFdByte = (b) => fdParser.pushByte(b)
export const parseFdBytes = (bytes) => fdParser.pushBytes(bytes)
export const resetFdParser = () => fdParser.reset()

export const FD_MAX_FRAME = FD_OVERHEAD + FD_MAX_PAYLOAD
