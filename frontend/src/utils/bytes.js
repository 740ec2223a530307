// Byte helpers for packing frames and unpacking replies. A byte list is a
// plain array of numbers 0..255 unless a function says otherwise.

export function highNibble(v) {
  return (v & 15) << 4
}

// `>>> 0` is the standard ToUint32: drops the fraction toward zero, wraps
// modulo 2^32 and maps NaN and infinities to 0.
export function u16le(v) {
  const n = (v >>> 0) & 0xffff
  return [n & 0xff, n >>> 8]
}

export function u32le(v) {
  const n = v >>> 0
  return [n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, n >>> 24]
}

export function s16FromLe(b) {
  const n = b[1] * 256 + b[0]
  return n >= 32768 ? n - 65536 : n
}

export function s16le(v) {
  const n = v < 0 ? v + 65536 : v
  return [n & 0xff, (n >> 8) & 0xff]
}

export function lowByte(v) {
  return v & 255
}

export function splitHexPairs(text) {
  const pieces = []
  for (let i = 0; i < text.length; i += 2) pieces.push(text.slice(i, i + 2))
  return pieces
}

function paddedHex(v, digits) {
  return v.toString(16).toUpperCase().padStart(digits, '0').slice(-digits)
}

// With one pair the result is a number (v modulo 256); with more it stays text.
export function toByte(v, t = 1) {
  const hex = paddedHex(v, 2 * t)
  return t === 1 ? parseInt(hex, 16) : hex
}

export function uintToLeBytes(v, t = 1) {
  const value = t === 1 ? v & 255 : v
  return splitHexPairs(paddedHex(value, 2 * t))
    .map((pair) => parseInt(pair, 16))
    .reverse()
}

export function leBytesToInt(b) {
  const view = new DataView(Uint8Array.from(b).buffer)
  switch (b.length) {
    case 2:
      return view.getInt16(0, true)
    case 4:
      return view.getInt32(0, true)
    case 6:
      return view.getUint32(0, true) + view.getInt16(4, true) * 2 ** 32
    default:
      throw new Error('不支持的字节长度: ' + b.length)
  }
}

export function bitField(byte, lo, hi = lo) {
  if (lo < 0 || hi > 7 || lo > hi) throw new Error('Invalid bit range')
  return (byte >> lo) & ((1 << (hi - lo + 1)) - 1)
}

export function channelWithDirection(channel, direction) {
  const v = ((direction & 1) << 15) | (channel & 0x7fff)
  return Uint8Array.of(v & 0xff, v >> 8, 0, 0)
}
