// The V820S page and its panels mounted: link switches, camera, rangefinder and gimbal pad
// controls with the frames they send over serial and TCP.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import ElementPlus, { ElMessageBox } from 'element-plus'
import { createMemoryHistory, createRouter } from 'vue-router'
import { i18n, setLanguage } from '@/i18n'
import { buildTcpFrame, buildV1Frame } from '@/protocol/frames.js'
import { createAaParser, resetAaParser } from '@/protocol/parsers.js'
import { createTcpStreamParser } from '@/protocol/tcpStream.js'
import { useStateStore } from '@/store'
import V820sAndM5sPage from '@/views/v820s/V820sAndM5sPage.vue'
import TabCamera from '@/views/v820s/TabCamera.vue'
import TabDistance from '@/views/v820s/TabDistance.vue'
import GimbalPad from '@/components/GimbalPad.vue'
import { v820sPad } from '@/views/v820s/adapter.js'
import { infraredZoomFrames, visibleZoomFrames } from '@/views/v820s/v820sFrames.js'

const hexOf = (bytes) => bytes.map((b) => b.toString(16).padStart(2, '0')).join('')
const lines = (store) => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))
const s16 = (v) => [v & 0xff, (v >> 8) & 0xff]
const v1 = (set, id, data = [], seq = 0) => buildV1Frame({ set, id, data, SEQ: seq, SENDER: 16, RECEIVER: 8 })
const plain = (payload) => buildTcpFrame(payload)
const tunnel = (frame) => buildTcpFrame([0xc1, ...frame], false)

function installRuntime() {
  const listeners = new Map()
  const q = {
    DeInitPipeline: vi.fn(async () => true),
    GetAvailablePorts: vi.fn(async () => '/dev/pts/9'),
    InitUartPipeline: vi.fn(async () => true),
    InitTCPPipeline: vi.fn(async () => true),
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

// Every frame written so far as 'set/id' (V1) or 'tcp:payload' (TCP frames; tunnelled V1
// frames as 'tunnel:set/id').
function written(q) {
  const aa = createAaParser()
  const tcp = createTcpStreamParser()
  return q.WriteBytes.mock.calls.map(([f]) => {
    if (f[0] === 0xaa) {
      const [v] = aa.pushBytes(f)
      return `${v[9]}/${v[10]}`
    }
    const [frame] = tcp.push(f)
    if (frame[0] === 0x91) return `tunnel:${frame[12]}/${frame[13]}`
    return `tcp:${frame.slice(3, -1).join(',')}`
  })
}

let rt, wrapper, store
async function mountPage(model = 'V820S') {
  const pinia = createPinia()
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { template: '<div/>' } }] })
  store = useStateStore(pinia)
  store.modelName = model
  wrapper = mount(V820sAndM5sPage, {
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

async function switchTcp(on) {
  store.TCPSwitch = on
  await wrapper.findComponent('.tcp-switch').vm.$emit('change', on)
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
  vi.restoreAllMocks()
  vi.useRealTimers()
})

describe('V820S page', { timeout: 120000 }, () => {
  it('serial: queries, then the control frame with its zoom query every 100 ms until switched off', async () => {
    await mountPage()
    await switchSerial(true)
    expect(rt.q.InitUartPipeline).toHaveBeenCalledWith('/dev/pts/9', 115200)
    expect([store.commMode, store.startRead, lines(store)]).toEqual(['Serial', true, ['连接成功']])
    await vi.advanceTimersByTimeAsync(250)
    expect(written(rt.q)).toEqual(['5/12', '5/14', '5/16', '5/20', '2/0', '5/14', '2/0', '5/14'])
    await switchSerial(false)
    const count = rt.q.WriteBytes.mock.calls.length
    await vi.advanceTimersByTimeAsync(500)
    expect(rt.q.WriteBytes.mock.calls.length).toBe(count)
    expect(rt.q.DeInitPipeline).toHaveBeenCalled()
  })

  it('TCP: the port typed as text opens as a number; queries in two halves; control frames tunnelled', async () => {
    await mountPage()
    Object.assign(store, { TCPIP: '127.0.0.1', TCPPort: '2000' })
    await switchTcp(true)
    expect(rt.q.InitTCPPipeline).toHaveBeenCalledWith('127.0.0.1', 2000)
    await vi.advanceTimersByTimeAsync(650)
    const frames = written(rt.q)
    expect(frames.slice(0, 2)).toEqual(['tcp:114,26', 'tcp:114,27'])
    // The second half is due at 600 ms, with the sixth period.
    expect(frames.slice(2, 12)).toEqual(Array(5).fill(['tunnel:2/0', 'tcp:114,27']).flat())
    expect(frames.slice(12, 16)).toEqual(['tcp:114,30', 'tcp:114,28', 'tunnel:2/0', 'tcp:114,27'])
    expect(store.SEQ).toBe(0)
    await switchTcp(false)
    expect(store.commMode).toBe('')
    const count = rt.q.WriteBytes.mock.calls.length
    await vi.advanceTimersByTimeAsync(1000)
    expect(rt.q.WriteBytes.mock.calls.length).toBe(count)
  })

  it.each([
    ['serial', switchSerial, 'InitUartPipeline', '打开串口失败: no such file', 'portSwitch'],
    ['TCP', switchTcp, 'InitTCPPipeline', '创建TCP管道失败: connection refused', 'TCPSwitch'],
  ])('a failed %s open turns the switch off with connectErr and runs no control frame', async (_, flip, call, err, sw) => {
    await mountPage()
    rt.q[call].mockRejectedValueOnce(err)
    await flip(true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(store[sw]).toBe(false)
    expect(lines(store)).toEqual(['连接失败' + err])
    expect(rt.q.WriteBytes).not.toHaveBeenCalled()
  })

  it('TCP replies split and merged anywhere all reach the tables', async () => {
    await mountPage()
    store.TCPIP = '127.0.0.1'
    await switchTcp(true)
    store.messages = []
    const replies = [
      plain([0xc0, ...v1(5, 5, [1], 1)]),
      buildTcpFrame([1, 113, 1], false),
      buildTcpFrame([63, 113, 1], false),
      plain([0xc0, ...v1(4, 1, [1, ...s16(88)], 2)]),
      buildTcpFrame([1, 27, ...s16(33)], false),
    ]
    const hex = hexOf(replies.flat())
    for (const piece of [hex.slice(0, 7 * 2), hex.slice(14, 41 * 2), hex.slice(82)]) rt.emit('DataTransmission', piece)
    expect(lines(store)).toEqual(['可见光变倍指令执行成功', '可见光变倍指令执行成功', '单次测距指令执行成功'])
    expect([store.distance, store.cameraInfo.visibleLight]).toEqual([8.8, 3.3])
  })

  it('the control frame pauses while an upload runs', async () => {
    await mountPage()
    await switchSerial(true)
    store.upgrading = true
    const count = rt.q.WriteBytes.mock.calls.length
    await vi.advanceTimersByTimeAsync(500)
    expect(rt.q.WriteBytes.mock.calls.length).toBe(count)
    store.upgrading = false
    await vi.advanceTimersByTimeAsync(100)
    expect(written(rt.q).slice(count)).toEqual(['2/0', '5/14'])
  })

  it.each([
    ['V820S', 'Serial', ['相机', '云台', '测距']],
    ['M5-S', 'Serial', ['相机', '云台', 'SBUS设置']],
    ['M5-S', 'TCP', ['相机', '云台']],
  ])('%s over %s shows the tabs %j', async (model, mode, tabs) => {
    await mountPage(model)
    store.commMode = mode
    await flushPromises()
    expect(wrapper.findAll('.el-tabs__item').map((t) => t.text())).toEqual(tabs)
  })

  it('leaving the page stops the timers and closes the link', async () => {
    await mountPage()
    await switchSerial(true)
    wrapper.unmount()
    wrapper = null
    const count = rt.q.WriteBytes.mock.calls.length
    await vi.advanceTimersByTimeAsync(500)
    expect(rt.q.WriteBytes.mock.calls.length).toBe(count)
    expect(store.portSwitch).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('V820S panels', { timeout: 120000 }, () => {
  // Frames a panel emits, with the link mode set; the page's send function is not involved.
  async function panel(component, mode = 'Serial', model = 'V820S', props = {}) {
    const pinia = createPinia()
    store = useStateStore(pinia)
    Object.assign(store, { modelName: model, commMode: mode, SEQ: 0 })
    wrapper = mount(component, { props, global: { plugins: [pinia, i18n, ElementPlus] }, attachTo: document.body })
    await flushPromises()
    return { vm: wrapper.vm, frames: () => (wrapper.emitted('sendInstruction') ?? []).map(([f]) => f) }
  }
  const paletteFrame = (code) => [0xaa, 0x05, 0x01, 0x42, 0x02, code, (0xf4 + code) & 0xff, 0xeb, 0xaa]

  it.each([
    ['visible zoom 2.5, serial', 'Serial', 'V820S', (vm) => vm.onZoom({ frames: visibleZoomFrames }, 2.5), [v1(5, 4, [2, 25, 0])]],
    ['visible zoom 8, TCP', 'TCP', 'V820S', (vm) => vm.onZoom({ frames: visibleZoomFrames }, 8), [plain([113, 45, 80, 0])]],
    ['infrared zoom 1.1, serial', 'Serial', 'V820S', (vm) => vm.onZoom({ frames: infraredZoomFrames }, 1.1), [v1(5, 6, [2, 11, 0])]],
    ['infrared zoom 3.7, TCP', 'TCP', 'V820S', (vm) => vm.onZoom({ frames: infraredZoomFrames }, 3.7), [plain([112, 29, 37, 0])]],
    ['palette 4, serial', 'Serial', 'V820S', (vm) => vm.onPalette(4), [v1(3, 0, [10])]],
    ['palette 4, TCP, V820S', 'TCP', 'V820S', (vm) => vm.onPalette(4), [plain([161, ...paletteFrame(10)])]],
    ['palette 0, TCP, M5-S', 'TCP', 'M5-S', (vm) => vm.onPalette(0), [plain([161, 0]), plain([161, ...paletteFrame(0)])]],
    ['palette 3, serial, M5-S', 'Serial', 'M5-S', (vm) => vm.onPalette(3), [v1(3, 0, [4])]],
  ])('%s', async (_, mode, model, act, want) => {
    const { vm, frames } = await panel(TabCamera, mode, model)
    act(vm)
    expect(frames()).toEqual(want)
  })

  it('the palette frame of choice 4 is the table example', () => {
    expect(plain([161, ...paletteFrame(10)]).slice(3, -1)).toEqual([161, 0xaa, 0x05, 0x01, 0x42, 0x02, 0x0a, 0xfe, 0xeb, 0xaa])
  })

  it.each([
    ['Serial', 'output 1', v1(5, 8, [1])],
    ['TCP', 'output 1', plain([155, 1])],
  ])('over %s the %s goes out at once without a track box, 500 ms after cancelling one', async (mode, _, want) => {
    const { vm, frames } = await panel(TabCamera, mode)
    const cancelled = vi.fn()
    window.tiltara.events.on('closeTrackFn', cancelled)
    store.cameraInfo.videoOutput = 1
    vm.onOutput()
    expect(frames()).toEqual([want])
    store.track.sendX = 12
    vm.onOutput()
    expect(cancelled).toHaveBeenCalledTimes(1)
    expect(frames()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(500)
    expect(frames()).toEqual([want, want])
  })

  it('with a track box the picture-in-picture outputs cannot be chosen', async () => {
    await panel(TabCamera)
    store.track.sendX = 5
    await flushPromises()
    await wrapper.find('.camera-output .el-select__wrapper').trigger('click')
    await flushPromises()
    const items = [...document.querySelectorAll('.el-select-dropdown__item')].slice(0, 4)
    expect(items.map((li) => li.classList.contains('is-disabled'))).toEqual([false, false, true, true])
  })

  it.each([
    ['192.168.144.256', null],
    ['1.2.3', null],
    ['1.2.3.4.5', null],
    ['1.2.3.a', null],
    ['1111.1.1.1', null],
    ['010.1.1.1', [10, 1, 1, 1]],
    ['  127.0.0.1 ', [127, 0, 0, 1]],
  ])('address %j: %j, sent after confirmation only', async (text, bytes) => {
    const { vm, frames } = await panel(TabCamera, 'TCP')
    const confirm = vi.spyOn(ElMessageBox, 'confirm').mockResolvedValue('confirm')
    store.cameraInfo.ip = text
    await vm.setAddress()
    expect(frames()).toEqual(bytes ? [plain([141, ...bytes])] : [])
    expect(confirm).toHaveBeenCalledTimes(bytes ? 1 : 0)
    confirm.mockRejectedValue('cancel')
    await vm.setAddress()
    expect(frames()).toHaveLength(bytes ? 1 : 0)
  })

  it.each([
    ['Serial', 'single', [v1(4, 0)], []],
    ['Serial', 'start', [v1(4, 2)], []],
    ['Serial', 'stop', [v1(4, 4)], []],
    ['TCP', 'single', [tunnel(v1(4, 0))], []],
    ['TCP', 'start', [tunnel(v1(4, 2))], ['开始连续测距指令执行成功']],
    ['TCP', 'stop', [tunnel(v1(4, 4))], []],
  ])('rangefinder over %s: %s', async (mode, what, want, log) => {
    const { vm, frames } = await panel(TabDistance, mode)
    vm.range(what)
    expect(frames()).toEqual(want)
    expect(lines(store)).toEqual(log)
  })

  it('gimbal: centring is mode 3, downward mode 2 at −90; back to mode 0 after 500 ms', async () => {
    const { vm } = await panel(GimbalPad, 'Serial', 'V820S', { ways: v820sPad })
    vm.centre()
    expect([store.PTZInfo.mode, { ...store.PTZInfo.angle }]).toEqual([3, { pitch: 0, roll: 0, yaw: 0 }])
    await vi.advanceTimersByTimeAsync(300)
    vm.downward()
    expect([store.PTZInfo.mode, store.PTZInfo.angle.pitch]).toEqual([2, -90])
    // The first timer fires, and cancels the latest one.
    await vi.advanceTimersByTimeAsync(200)
    expect(store.PTZInfo.mode).toBe(0)
    vm.speedDrag('yaw', 40)
    expect([store.PTZInfo.mode, store.PTZInfo.speed.yaw]).toEqual([1, 40])
    vm.speedRelease('yaw')
    expect(store.PTZInfo.speed.yaw).toBe(0)
  })
})
