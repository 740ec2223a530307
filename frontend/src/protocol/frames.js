// Builders of the five outbound gimbal frame kinds. Each returns the finished frame as a plain
// list of numbers, or [] when the record cannot make a valid frame. Header sums are left
// unreduced (the native side writes the low 8 bits of each number); the checksums are taken
// over the bytes as they go on the wire.
import { toByte, u16le } from '../utils/bytes.js'
import { crc16Mcrf4xx, crc16Modbus, crc32Calc } from './checksums.js'

export const AA_SOF = 0xaa
export const V32_SOF = 0xae
export const FD_SOF = 0xfd
export const AA_MAX_LENGTH = 1023 // VER_LEN holds 10 bits of length
export const FD_MAX_PAYLOAD = 255 // one length byte

// A number the native side writes as its low 8 bits: a whole number within the signed 32-bit
// range. Outside it the native side writes 0, so a frame holding one is refused here rather
// than sent with a checksum over another byte.
const isWireNumber = (v) => Number.isInteger(v) && v >= -(2 ** 31) && v < 2 ** 31
const isByteList = (v) => Array.isArray(v) && v.every(isWireNumber)
const sum = (list) => list.reduce((a, b) => a + b, 0)

export function packVerLen(length, version) {
  return u16le((version << 10) | length)
}

export function getFrameVersion(frame) {
  return (((frame[2] & 0xff) << 8) | (frame[1] & 0xff)) >>> 10
}

function finishAa(head, data) {
  const frame = [...head, ...data]
  return [...frame, ...crc16Modbus(frame)]
}

export function buildV0Frame(rec) {
  const { id, data } = rec ?? {}
  if (!isWireNumber(id) || !isByteList(data)) return []
  const length = 7 + data.length
  if (length > AA_MAX_LENGTH) return []
  const verLen = packVerLen(length, 0)
  return finishAa([AA_SOF, ...verLen, AA_SOF + sum(verLen), id], data)
}

export function buildV1Frame(rec) {
  const { set, id, data, SEQ, SENDER, RECEIVER, sts } = rec ?? {}
  if (![set, id, SEQ, SENDER, RECEIVER].every(isWireNumber) || !isByteList(data)) return []
  const length = 13 + data.length
  if (length > AA_MAX_LENGTH) return []
  const verLen = packVerLen(length, 1)
  const status = isWireNumber(sts) && sts !== 0 ? sts : 0
  return finishAa(
    [AA_SOF, ...verLen, AA_SOF + sum(verLen), ...u16le(SEQ), status, SENDER, RECEIVER, set, id],
    data,
  )
}

export function buildV32Frame(rec) {
  const { id, data } = rec ?? {}
  if (!isWireNumber(id) || !isByteList(data) || data.length > 255) return []
  const n = data.length
  const frame = [V32_SOF, 1, n, id, 1 + n + id, ...data]
  if (n === 0) return frame
  const crc = crc32Calc(data)
  return [...frame, crc & 0xff, (crc >>> 8) & 0xff, (crc >>> 16) & 0xff, crc >>> 24]
}

export function buildTcpFrame(payload, plain = true, header = [0x91]) {
  if (!isByteList(payload) || !isByteList(header)) return []
  const head = plain ? [0x90, 0xeb] : header
  const frame = [...head, toByte(head.length + payload.length + 2), ...payload]
  return [...frame, sum(frame.map((b) => b & 0xff)) % 256]
}

export function buildFdFrame(rec) {
  const { id, seq, data } = rec ?? {}
  if (!Array.isArray(id) || id.length < 3 || !isWireNumber(id[1]) || !isWireNumber(id[2])) return []
  if (!isWireNumber(seq) || !isByteList(data) || data.length > FD_MAX_PAYLOAD) return []
  const [, group, command] = id
  const frame = [FD_SOF, data.length, 4, 1, seq, 1, 1, command, group, 0, ...data, 0, 0]
  const crc = crc16Mcrf4xx(frame)
  frame[frame.length - 2] = crc[0]
  frame[frame.length - 1] = crc[1]
  return frame
}
