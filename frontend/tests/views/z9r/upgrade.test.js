// The firmware upload controller: chunking, the exchange step by step, and what late,
// repeated or missing answers do (never a frame sent twice, never an upload dropped unasked).
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setLanguage } from '@/i18n'
import { useStateStore } from '@/store'
import { createTimers } from '@/composables/timers.js'
import { chunkFile, createUpgrade, progressOf } from '@/views/z9r/upgrade.js'

const lines = (store) => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))
// [id, sequence field, status byte, payload] of a V1 frame
const fields = (f) => [f[10], f[4] | (f[5] << 8), f[6], f.slice(11, -2)]

let store, sent, upgrade, toast, emit
beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  setLanguage('zh')
  store = useStateStore()
  store.portSwitch = true
  sent = []
  toast = vi.fn()
  emit = vi.fn()
  const timers = createTimers()
  upgrade = createUpgrade(store, { send: (f) => sent.push(fields(f)), log: (t) => store.pushMsg(t), toast, emit, ...timers })
  return () => vi.useRealTimers()
})

const ack = (k) => upgrade.continueUpgrade(0, 14, k)

describe('chunking', () => {
  it.each([
    [65, 2, 63],
    [64, 1, 0],
    [1, 1, 63],
  ])('%i bytes give %i chunks, the last padded with %i zeros', (n, count, pad) => {
    const chunks = chunkFile(Uint8Array.from({ length: n }, (_, i) => (i % 255) + 1))
    expect(chunks).toHaveLength(count)
    expect(chunks.every((c) => c.length === 64)).toBe(true)
    expect(chunks.at(-1).slice(64 - pad)).toEqual(Array(pad).fill(0))
    expect(chunks.at(-1)[63 - pad]).not.toBe(0)
  })
})

describe('exchange', () => {
  it('start, chunks one at a time, finish, soft reset, toast and clear a second later', () => {
    upgrade.start(new Uint8Array(130))
    expect(sent.shift()).toEqual([11, 0, 0, [0, 130, 0, 0, 0]])
    upgrade.onStartReply(0)
    expect(sent.shift().slice(0, 3)).toEqual([13, 0, 18])
    ack(0)
    ack(0) // a repeated acknowledgement changes nothing
    expect(sent.map((f) => f[1])).toEqual([1])
    ack(1)
    ack(2)
    expect(sent.map((f) => f.slice(0, 3))).toEqual([[13, 1, 18], [13, 2, 18], [15, 2, 18]])
    expect(progressOf(store)).toBe(100)
    upgrade.onFinishReply(3)
    expect(sent.at(-1)).toEqual([0, 4, 0, []])
    expect(lines(store)).toEqual(['升级成功'])
    expect(toast).toHaveBeenCalledWith('升级已完成!')
    vi.advanceTimersByTime(1000)
    expect(emit).toHaveBeenCalledWith('clearUpData')
  })

  it('an upload started within the second after the last one is not cleared by its reset', () => {
    upgrade.start(new Uint8Array(64))
    upgrade.onStartReply(0)
    ack(0)
    upgrade.onFinishReply(3)
    expect(toast).toHaveBeenCalledWith('升级已完成!')
    sent = []
    upgrade.start(new Uint8Array(130))
    upgrade.onStartReply(0)
    vi.advanceTimersByTime(1000)
    expect(emit).not.toHaveBeenCalled()
    ack(0)
    expect(sent.map((f) => f.slice(0, 2))).toEqual([[11, 0], [13, 0], [13, 1]])
    expect(store.upgradeChunks).toHaveLength(3)
  })

  it('progress has two decimals; the soft reset sequence wraps at 65536', () => {
    store.upgradeChunks = Array(3).fill([])
    store.chunksIndex = 1
    expect(progressOf(store)).toBe(33.33)
    upgrade.start(new Uint8Array(4 * 1024 * 1024))
    upgrade.onStartReply(0)
    store.chunksIndex = 65535
    ack(65535)
    expect(sent.at(-1).slice(0, 2)).toEqual([15, 65535])
    upgrade.onFinishReply(3)
    expect(sent.at(-1).slice(0, 2)).toEqual([0, 1])
  })

  it('an acknowledgement with sequence 40000 matches chunksIndex 40000', () => {
    upgrade.start(new Uint8Array(40002 * 64))
    upgrade.onStartReply(0)
    store.chunksIndex = 40000
    ack(40000)
    expect([store.chunksIndex, sent.at(-1)[1]]).toEqual([40001, 40001])
  })

  it.each([
    ['an empty file', 0, '文件为空，未开始升级'],
    ['a file over 4 MiB', 4 * 1024 * 1024 + 1, '文件超过 4 MiB（65536 个数据块），无法升级'],
  ])('%s is refused before anything is sent', (_, size, line) => {
    expect(upgrade.start(new Uint8Array(size))).toBe(false)
    expect([sent, lines(store)]).toEqual([[], [line]])
  })

  it('accepts exactly 4 MiB', () => {
    expect(upgrade.start(new Uint8Array(4 * 1024 * 1024))).toBe(true)
    expect(store.upgradeChunks).toHaveLength(65536)
  })

  it('a go-ahead after 9 s of flash erasing starts the chunks; the wait is told, nothing resent', () => {
    upgrade.start(new Uint8Array(100))
    vi.advanceTimersByTime(5000)
    expect(lines(store)).toEqual(['云台尚未应答：可继续等待，或停止升级'])
    expect(upgrade.silent.value).toBe(true)
    vi.advanceTimersByTime(4000)
    upgrade.onStartReply(0)
    expect(upgrade.silent.value).toBe(false)
    ack(0)
    ack(1)
    upgrade.onFinishReply(3)
    expect(sent.map((f) => f.slice(0, 2))).toEqual([[11, 0], [13, 0], [13, 1], [15, 1], [0, 3]])
    expect(toast).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['the go-ahead', () => upgrade.onStartReply(0)],
    ['the last acknowledgement', () => ack(0)],
    ['the finish answer', () => upgrade.onFinishReply(3)],
  ])('%s, late and twice, moves the exchange on once', (_, again) => {
    upgrade.start(new Uint8Array(64))
    vi.advanceTimersByTime(2500)
    upgrade.onStartReply(0)
    upgrade.onStartReply(0)
    vi.advanceTimersByTime(2500)
    ack(0)
    ack(0)
    upgrade.onFinishReply(3)
    again()
    vi.advanceTimersByTime(60000)
    again()
    // One start, one chunk, one finish with the last index 0, one soft reset.
    expect(sent.map((f) => f.slice(0, 2))).toEqual([[11, 0], [13, 0], [15, 0], [0, 2]])
    expect(lines(store)).toEqual(['升级成功'])
    expect(toast).toHaveBeenCalledTimes(1)
  })

  it('an unanswered chunk is never sent again nor the upload dropped; stopping it is the operator\'s', () => {
    upgrade.start(new Uint8Array(200))
    upgrade.onStartReply(0)
    ack(0)
    vi.advanceTimersByTime(600000)
    expect(sent.map((f) => f.slice(0, 2))).toEqual([[11, 0], [13, 0], [13, 1]])
    expect(lines(store)).toEqual(['云台尚未应答：可继续等待，或停止升级'])
    expect([store.chunksIndex, store.upgradeChunks.length]).toEqual([1, 4])
    upgrade.abort()
    expect(lines(store).at(-1)).toBe('升级已停止')
    expect([upgrade.silent.value, progressOf(store)]).toEqual([false, 0])
    ack(1) // the answer after all: nothing left to send
    upgrade.onFinishReply(3)
    expect(sent).toHaveLength(3)
  })

  it('a start answered with no-go waits and sends nothing more', () => {
    upgrade.start(new Uint8Array(64))
    upgrade.onStartReply(1)
    vi.advanceTimersByTime(10000)
    expect(sent).toHaveLength(1)
    expect(lines(store)).toEqual([])
  })
})
