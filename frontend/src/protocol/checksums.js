// Checksums of the gimbal frames. Every input value is taken as its low 8 bits, as the
// native side writes it, so a header sum above 255 still gets the CRC the link carries.

const byteAt = (list, i) => Number(list[i]) & 0xff

// CRC-16/MODBUS, bit by bit; [low byte, high byte].
export function crc16Modbus(bytes) {
  let crc = 0xffff
  for (let i = 0; i < bytes.length; i++) {
    crc ^= byteAt(bytes, i)
    for (let bit = 0; bit < 8; bit++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1
  }
  return [crc & 0xff, crc >>> 8]
}

// The classic pair of tables: one yields the next high byte of the register, the other the low.
const [MODBUS_HI, MODBUS_LO] = (() => {
  const hi = new Uint8Array(256)
  const lo = new Uint8Array(256)
  for (let i = 0; i < 256; i++) {
    let crc = i
    for (let bit = 0; bit < 8; bit++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1
    hi[i] = crc & 0xff
    lo[i] = crc >>> 8
  }
  return [hi, lo]
})()

// Same value as crc16Modbus over the first `count` bytes, as one 16-bit number.
export function crc16ModbusTable(bytes, count = bytes.length) {
  let hi = 0xff
  let lo = 0xff
  const n = Math.min(count, bytes.length)
  for (let i = 0; i < n; i++) {
    const idx = lo ^ byteAt(bytes, i)
    lo = hi ^ MODBUS_HI[idx]
    hi = MODBUS_LO[idx]
  }
  return (hi << 8) | lo
}

// CRC-16/MCRF4XX over positions 1 to length - 3: the caller passes the whole frame (start
// byte first) with two placeholder bytes at the end. [low byte, high byte].
export function crc16Mcrf4xx(list) {
  let crc = 0xffff
  for (let i = 1; i < list.length - 2; i++) crc = x25Step(crc, byteAt(list, i))
  return [crc & 0xff, crc >>> 8]
}

function x25Step(crc, b) {
  let t = b ^ (crc & 0xff)
  t = (t ^ (t << 4)) & 0xff
  return ((crc >>> 8) ^ (t << 8) ^ (t << 3) ^ (t >>> 4)) & 0xffff
}

const CRC32_TABLE = (() => {
  const table = new Uint32Array(256)
  for (let i = 0; i < 256; i++) {
    let crc = i << 24
    for (let bit = 0; bit < 8; bit++) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1
    table[i] = crc >>> 0
  }
  return table
})()

const crc32Advance = (crc) => ((crc << 8) ^ CRC32_TABLE[crc >>> 24]) >>> 0

// CRC-32/MPEG-2 over plain bytes.
export function crc32Mpeg2(bytes) {
  let crc = 0xffffffff
  for (let i = 0; i < bytes.length; i++) crc = crc32Advance((crc ^ (byteAt(bytes, i) << 24)) >>> 0)
  return crc
}

// CRC-32/MPEG-2 over one 32-bit word per byte (the byte in the low 8 bits), as the V32
// firmware computes it; unsigned.
export function crc32Calc(bytes) {
  let crc = 0xffffffff
  for (let i = 0; i < bytes.length; i++) {
    crc = (crc ^ byteAt(bytes, i)) >>> 0
    for (let k = 0; k < 4; k++) crc = crc32Advance(crc)
  }
  return crc
}
