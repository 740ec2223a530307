// Byte-at-a-time parsers for the 0xAA (V0/V1) and 0xFD frame families. Replies arrive cut at
// arbitrary places; each parser keeps what it has buffered and hands back whole frames whose
// checksums match. A candidate that fails is dropped by its start byte only, and the search
// resumes at the next start byte already buffered, so a stray byte costs no good frame; nor
// does it hold one back: a later candidate that completes and checks out while the first one
// still waits for its claimed length is delivered at once.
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
export function createParser(sof, family) {
  const isStart = typeof sof === 'function' ? sof : (b) => b === sof
  let buf = []
  let ready = [] // frames completed but not yet handed out by pushByte

  function nextStart(from) {
    for (let i = from; i < buf.length; i++) if (isStart(buf[i])) return i
    return -1
  }

  // The first later candidate that the byte just added completes and whose checksum matches,
  // or -1. Candidates that ended earlier were checked when their last byte came.
  function completedBehind() {
    for (let at = nextStart(1); at > 0; at = nextStart(at + 1)) {
      const length = family.claim(buf, at)
      if (typeof length === 'number' && at + length === buf.length && family.check(buf.slice(at))) {
        return at
      }
    }
    return -1
  }

  // Feeds one byte; returns every frame it completes (almost always none or one).
  function push(value) {
    const out = []
    const b = Number(value) & 0xff
    if (buf.length === 0 && !isStart(b)) return out
    buf.push(b)
    for (;;) {
      const start = nextStart(0)
      if (start < 0) {
        buf = []
        break
      }
      if (start > 0) buf = buf.slice(start)
      const length = family.claim(buf, 0)
      if (length === 'bad') {
        buf = buf.slice(1)
      } else if (length !== 'wait' && buf.length >= length) {
        const frame = buf.slice(0, length)
        if (family.check(frame)) {
          out.push(frame)
          buf = buf.slice(length)
        } else {
          buf = buf.slice(1)
        }
      } else {
        // The front candidate waits; a frame behind a false start need not.
        const behind = completedBehind()
        if (behind < 0) break
        buf = buf.slice(behind)
      }
    }
    return out
  }

  return {
    push,
    // One frame or undefined per byte; should a byte ever complete more than one frame, the
    // rest come out of the next calls.
    pushByte(value) {
      ready.push(...push(value))
      return ready.shift()
    },
    // Every frame a chunk of bytes completes, in order.
    pushBytes(values) {
      const out = ready
      ready = []
      for (const v of values) out.push(...push(v))
      return out
    },
    reset() {
      buf = []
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
