import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import { createMemoryHistory, createRouter } from 'vue-router'
import { i18n, setLanguage } from '@/i18n'
import { buildFdFrame } from '@/protocol/frames.js'
import { createFdParser, resetFdParser } from '@/protocol/parsers.js'
import { useStateStore } from '@/store'
import M70SPage from '@/views/m70s/M70SPage.vue'

const hexOf = (bytes) => bytes.map((b) => b.toString(16).padStart(2, '0')).join('')
const tick = () => new Promise((resolve) => setTimeout(resolve, 0))
const lines = (store) => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))

// A stand-in for the shell's injected runtime: bound methods and the event bus.
function installRuntime() {
  const listeners = new Map()
  const q = {
    DeInitPipeline: vi.fn(async () => true),
    GetAvailablePorts: vi.fn(async () => ''),
    InitUartPipeline: vi.fn(async () => true),
    InitUDPPipeline: vi.fn(async () => true),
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
  return { q, emit: window.tiltara.events.emit, listeners }
}

let rt, wrapper, store
// The settings panels are slow to build and have tests of their own.
async function mountPage(model = 'M70S MINI') {
  const pinia = createPinia()
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { template: '<div/>' } }] })
  // The live-view panel has tests of its own.
  wrapper = mount(M70SPage, {
    global: { plugins: [pinia, i18n, ElementPlus, router], stubs: { LiveViewPanel: true, M70SSetting: true } },
    attachTo: document.body,
  })
  store = useStateStore(pinia)
  store.modelName = model
  await flushPromises()
  return wrapper
}

async function switchUdp(on) {
  store.UDPSwitch = on
  await wrapper.findComponent('.udp-switch').vm.$emit('change', on)
  await flushPromises()
}

beforeEach(() => {
  setLanguage('zh')
  resetFdParser()
  rt = installRuntime()
})
afterEach(() => {
  wrapper?.unmount()
  delete window.tiltara
})

describe('M70S page', () => {
  it('opening UDP sends the start-up queries to the link with local port 5173', async () => {
    localStorage.setItem('formaludpIp', JSON.stringify([{ value: '127.0.0.1' }]))
    await mountPage()
    await switchUdp(true)
    expect(rt.q.InitUDPPipeline).toHaveBeenCalledWith('127.0.0.1', 1030, 5173)
    expect([store.startRead, store.commMode, lines(store)]).toEqual([true, 'UDP', ['连接成功']])
    const p = createFdParser()
    const sent = rt.q.WriteBytes.mock.calls.flatMap(([f]) => p.pushBytes(f))
    expect(sent.map((f) => `${f[8]}/${f[7]}`)).toEqual([
      '3/14', '3/20', '0/24', '3/23', '3/36', '3/25', '1/0', '2/0', '5/2', '3/25'])
  })

  it('the page itself sends no box frame: the settings panels own it', async () => {
    localStorage.setItem('formaludpIp', JSON.stringify([{ value: '127.0.0.1' }]))
    await mountPage()
    await switchUdp(true)
    rt.q.WriteBytes.mockClear()
    store.M70SInfo.OpenBoxSelection = true
    Object.assign(store.M70SInfo.OpenBoxSelectionData, { BoxSelectionX: 534, BoxSelectionY: 293, BoxSelectionW: 260, BoxSelectionH: 100 })
    await flushPromises()
    await new Promise((r) => setTimeout(r, 10))
    expect(rt.q.WriteBytes).not.toHaveBeenCalled()
  })

  it('a failed UDP open logs the cause and turns the link off', async () => {
    rt.q.InitUDPPipeline.mockImplementation(() => Promise.reject('创建UDP管道失败: bind: Address in use'))
    await mountPage()
    await switchUdp(true)
    expect([store.UDPSwitch, store.startRead]).toEqual([false, false])
    expect(lines(store)).toEqual(['连接失败创建UDP管道失败: bind: Address in use'])
    expect(rt.q.WriteBytes).not.toHaveBeenCalled()
  })

  it('serial bytes cut anywhere reach the reply table; UDP takes one datagram per frame', async () => {
    await mountPage()
    store.commMode = 'Serial'
    const reply = buildFdFrame({ id: [0, 0, 24], seq: 3, data: [0, 0, 1, 2, 3, 4, 5, 6] })
    const hex = 'fd00' + hexOf(reply) // a stray start byte first
    for (const piece of [hex.slice(0, 6), hex.slice(6, 22), hex.slice(22)]) rt.emit('DataTransmission', piece)
    rt.emit('DataTransmission', '0000'.repeat(10)) // later traffic lets the stray candidate run out
    expect(store.M70SInfo.PTZHardwareVersion).toBe('1.2.3')
    await flushPromises()
    expect(store.M70SInfo.PTZSoftwareVersion).toBe('4.5.6')

    store.commMode = 'UDP'
    rt.emit('DataTransmission', hexOf(buildFdFrame({ id: [0, 3, 23], seq: 0, data: [0, 0, 7, 8, 9] })))
    expect(store.M70SInfo.cameraVersion).toBe('7.8.9')
  })

  it('only the first zoom report after opening the page counts', async () => {
    await mountPage()
    store.commMode = 'UDP'
    for (const z of [35, 70]) rt.emit('DataTransmission', hexOf(buildFdFrame({ id: [0, 0, 5], seq: 0, data: [0, 0, 0, z, 0] })))
    expect(store.cameraInfo.visibleLight).toBe(3.5)
    expect(store.cameraInfo.videoOutput).toBe(1)
  })

  it('leaving the page stops listening and closes the link', async () => {
    await mountPage()
    wrapper.unmount()
    wrapper = null
    expect(rt.listeners.get('DataTransmission')).toEqual([])
    expect(rt.q.DeInitPipeline).toHaveBeenCalled()
  })
})

describe('link panel', () => {
  it('loads the newest stored address, or the model default, and keeps ten, newest last', async () => {
    const ten = Array.from({ length: 10 }, (_, i) => ({ value: `10.0.0.${i}` }))
    localStorage.setItem('formaludpIp', JSON.stringify(ten))
    await mountPage()
    expect(store.UDPIP).toBe('10.0.0.9')
    expect(JSON.parse(localStorage.getItem('formalUdpPort1'))).toEqual([{ value: 1030 }])

    const ip = wrapper.find('.udp-ip input')
    await ip.setValue('10.0.0.77')
    await ip.trigger('blur')
    await tick() // the box reports a blur on the next turn
    await ip.setValue('10.0.0.3')
    await ip.trigger('keyup', { key: 'Enter' })
    const stored = JSON.parse(localStorage.getItem('formaludpIp')).map((e) => e.value)
    expect(stored).toEqual(['10.0.0.1', '10.0.0.2', '10.0.0.4', '10.0.0.5', '10.0.0.6', '10.0.0.7',
      '10.0.0.8', '10.0.0.9', '10.0.0.77', '10.0.0.3'])

    await wrapper.find('.udp-port input').trigger('blur')
    await tick()
    expect(JSON.parse(localStorage.getItem('formalUdpPort1'))).toEqual([{ value: '1030' }])
  })

  async function switchSerial(on) {
    store.portSwitch = on
    await wrapper.findComponent('.serial-switch').vm.$emit('change', on)
    await flushPromises()
  }

  it('a serial switch with a port opens it and sends the start-up queries', async () => {
    rt.q.GetAvailablePorts.mockResolvedValue('/dev/pts/7,/dev/pts/8')
    await mountPage()
    expect([store.portName, store.portList.length]).toEqual(['/dev/pts/7', 2])
    await switchSerial(true)
    expect(rt.q.InitUartPipeline).toHaveBeenCalledWith('/dev/pts/7', 115200)
    expect([store.startRead, store.commMode, rt.q.WriteBytes.mock.calls.length]).toEqual([true, 'Serial', 10])
  })

  it('a serial port that does not open shows as closed', async () => {
    rt.q.GetAvailablePorts.mockResolvedValue('/dev/pts/7')
    rt.q.InitUartPipeline.mockImplementation(() => Promise.reject('创建UART管道失败: busy'))
    await mountPage()
    await switchSerial(true)
    expect([store.portSwitch, store.startRead, rt.q.WriteBytes.mock.calls.length]).toEqual([false, false, 0])
  })

  it('a serial switch without a port turns itself off after 200 ms', async () => {
    rt.q.GetAvailablePorts.mockResolvedValue('/dev/pts/7')
    await mountPage()
    vi.useFakeTimers()
    try {
      store.portName = ''
      store.startRead = true
      await switchSerial(true)
      vi.advanceTimersByTime(199)
      expect(store.portSwitch).toBe(true)
      vi.advanceTimersByTime(1)
      expect([store.portSwitch, store.startRead]).toEqual([false, false])
      expect(rt.q.InitUartPipeline).not.toHaveBeenCalled()
    } finally {
      vi.useRealTimers()
    }
  })
})
