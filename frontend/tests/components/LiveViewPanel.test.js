import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import { i18n, setLanguage } from '@/i18n'
import { buildFdFrame, buildTcpFrame, buildV1Frame } from '@/protocol/frames.js'
import { useStateStore } from '@/store'
import { u16le } from '@/utils/bytes.js'
import { isCameraAddress, liveSource, trackBoxPixels } from '@/player/liveView.js'
import LiveViewPanel from '@/components/LiveViewPanel.vue'

// A player stand-in: records what the panel asks of it.
class FakePlayer extends HTMLElement {
  constructor() {
    super()
    this.calls = []
  }
  set src(v) {
    this.calls.push(['src', v])
  }
  ondisconnect() {
    this.calls.push(['ondisconnect'])
  }
  release() {
    this.calls.push(['release'])
  }
  getEffectiveSize() {
    return { effectiveWidth: 1000, effectiveHeight: 500 }
  }
}
if (!customElements.get('video-stream')) customElements.define('video-stream', FakePlayer)

let order, vidaro, wrapper, store
function installRuntime({ apiAddr = ':1984' } = {}) {
  order = []
  // Each call settles on its own later tick, as bound calls on native threads do.
  const call = (name, result) =>
    vi.fn((...args) => {
      order.push([name, ...args])
      return new Promise((resolve) => setTimeout(() => resolve(result), 5))
    })
  vidaro = {
    StopStream: call('StopStream'),
    StartStream: call('StartStream'),
    GetAPIConfig: call('GetAPIConfig', { api_listen_addr: apiAddr }),
  }
  window.tiltara = { bound: { VIDARO: vidaro }, events: { on: () => () => {}, off() {}, emit() {} } }
}

async function mountPanel(setup = () => {}) {
  const pinia = createPinia()
  store = useStateStore(pinia)
  setup(store)
  wrapper = mount(LiveViewPanel, { global: { plugins: [pinia, i18n, ElementPlus] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const player = () => document.getElementById('video-stream')
const sent = () => wrapper.emitted('sendInstruction')?.map(([f]) => f) ?? []
const lines = () => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))

// Mouse on the overlay at percent positions of a 1000 × 500 overlay placed at (0, 0).
async function drag(from, to) {
  const vm = wrapper.vm
  const at = ([x, y]) => ({ button: 0, clientX: x * 10, clientY: y * 5 })
  vm.onMouseDown(at(from))
  vm.onMouseMove(at(to))
  vm.onMouseUp(at(to))
  await flushPromises()
}

beforeEach(() => {
  vi.useFakeTimers()
  setLanguage('zh')
  installRuntime()
})
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
  delete window.tiltara
  vi.useRealTimers()
})

describe('camera address', () => {
  it.each([
    ['rtsp://192.168.144.64', true],
    ['rtsps://user:pw@cam.local:322/live/single', true],
    ['RTSP://127.0.0.1:8554/cam', true],
    ['http://192.168.144.64/cam', false],
    ['rtsp://', false],
    ['rtsp://cam#input=file', false],
    ['rtsp://cam /x', false],
    ['rtsp://cam"x', false],
    ["rtsp://cam'x", false],
    ['rtsp://cam\u0007x', false],
    ['-i rtsp://cam', false],
  ])('%j is accepted: %s', (url, ok) => {
    expect(isCameraAddress(url)).toBe(ok)
  })

  it('builds the percent-encoded transcoder source', () => {
    expect(decodeURIComponent(liveSource('rtsp://192.168.144.64'))).toBe(
      'ffmpeg:rtsp://192.168.144.64#video=mjpeg#input=myinput',
    )
    expect(liveSource('rtsp://192.168.144.64')).toBe('ffmpeg%3Artsp%3A%2F%2F192.168.144.64%23video%3Dmjpeg%23input%3Dmyinput')
  })
})

describe('starting live view', () => {
  it('stops, starts, then points the player at the relay one second later', async () => {
    localStorage.setItem('formalUrl', JSON.stringify([{ value: 'rtsp://127.0.0.1:8554/cam' }]))
    await mountPanel((s) => (s.modelName = 'M70S'))
    expect(player().mode).toBe('mjpeg')
    expect(player().background).toBe(true)
    await vi.advanceTimersByTimeAsync(20)
    expect(order).toEqual([['StopStream'], ['StartStream', liveSource('rtsp://127.0.0.1:8554/cam')]])
    expect(player().calls).toEqual([['ondisconnect']])
    await vi.advanceTimersByTimeAsync(1000)
    expect(player().calls.at(-1)).toEqual(['src', `http://${window.location.hostname}:1984/api/ws?src=Quvo&media=video`])
    expect(store.playing).toBe(true)
  })

  it('keeps the calls of quick restarts in order, one at a time', async () => {
    await mountPanel((s) => (s.modelName = 'M70S'))
    await vi.advanceTimersByTimeAsync(2000)
    order.length = 0
    let active = 0
    let overlapped = false
    for (const fn of Object.values(vidaro)) {
      const inner = fn.getMockImplementation()
      fn.mockImplementation((...args) => {
        overlapped ||= active > 0
        active += 1
        return inner(...args).finally(() => (active -= 1))
      })
    }
    wrapper.vm.startStream('videoAdress')
    wrapper.vm.startStream('videoAdress')
    await vi.advanceTimersByTimeAsync(3000)
    expect(order.map(([n]) => n)).toEqual(['StopStream', 'StopStream', 'StartStream', 'StartStream', 'GetAPIConfig', 'GetAPIConfig'])
    expect(overlapped).toBe(false)
    // Only the newer start points the player.
    expect(player().calls.filter(([c]) => c === 'src')).toHaveLength(2)
  })

  it('refuses a bad address with a log line and starts nothing', async () => {
    localStorage.setItem('formalUrl', JSON.stringify([{ value: 'rtsp://cam#input=x' }]))
    await mountPanel((s) => (s.modelName = 'M70S'))
    await vi.advanceTimersByTimeAsync(2000)
    expect(order).toEqual([])
    expect(lines().at(-1)).toContain('拉流地址无效')
  })

  it('stops the stream when it goes away', async () => {
    await mountPanel((s) => (s.modelName = 'M70S'))
    await vi.advanceTimersByTimeAsync(2000)
    const gone = player()
    order.length = 0
    wrapper.unmount()
    wrapper = null
    await vi.advanceTimersByTimeAsync(20)
    expect(order).toEqual([['StopStream']])
    expect(vi.getTimerCount()).toBe(0)
    // The player plays in the background: left alone it would stay connected to the relay.
    expect(gone.calls.at(-1)).toEqual(['release'])
  })
})

describe('address history', () => {
  it('loads the model default, saves new entries last, drops the oldest past ten', async () => {
    await mountPanel((s) => (s.modelName = 'M70S'))
    expect(store.rtspUrl).toBe('rtsp://192.168.144.64:558/live/single')
    const stored = () => JSON.parse(localStorage.getItem('formalUrl')).map((e) => e.value)
    expect(stored()).toEqual(['rtsp://192.168.144.64:558/live/single'])
    const input = wrapper.find('.video-related-address input')
    for (let i = 1; i <= 10; i++) {
      await input.setValue(`rtsp://10.0.0.${i}`)
      await input.trigger('blur')
      await vi.advanceTimersByTimeAsync(1) // the box reports a blur on the next turn
    }
    expect(stored()).toHaveLength(10)
    expect(stored()[0]).toBe('rtsp://10.0.0.1')
    await input.setValue('rtsp://10.0.0.3')
    await input.trigger('keyup', { key: 'Enter' })
    await vi.advanceTimersByTimeAsync(1)
    expect(stored().at(-1)).toBe('rtsp://10.0.0.3')
    expect(stored().filter((v) => v === 'rtsp://10.0.0.3')).toHaveLength(1)
    expect(JSON.parse(localStorage.getItem('mainstreamUrl'))).toEqual([{ value: 'rtsp://192.168.144.119:8600/live1' }])
  })

  it('survives a stored list that is not JSON', async () => {
    localStorage.setItem('distributedUrl', 'not json')
    await mountPanel((s) => (s.modelName = 'M70S'))
    expect(localStorage.getItem('distributedUrl')).toBe('[]')
  })
})

describe('overlay frames', () => {
  const ready = async (model, comm, extra = () => {}) => {
    await mountPanel((s) => {
      s.modelName = model
      s.commMode = comm
      s.startRead = true
      extra(s)
    })
    await vi.advanceTimersByTimeAsync(1300)
  }

  it('shrinks a wide box about its centre', () => {
    const box = { sendX: (100.5 / 1900) * 100, sendY: 10, sendW: (400.5 / 1900) * 100, sendH: (100.5 / 1060) * 100 }
    expect(trackBoxPixels(box)).toMatchObject({ x: 170, w: 260, h: 100 })
  })

  it('a V820S over serial sends the box on confirm and the cancel frame', async () => {
    await ready('V820S', 'Serial')
    await drag([10, 10], [30, 40])
    expect(store.track.isClick).toBe(true)
    wrapper.vm.confirmTrack()
    const { x, y, w, h } = trackBoxPixels({ sendX: 10, sendY: 10, sendW: 20, sendH: 30 })
    const seq = { SEQ: store.SEQ, SENDER: store.SENDER, RECEIVER: store.RECEIVER }
    expect(sent()).toEqual([
      buildV1Frame({ set: 5, id: 22, data: [...u16le(x), ...u16le(y), ...u16le(w), ...u16le(h)], ...seq }),
    ])
    wrapper.vm.cancelTrack()
    expect(sent().at(-1)).toEqual(buildV1Frame({ set: 5, id: 24, data: [], ...seq }))
  })

  it('a box under 10 reference pixels is dropped', async () => {
    await ready('V820S', 'Serial')
    await drag([10, 10], [10 + (5 / 1900) * 100, 30])
    expect(store.track.isClick).toBe(false)
    expect(sent()).toEqual([])
  })

  it('over TCP the box goes as three frames 100 ms after confirm', async () => {
    await ready('V820S', 'TCP')
    await drag([10, 10], [30, 40])
    wrapper.vm.confirmTrack()
    expect(sent()).toEqual([])
    await vi.advanceTimersByTimeAsync(100)
    const { x, y, w, h } = trackBoxPixels(store.track)
    const z = Array(9).fill(0)
    expect(sent()).toEqual([
      buildTcpFrame([...z, 128, 0, 0, 0, 0]),
      buildTcpFrame([...z, 130, ...u16le(x), ...u16le(y)]),
      buildTcpFrame([...z, 131, ...u16le(w), ...u16le(h)]),
    ])
  })

  it('an M70S family box is stored for the page to send', async () => {
    await ready('M70S MINI', 'UDP', (s) => (s.M70SInfo.OpenBoxSelection = true))
    await drag([50, 50], [60, 70])
    wrapper.vm.confirmTrack()
    expect(sent()).toEqual([])
    expect(store.M70SInfo.OpenBoxSelectionData).toEqual({
      BoxSelectionX: 950,
      BoxSelectionY: 530,
      BoxSelectionW: 190,
      BoxSelectionH: 212,
    })
  })

  it.each([
    ['a point at 50 %, 50 %', [50, 50], [50, 50], [0, 1, 15], [...u16le(960), ...u16le(540), 0], 'point'],
    ['an area', [20, 20], [40, 60], [0, 1, 16], [...u16le(384), ...u16le(432), ...u16le(576), ...u16le(432), 0], 'area'],
    ['a point at 5 % of the width', [5, 50], [5, 50], null, null, undefined],
  ])('temperature: %s', async (_, from, to, id, data, type) => {
    await ready('M70S', 'UDP', (s) => (s.cameraInfo.videoOutput = 0))
    const seq = store.SEQ2
    await drag(from, to)
    expect(sent()).toEqual(id ? [buildFdFrame({ id, seq, data })] : [])
    expect(store.temperatureType).toBe(type)
    if (type === 'point') {
      expect(store.temperatureInfo.dotArr).toHaveLength(1)
      await vi.advanceTimersByTimeAsync(1000)
      expect(store.temperatureInfo.dotArr).toHaveLength(0)
    }
  })

  it('no temperature drawing on an M70S over serial', async () => {
    await ready('M70S', 'Serial', (s) => (s.cameraInfo.videoOutput = 0))
    await drag([50, 50], [50, 50])
    expect(sent()).toEqual([])
  })
})

describe('a camera that does not answer', () => {
  const status = (error) => player().dispatchEvent(new CustomEvent('streamstatus', { detail: { error } }))

  it('shows the relay\'s error until the stream delivers, and again after a restart only when it fails', async () => {
    await mountPanel((s) => (s.modelName = 'M70S'))
    await vi.advanceTimersByTimeAsync(2000)
    expect(wrapper.find('[data-part="streamError"]').exists()).toBe(false)
    status('mjpeg: exec/pipe: exit status 1')
    await flushPromises()
    const shown = wrapper.find('[data-part="streamError"]')
    expect(shown.text()).toContain('摄像头无应答')
    expect(shown.text()).toContain('mjpeg: exec/pipe: exit status 1')
    status('')
    await flushPromises()
    expect(wrapper.find('[data-part="streamError"]').exists()).toBe(false)
    status('mjpeg: exec/pipe: exit status 1')
    await flushPromises()
    // A new address starts afresh: the old camera's error goes with it.
    await wrapper.find('[data-action="setVideo"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-part="streamError"]').exists()).toBe(false)
  })
})

describe('shutter', () => {
  // Links on which no answer acknowledges a photo: the success line must not be followed by
  // the time-out's failure line.
  it.each([
    ['Z9R', 'Serial'],
    ['V820S', 'TCP'],
  ])('a %s photo over %s logs its success once and no failure', async (model, comm) => {
    await mountPanel((s) => {
      s.modelName = model
      s.commMode = comm
      s.startRead = true
    })
    await wrapper.find('[data-action="shutter"]').trigger('click')
    await vi.advanceTimersByTimeAsync(6000)
    expect(lines().filter((l) => l.startsWith('拍照'))).toEqual(['拍照指令执行成功'])
    expect(store.aniPhoto).toBe(false)
  })

  it('only the latest of two quick photos can time out', async () => {
    await mountPanel((s) => {
      s.modelName = 'M70S'
      s.commMode = 'UDP'
      s.startRead = true
    })
    await wrapper.find('[data-action="shutter"]').trigger('click')
    await vi.advanceTimersByTimeAsync(3000)
    store.aniPhoto = false // the first photo's answer
    await wrapper.find('[data-action="shutter"]').trigger('click')
    await vi.advanceTimersByTimeAsync(2500)
    expect(lines().filter((l) => l.includes('未知错误'))).toEqual([])
    expect(store.aniPhoto).toBe(true)
    await vi.advanceTimersByTimeAsync(2500)
    expect(lines().filter((l) => l.includes('未知错误'))).toEqual(['拍照未知错误'])
  })

  it('an M70S photo over UDP, and its timeout line', async () => {
    await mountPanel((s) => {
      s.modelName = 'M70S'
      s.commMode = 'UDP'
      s.startRead = true
    })
    const seq = store.SEQ2
    await wrapper.find('[data-action="shutter"]').trigger('click')
    expect(sent()).toEqual([buildFdFrame({ id: [0, 3, 2], seq, data: [0, 0, ...Array(52).fill(0)] })])
    expect(store.aniPhoto).toBe(true)
    await vi.advanceTimersByTimeAsync(5000)
    expect(store.aniPhoto).toBe(false)
    expect(lines().at(-1)).toBe('拍照未知错误')
  })

  it('an M70S recording start over UDP', async () => {
    await mountPanel((s) => {
      s.modelName = 'M70S'
      s.commMode = 'UDP'
      s.startRead = true
      s.isVideo = true
    })
    const seq = store.SEQ2
    await wrapper.find('[data-action="shutter"]').trigger('click')
    expect(sent()).toEqual([buildFdFrame({ id: [0, 3, 3], seq, data: [0, 1, ...Array(52).fill(0)] })])
  })

  it('no buttons for the M70S family over serial; the SD picture replaces them', async () => {
    await mountPanel((s) => {
      s.modelName = 'M70S'
      s.commMode = 'Serial'
      s.startRead = true
    })
    expect(wrapper.find('.video-buttons').exists()).toBe(false)
    store.commMode = 'UDP'
    store.sdErr = true
    await flushPromises()
    expect(wrapper.find('[data-action="shutter"]').exists()).toBe(false)
    await wrapper.find('[data-action="querySd"]').trigger('click')
    expect(sent()).toEqual([buildV1Frame({ set: 5, id: 16, data: [], SEQ: 0, SENDER: 16, RECEIVER: 8 })])
  })
})
