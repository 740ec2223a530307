import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import { createMemoryHistory, createRouter } from 'vue-router'
import { i18n, setLanguage } from '@/i18n'
import { buildV0Frame, buildV1Frame } from '@/protocol/frames.js'
import { createAaParser, resetAaParser } from '@/protocol/parsers.js'
import { useStateStore } from '@/store'
import Z9RPage from '@/views/z9r/Z9RPage.vue'
import SerialLinkPanel from '@/components/SerialLinkPanel.vue'

const hexOf = (bytes) => bytes.map((b) => b.toString(16).padStart(2, '0')).join('')
const lines = (store) => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))

function installRuntime() {
  const listeners = new Map()
  const q = {
    DeInitPipeline: vi.fn(async () => true),
    GetAvailablePorts: vi.fn(async () => '/dev/pts/9'),
    InitUartPipeline: vi.fn(async () => true),
    WriteBytes: vi.fn(async () => true),
  }
  window.tiltara = {
    bound: { QuvoCamera: q, VIDARO: {} },
    events: {
      on(name, cb) {
        listeners.set(name, [...(listeners.get(name) ?? []), cb])
        return () => listeners.set(name, (listeners.get(name) ?? []).filter((f) => f !== cb))
      },
      off: (...names) => names.forEach((n) => listeners.delete(n)),
      emit: (name, ...data) => (listeners.get(name) ?? []).forEach((cb) => cb(...data)),
    },
    window: {},
  }
  return { q, emit: window.tiltara.events.emit }
}

// Every frame written so far, decoded as {set, id, seq, payload} (V1) or {id, payload} (V0).
function written(q) {
  const p = createAaParser()
  return q.WriteBytes.mock.calls.flatMap(([f]) => p.pushBytes(f)).map((f) => {
    return ((f[2] << 8) | f[1]) >> 10 === 1
      ? { set: f[9], id: f[10], seq: f[4] | (f[5] << 8), payload: f.slice(11, -2) }
      : { id: f[4], payload: f.slice(5, -2) }
  })
}

let rt, wrapper, store
async function mountPage(model = 'Z9R') {
  const pinia = createPinia()
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { template: '<div/>' } }] })
  store = useStateStore(pinia)
  store.modelName = model
  wrapper = mount(Z9RPage, {
    global: { plugins: [pinia, i18n, ElementPlus, router], stubs: { LiveViewPanel: true } },
    attachTo: document.body,
  })
  await flushPromises()
}

async function switchSerial(on) {
  store.portSwitch = on
  await wrapper.findComponent('.serial-switch').vm.$emit('change', on)
  await flushPromises()
}

beforeEach(() => {
  vi.useFakeTimers()
  setLanguage('zh')
  resetAaParser()
  rt = installRuntime()
})
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
  delete window.tiltara
  vi.useRealTimers()
})

// Mounting Element Plus panels is slow on a busy machine.
describe('Z9R page', { timeout: 120000 }, () => {
  it('an open link sends the queries, then the control frame every 100 ms until switched off', async () => {
    await mountPage()
    expect(store.portName).toBe('/dev/pts/9')
    await switchSerial(true)
    expect(rt.q.InitUartPipeline).toHaveBeenCalledWith('/dev/pts/9', 115200)
    expect(lines(store)).toEqual(['连接成功'])
    await vi.advanceTimersByTimeAsync(350)
    const frames = written(rt.q)
    expect(frames.slice(0, 2)).toEqual([
      { id: 192, payload: [] },
      { set: 0, id: 1, seq: 1, payload: [] },
    ])
    expect(frames.slice(2).map((f) => `${f.set}/${f.id}`)).toEqual(['2/0', '2/0', '2/0'])
    expect(frames.slice(2).map((f) => f.seq)).toEqual([2, 3, 4])
    expect(frames[2].payload).toHaveLength(37)

    await switchSerial(false)
    const count = rt.q.WriteBytes.mock.calls.length
    await vi.advanceTimersByTimeAsync(500)
    expect(rt.q.WriteBytes.mock.calls.length).toBe(count)
    expect(rt.q.DeInitPipeline).toHaveBeenCalled()
    expect(lines(store)).toEqual(['连接成功']) // no openSerial lines from a stopped timer
  })

  it('a failed open turns the switch off, logs the cause and runs no control frame', async () => {
    await mountPage()
    rt.q.InitUartPipeline.mockRejectedValueOnce('open /dev/pts/9: Permission denied')
    await switchSerial(true)
    await vi.advanceTimersByTimeAsync(500)
    expect(store.portSwitch).toBe(false)
    expect(store.startRead).toBe(false)
    expect(lines(store)).toEqual(['连接失败open /dev/pts/9: Permission denied'])
    expect(rt.q.WriteBytes).not.toHaveBeenCalled()
  })

  it('the switch without a port goes back off at once', async () => {
    rt.q.GetAvailablePorts.mockResolvedValueOnce('')
    await mountPage()
    store.portSwitch = true
    await wrapper.findComponent(SerialLinkPanel).vm.onSwitch(true)
    expect(store.portSwitch).toBe(false)
    expect(rt.q.InitUartPipeline).not.toHaveBeenCalled()
  })

  it('sends are refused with openSerial while the switch is off', async () => {
    await mountPage()
    wrapper.vm.sendToDevice([1, 2, 3])
    expect(lines(store)).toEqual(['请您先打开串口'])
    expect([rt.q.WriteBytes.mock.calls.length, store.SEQ]).toEqual([0, 0])
  })

  it('received bytes cut anywhere reach the reply table', async () => {
    await mountPage()
    const version = buildV1Frame({ set: 0, id: 2, data: [0, 0, 0, 0, 56, 0, 0, 1], SEQ: 7, SENDER: 8, RECEIVER: 16 })
    const block = buildV0Frame({ id: 193, data: Array.from({ length: 29 }, (_, i) => i % 4) })
    const hex = hexOf([0x11, ...version, ...block])
    for (const piece of [hex.slice(0, 10), hex.slice(10, 40), hex.slice(40)]) rt.emit('DataTransmission', piece)
    expect(store.firmwareVersion).toBe('10056')
    expect(lines(store)).toEqual(['版本号: 10056', '读取参数成功'])
  })

  it('leaving the page stops the control frame and closes the link', async () => {
    await mountPage()
    await switchSerial(true)
    wrapper.unmount()
    wrapper = null
    const count = rt.q.WriteBytes.mock.calls.length
    await vi.advanceTimersByTimeAsync(500)
    expect(rt.q.WriteBytes.mock.calls.length).toBe(count)
    expect([store.portSwitch, store.startRead]).toEqual([false, false])
    expect(vi.getTimerCount()).toBe(0)
  })
})
