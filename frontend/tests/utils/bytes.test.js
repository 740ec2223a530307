import { describe, expect, it } from 'vitest'
import {
  bitField,
  channelWithDirection,
  highNibble,
  leBytesToInt,
  lowByte,
  s16FromLe,
  s16le,
  splitHexPairs,
  toByte,
  u16le,
  u32le,
  uintToLeBytes,
} from '@/utils/bytes.js'

describe('byte functions', () => {
  it.each([
    ['highNibble', () => highNibble(0x0a), 0xa0],
    ['highNibble drops the high half', () => highNibble(0x1f), 0xf0],
    ['u16le', () => u16le(0x1234), [0x34, 0x12]],
    ['u16le max', () => u16le(65535), [0xff, 0xff]],
    ['u16le wraps', () => u16le(65536), [0, 0]],
    ['u16le negative', () => u16le(-1), [0xff, 0xff]],
    ['u16le fraction', () => u16le(1.9), [1, 0]],
    ['u16le negative fraction toward zero', () => u16le(-1.9), [0xff, 0xff]],
    ['u16le NaN', () => u16le(NaN), [0, 0]],
    ['u32le', () => u32le(258), [2, 1, 0, 0]],
    ['u32le negative', () => u32le(-1), [0xff, 0xff, 0xff, 0xff]],
    ['u32le top byte', () => u32le(0x89abcdef), [0xef, 0xcd, 0xab, 0x89]],
    ['u32le wraps', () => u32le(2 ** 32 + 5), [5, 0, 0, 0]],
    ['s16FromLe', () => s16FromLe([0x38, 0xff]), -200],
    ['s16FromLe min', () => s16FromLe([0x00, 0x80]), -32768],
    ['s16FromLe max', () => s16FromLe([0xff, 0x7f]), 32767],
    ['s16le negative', () => s16le(-200), [0x38, 0xff]],
    ['s16le positive', () => s16le(300), [0x2c, 0x01]],
    ['s16le unsigned top', () => s16le(65535), [0xff, 0xff]],
    ['s16le keeps low 16 bits', () => s16le(0x12345), [0x45, 0x23]],
    ['s16le below range', () => s16le(-40000), [0xc0, 0x63]],
    ['lowByte', () => lowByte(0x1ff), 0xff],
    ['splitHexPairs', () => splitHexPairs('aa0d04'), ['aa', '0d', '04']],
    ['splitHexPairs odd', () => splitHexPairs('abc'), ['ab', 'c']],
    ['splitHexPairs empty', () => splitHexPairs(''), []],
    ['toByte 0', () => toByte(0), 0],
    ['toByte 255', () => toByte(255), 255],
    ['toByte 256', () => toByte(256), 0],
    ['toByte 300', () => toByte(300), 44],
    ['toByte two pairs is text', () => toByte(300, 2), '012C'],
    ['toByte two pairs cut', () => toByte(0x12345, 2), '2345'],
    ['uintToLeBytes two', () => uintToLeBytes(0x1234, 2), [0x34, 0x12]],
    ['uintToLeBytes one reduces', () => uintToLeBytes(300), [0x2c]],
    ['uintToLeBytes pads', () => uintToLeBytes(1, 4), [1, 0, 0, 0]],
    ['leBytesToInt 2', () => leBytesToInt([0x38, 0xff]), -200],
    ['leBytesToInt 4', () => leBytesToInt([0xfe, 0xff, 0xff, 0xff]), -2],
    ['leBytesToInt 4 positive', () => leBytesToInt([0x78, 0x56, 0x34, 0x12]), 0x12345678],
    ['leBytesToInt 6 minus one', () => leBytesToInt([0xff, 0xff, 0xff, 0xff, 0xff, 0xff]), -1],
    ['leBytesToInt 6 high word', () => leBytesToInt([0, 0, 0, 0, 1, 0]), 4294967296],
    ['leBytesToInt 6 low word unsigned', () => leBytesToInt([0, 0, 0, 0x80, 0, 0]), 0x80000000],
    ['bitField', () => bitField(0xb4, 2, 4), 5],
    ['bitField single', () => bitField(0x01, 0), 1],
    ['bitField top bit', () => bitField(0x80, 7), 1],
    ['bitField whole byte', () => bitField(0xa5, 0, 7), 0xa5],
    ['channelWithDirection', () => [...channelWithDirection(3, 1)], [0x03, 0x80, 0, 0]],
    ['channelWithDirection masks', () => [...channelWithDirection(0x8001, 2)], [0x01, 0, 0, 0]],
  ])('%s', (_, run, expected) => {
    expect(run()).toEqual(expected)
  })

  it('channelWithDirection gives a typed byte array', () => {
    expect(channelWithDirection(1, 0)).toBeInstanceOf(Uint8Array)
  })

  it.each([
    ['leBytesToInt 3 bytes', () => leBytesToInt([1, 2, 3]), '不支持的字节长度: 3'],
    ['leBytesToInt empty', () => leBytesToInt([]), '不支持的字节长度: 0'],
    ['bitField above 7', () => bitField(0x80, 8), 'Invalid bit range'],
    ['bitField below 0', () => bitField(0x80, -1, 2), 'Invalid bit range'],
    ['bitField lo above hi', () => bitField(0x80, 4, 2), 'Invalid bit range'],
  ])('%s throws', (_, run, message) => {
    expect(run).toThrow(new Error(message))
  })
})
