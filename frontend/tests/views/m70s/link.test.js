import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setLanguage } from '@/i18n'
import { createFdParser } from '@/protocol/parsers.js'
import { useStateStore } from '@/store'
import { addToHistory, createSender, runInitFn, timePayload } from '@/views/m70s/m70sLink.js'

const lines = (store) => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))
const u64 = (bytes) => bytes.reduce((acc, b, i) => acc + BigInt(b) * 256n ** BigInt(i), 0n)

let store, write, sender
beforeEach(() => {
  setActivePinia(createPinia())
  setLanguage('zh')
  store = useStateStore()
  write = vi.fn(() => Promise.resolve(true))
  sender = createSender(store, write)
})

describe('sendToDevice', () => {
  it('refuses while no link is open, except an ungated frame', () => {
    sender.send(0, 16, [1])
    expect(lines(store)).toEqual(['请您先连接设备'])
    expect(write).not.toHaveBeenCalled()
    sender.send(0, 16, [2], false)
    expect(write).toHaveBeenCalledTimes(1)
    expect(store.SEQ2).toBe(1)
  })

  it('skips empty frames without advancing SEQ2', () => {
    store.startRead = true
    sender.sendToDevice([])
    expect([write.mock.calls.length, store.SEQ2]).toEqual([0, 0])
  })

  it('SEQ2 runs 0 to 254 and wraps', async () => {
    store.startRead = true
    for (let i = 0; i < 256; i++) sender.send(0, 24, [1, 0])
    await vi.waitFor(() => expect(write).toHaveBeenCalledTimes(256))
    const seqs = write.mock.calls.map(([f]) => f[4])
    expect(seqs[254]).toBe(254)
    expect(seqs[255]).toBe(0)
    expect(new Set(seqs).size).toBe(255)
    expect(store.SEQ2).toBe(1)
  })

  it('a write starts only after the one before it has settled', async () => {
    store.startRead = true
    const settle = []
    const slow = vi.fn(() => new Promise((resolve) => settle.push(resolve)))
    const s = createSender(store, slow)
    s.send(3, 14, [1])
    s.send(3, 20, [1, 0, 0])
    s.send(0, 24, [1, 0])
    expect(slow).toHaveBeenCalledTimes(1)
    for (let n = 2; n <= 3; n++) {
      settle.at(-1)(true)
      await vi.waitFor(() => expect(slow).toHaveBeenCalledTimes(n))
    }
    expect(slow.mock.calls.map(([f]) => `${f[8]}/${f[7]}`)).toEqual(['3/14', '3/20', '0/24'])
  })

  it('a write that never settles stops holding the queue after a while', async () => {
    vi.useFakeTimers()
    try {
      store.startRead = true
      const stuck = vi.fn(() => new Promise(() => {}))
      const s = createSender(store, stuck)
      s.send(3, 14, [1])
      s.send(3, 20, [1, 0, 0])
      await vi.advanceTimersByTimeAsync(1000)
      expect(stuck).toHaveBeenCalledTimes(2)
    } finally {
      vi.useRealTimers()
    }
  })

  it('a rejected write is swallowed', async () => {
    store.startRead = true
    const s = createSender(store, () => Promise.reject('no link'))
    s.send(0, 24, [1, 0])
    await Promise.resolve()
    expect(store.messages).toEqual([])
  })
})

describe('initFn', () => {
  const now = new Date(Date.UTC(2025, 4, 1, 6, 3, 9))

  async function connect(modelName) {
    store.startRead = true
    store.modelName = modelName
    store.temperatureInfo.rangeArr = [{}]
    store.track.isClick = true
    store.M70SInfo.OpenBoxSelectionData.BoxSelectionX = 5
    const before = write.mock.calls.length
    runInitFn(store, sender.send, now)
    await vi.waitFor(() => expect(write).toHaveBeenCalledTimes(before + 10))
    const parser = createFdParser()
    return write.mock.calls.flatMap(([f]) => parser.pushBytes(f))
  }

  it('sends the ten start-up queries in order with valid frames', async () => {
    const frames = await connect('M70S MINI')
    expect(frames.map((f) => `${f[8]}/${f[7]}`)).toEqual([
      '3/14', '3/20', '0/24', '3/23', '3/36', '3/25', '1/0', '2/0', '5/2', '3/25'])
    expect(frames.map((f) => f[4])).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9])
    const payloads = frames.map((f) => f.slice(10, -2))
    expect(payloads.slice(1)).toEqual([
      [1, 0, 0], [1, 0], [1, 0], [2, ...Array(9).fill(0)], [2, ...Array(11).fill(0)],
      [1, 0], [1, 0], [1, 0], [2, ...Array(11).fill(0)]])
    expect(store.M70SInfo.PhotoResolutionList.map((e) => e.value)).toEqual([128, 134])
    expect(store.M70SInfo.VideoResolutionList.map((e) => e.value)).toEqual([38, 8])
    expect([store.temperatureInfo.rangeArr, store.track.isClick]).toEqual([[], false])
    expect(store.M70SInfo.OpenBoxSelectionData.BoxSelectionX).toBe(0)
  })

  it('the time frame runs 16 hours ahead only for the M70S', async () => {
    const time = async (model) => {
      write.mockClear()
      store.SEQ2 = 0
      return (await connect(model))[0].slice(10, -2)
    }
    const mini = await time('M70S MINI')
    const m70s = await time('M70S')
    expect(mini).toHaveLength(16)
    expect(u64(mini.slice(0, 8))).toBe(BigInt(now.getTime()))
    expect(u64(m70s.slice(0, 8))).toBe(BigInt(now.getTime() + 57_600_000))
    expect(store.M70SInfo.PhotoResolutionList.map((e) => e.value)).toEqual([20, 21])
    expect(store.M70SInfo.VideoResolutionList.map((e) => e.value)).toEqual([54, 38, 8])
  })

  it('the zone offset is UTC minus local time in minutes, signed', () => {
    const fake = { getTime: () => 0, getTimezoneOffset: () => -480 }
    expect(timePayload('Z5-O2', fake).slice(8)).toEqual([0x20, 0xfe, 0xff, 0xff, 0, 0, 0, 0])
  })
})

describe('address history', () => {
  const values = (list) => list.map((e) => e.value)

  it.each([
    ['an 11th entry drops the oldest', Array.from({ length: 10 }, (_, i) => `10.0.0.${i}`), '10.0.0.99',
      [...Array.from({ length: 9 }, (_, i) => `10.0.0.${i + 1}`), '10.0.0.99']],
    ['a stored entry moves to the end', ['a', 'b', 'c'], 'a', ['b', 'c', 'a']],
    ['text is trimmed', ['a'], '  b ', ['a', 'b']],
    ['a number is saved as text', [], 1030, ['1030']],
    ['the same number and text are one entry', [{ value: 1030 }], '1030', ['1030']],
  ])('%s', (_, before, value, want) => {
    const list = before.map((v) => (typeof v === 'object' ? v : { value: v }))
    expect(values(addToHistory(list, value))).toEqual(want)
  })

  it('empty text saves nothing', () => {
    expect(addToHistory([{ value: 'a' }], '   ')).toBeNull()
  })
})
