import { describe, expect, it } from 'vitest'
import {
  buildFdFrame,
  buildTcpFrame,
  buildV0Frame,
  buildV1Frame,
  buildV32Frame,
  crc16Mcrf4xx,
  crc16Modbus,
  crc16ModbusTable,
  crc32Calc,
  crc32Mpeg2,
  getFrameVersion,
  packVerLen,
} from '../../src/protocol/index.js'

const hex = (text) => text.split(/\s+/).filter(Boolean).map((h) => parseInt(h, 16))
const wire = (frame) => frame.map((b) => b & 0xff)
const CHECK = [...'123456789'].map((c) => c.charCodeAt(0))
const V1_QUERY = { set: 0, id: 1, data: [], SEQ: 0, SENDER: 16, RECEIVER: 8 }

describe('checksums', () => {
  it('give the catalogue check values over 123456789', () => {
    expect(crc16Modbus(CHECK)).toEqual([0x37, 0x4b])
    expect(crc16ModbusTable(CHECK)).toBe(0x4b37)
    expect(crc16Mcrf4xx([0xfd, ...CHECK, 0, 0])).toEqual([0x91, 0x6f])
    expect(crc32Mpeg2(CHECK)).toBe(0x0376e6e7)
    // one 32-bit word per byte, as the V32 frames use it
    expect(crc32Calc(CHECK)).toBe(0x1556f485)
    expect(crc32Calc([1, 2, 3, 0xab])).toBe(0x5c3a084e)
  })

  it('table and bitwise MODBUS agree, also over a prefix', () => {
    const bytes = Array.from({ length: 300 }, (_, i) => (i * 37 + 11) & 0xff)
    for (const n of [0, 1, 7, 299, 300]) {
      const [lo, hi] = crc16Modbus(bytes.slice(0, n))
      expect(crc16ModbusTable(bytes, n)).toBe(lo | (hi << 8))
    }
  })

  it('treat values above 255 as the byte on the wire', () => {
    expect(crc16Modbus([0xaa, 0x56, 0x04, 260])).toEqual(crc16Modbus([0xaa, 0x56, 0x04, 0x04]))
    expect(crc16ModbusTable([260])).toBe(crc16ModbusTable([4]))
    expect(crc16Mcrf4xx([0xfd, 0x1fd, 0, 0])).toEqual(crc16Mcrf4xx([0xfd, 0xfd, 0, 0]))
  })
})

describe('frame builders', () => {
  const v1 = buildV1Frame(V1_QUERY)
  const cases = [
    ['V0 query', buildV0Frame({ id: 192, data: [] }), 'AA 07 00 B1 C0 49 6C'],
    ['V1 query', v1, 'AA 0D 04 BB 00 00 00 10 08 00 01 88 01'],
    ['V32 without data', buildV32Frame({ id: 19, data: [] }), 'AE 01 00 13 14'],
    [
      'V32 fifteen bytes',
      buildV32Frame({ id: 21, data: [...Array(11).fill(0), 5, 6, 0, 0] }),
      'AE 01 0F 15 25 00 00 00 00 00 00 00 00 00 00 00 05 06 00 00 2D 59 99 8D',
    ],
    ['V32 CRC high byte 0', buildV32Frame({ id: 19, data: [0, 0x80] }), 'AE 01 02 13 16 00 80 B7 5B 08 00'],
    ['TCP plain', buildTcpFrame([114, 26]), '90 EB 06 72 1A 0D'],
    [
      'TCP header form',
      buildTcpFrame([0xc1, ...v1], false),
      '91 11 C1 AA 0D 04 BB 00 00 00 10 08 00 01 88 01 7B',
    ],
    ['FD', buildFdFrame({ id: [0, 0, 24], seq: 0, data: [1, 0] }), 'FD 02 04 01 00 01 01 18 00 00 01 00 2E CA'],
  ]
  it.each(cases)('%s is exact', (_, frame, want) => {
    expect(frame).toEqual(hex(want))
  })

  it('V1 carries SEQ little-endian and a given status', () => {
    const f = buildV1Frame({ ...V1_QUERY, SEQ: 0x1234, sts: 3 })
    expect(f.slice(4, 7)).toEqual([0x34, 0x12, 3])
    expect(buildV1Frame({ ...V1_QUERY, sts: 0 })).toEqual(v1)
  })

  it('a long V1 frame keeps the header sum unreduced and a CRC over the wire bytes', () => {
    const f = buildV1Frame({ ...V1_QUERY, data: Array(73).fill(0x5a) })
    expect(f).toHaveLength(86)
    expect(f.slice(1, 4)).toEqual([0x56, 0x04, 260])
    expect(f.slice(-2)).toEqual(crc16Modbus(wire(f.slice(0, -2))))
    expect(getFrameVersion(f)).toBe(1)
  })

  it('packVerLen and getFrameVersion', () => {
    expect(packVerLen(13, 1)).toEqual([0x0d, 0x04])
    expect(packVerLen(1023, 0)).toEqual([0xff, 0x03])
    expect(getFrameVersion(hex('AA 07 00'))).toBe(0)
  })

  it('refuse values that are not whole numbers in the 32-bit range the native side writes', () => {
    // The native side writes 00 for 2**32 + 5; a checksum over 05 would not match it.
    expect(buildFdFrame({ id: [0, 3, 36], seq: 7, data: [1, 2, 2 ** 32 + 5] })).toEqual([])
    const bad = [2 ** 31, -(2 ** 31) - 1, 1.5, NaN, Infinity, '7']
    for (const v of bad) {
      expect(buildV0Frame({ id: 1, data: [v] }), String(v)).toEqual([])
      expect(buildV1Frame({ ...V1_QUERY, data: [v] }), String(v)).toEqual([])
      expect(buildV32Frame({ id: 1, data: [v] }), String(v)).toEqual([])
      expect(buildTcpFrame([v]), String(v)).toEqual([])
      expect(buildFdFrame({ id: [0, 3, 36], seq: 7, data: [v] }), String(v)).toEqual([])
      expect(buildFdFrame({ id: [0, 3, 36], seq: v, data: [] }), String(v)).toEqual([])
    }
    // Within the range the low 8 bits still go on the wire, and into the checksum.
    const f = buildFdFrame({ id: [0, 3, 36], seq: 7, data: [1, 2, 2 ** 31 - 1, -1] })
    expect(f.slice(10, 14)).toEqual([1, 2, 2 ** 31 - 1, -1])
    expect(f.slice(-2)).toEqual(buildFdFrame({ id: [0, 3, 36], seq: 7, data: [1, 2, 0xff, 0xff] }).slice(-2))
  })

  it('refuse records that cannot make a valid frame', () => {
    const cases = [
      buildV0Frame({ id: 1 }),
      buildV0Frame({ id: 1, data: Array(1017).fill(0) }),
      buildV1Frame({ set: 1, id: 1, data: [] }),
      buildV1Frame({ ...V1_QUERY, data: Array(1011).fill(0) }),
      buildV32Frame({ data: [] }),
      buildFdFrame({ id: [0, 1], seq: 0, data: [] }),
      buildFdFrame({ id: [0, 1, 2], data: [] }),
      buildFdFrame({ id: [0, 1, 2], seq: 0, data: Array(256).fill(0) }),
      buildTcpFrame('72'),
    ]
    for (const frame of cases) expect(frame).toEqual([])
    expect(buildV0Frame({ id: 1, data: Array(1016).fill(0) })).toHaveLength(1023)
    expect(buildFdFrame({ id: [0, 1, 2], seq: 0, data: Array(255).fill(0) })).toHaveLength(267)
  })
})
