// Byte-at-a-time parsers for the 0xAA (V0/V1) and 0xFD frame families. Replies arrive cut at
// arbitrary places; each parser keeps what it has buffered and hands back whole frames whose
// checksums match. A candidate that fails is dropped by its start byte only, and the search
// resumes at the next start byte already buffered, so a stray byte costs no good frame.
import { crc16Mcrf4xx, crc16ModbusTable } from './checksums.js'
import { AA_MAX_LENGTH, AA_SOF, FD_MAX_PAYLOAD, FD_SOF } from './frames.js'

const AA_MIN_LENGTH = 6 // four header bytes and the CRC
const FD_OVERHEAD = 12

// Decides on the candidate at the front of buf: 'wait' for more bytes, 'bad' to drop its
// start byte, or the length of the good frame it holds.
function aaCandidate(buf) {
  if (buf.length < 4) return 'wait'
  if (buf[3] !== ((AA_SOF + buf[1] + buf[2]) & 0xff)) return 'bad'
  const length = ((buf[2] << 8) | buf[1]) & AA_MAX_LENGTH
  if (length < AA_MIN_LENGTH) return 'bad'
  if (buf.length < length) return 'wait'
  const crc = crc16ModbusTable(buf, length - 2)
  return crc === (buf[length - 2] | (buf[length - 1] << 8)) ? length : 'bad'
}

function fdCandidate(buf) {
  if (buf.length < 2) return 'wait'
  const length = FD_OVERHEAD + buf[1]
  if (buf.length < length) return 'wait'
  const [lo, hi] = crc16Mcrf4xx(buf.slice(0, length))
  return buf[length - 2] === lo && buf[length - 1] === hi ? length : 'bad'
}

function createParser(sof, candidate) {
  let buf = []
  let ready = [] // frames completed but not yet handed out by pushByte

  // Feeds one byte; returns every frame it completes (almost always none or one).
  function push(value) {
    const out = []
    const b = Number(value) & 0xff
    if (buf.length === 0 && b !== sof) return out
    buf.push(b)
    for (;;) {
      const start = buf.indexOf(sof)
      if (start < 0) {
        buf = []
        break
      }
      if (start > 0) buf = buf.slice(start)
      const verdict = candidate(buf)
      if (verdict === 'wait') break
      if (verdict === 'bad') {
        buf = buf.slice(1)
      } else {
        out.push(buf.slice(0, verdict))
        buf = buf.slice(verdict)
      }
    }
    return out
  }

  return {
    push,
    // One frame or undefined per byte; when a byte completes more than one frame (only after a
    // failed candidate that hid whole frames), the rest come out of the next calls.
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

export const createAaParser = () => createParser(AA_SOF, aaCandidate)
export const createFdParser = () => createParser(FD_SOF, fdCandidate)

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
