import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import { i18n, setLanguage } from '@/i18n'
import { useStateStore } from '@/store'
import M70SCamera from '@/views/m70s/M70SCamera.vue'
import M70SControl from '@/views/m70s/M70SControl.vue'
import M70SIPSetting from '@/views/m70s/M70SIPSetting.vue'
import M70SPTZ from '@/views/m70s/M70SPTZ.vue'
import M70SSetting from '@/views/m70s/M70SSetting.vue'
import M70SSubs from '@/views/m70s/M70SSubs.vue'
import M70STrack from '@/views/m70s/M70STrack.vue'

const lines = (store) => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))

let wrapper, store, sent, bus
// `sent` holds "g/i payload…" per frame, with "!" in front of an ungated one.
async function mountPanel(component, { model = 'M70S', before = () => {} } = {}) {
  const pinia = createPinia()
  store = useStateStore(pinia)
  store.modelName = model
  before(store)
  sent = []
  const sendInstruction = (f, gated) =>
    sent.push(`${gated === false ? '!' : ''}${f[8]}/${f[7]} ${f.slice(10, -2).join(',')}`.trim())
  wrapper = mount(component, {
    global: { plugins: [pinia, i18n, ElementPlus], provide: { sendInstruction } },
    attachTo: document.body,
  })
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  setLanguage('zh')
  bus = []
  window.tiltara = { events: { emit: (name) => bus.push(name), on: () => () => {}, off: () => {} } }
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
  delete window.tiltara
})

describe('direction pad', () => {
  it('a held cell repeats; release, window blur and a closing link each send one hold frame', async () => {
    await mountPanel(M70SControl, { before: (s) => (s.startRead = true) })
    vi.useFakeTimers() // the repeat's 300 ms, whatever the machine's load
    const up = wrapper.find('[data-cell="1"]')
    await up.trigger('mousedown')
    await vi.advanceTimersByTimeAsync(350)
    document.dispatchEvent(new Event('mouseup'))
    await up.trigger('mouseup') // the same release seen twice
    expect(sent).toEqual(['0/16 0,2,0,0', '0/16 0,2,0,0', '!0/16 0,2,2,0'])

    sent.length = 0
    await wrapper.find('[data-cell="5"]').trigger('mousedown')
    window.dispatchEvent(new Event('blur'))
    store.UDPSwitch = true
    await wrapper.find('[data-cell="3"]').trigger('mousedown')
    store.UDPSwitch = false // the release goes out inside the switch's own update
    expect(sent).toEqual(['!0/16 0,2,2,0', '!0/16 0,2,2,0'])
    await vi.advanceTimersByTimeAsync(350)
    expect(sent).toHaveLength(2)
  })

  it('empty cells are hidden; leaving the page while held releases', async () => {
    await mountPanel(M70SControl)
    expect(wrapper.findAll('.pad-cell:not(.empty)').map((c) => c.text())).toEqual(['↑', '←', '回中', '→', '↓'])
    await wrapper.find('[data-cell="4"]').trigger('mousedown')
    wrapper.unmount()
    wrapper = null
    expect(sent).toEqual(['!0/16 0,2,2,0'])
    expect(store.messages).toEqual([]) // the hold frame is never refused by the gate
  })
})

describe('gimbal panel', () => {
  it('infrared continuous zoom queries the infrared state after each frame; split disables it', async () => {
    await mountPanel(M70SPTZ, { before: (s) => (s.cameraInfo.videoOutput = 0) })
    const zoomIn = wrapper.find('.zoom-in')
    await zoomIn.trigger('mousedown')
    expect(store.cameraInfo.continuous).toBe(true)
    document.dispatchEvent(new Event('mouseup')) // released beside the button
    await zoomIn.trigger('mouseup')
    expect(sent).toEqual(['3/6 0,0', '1/0 1,0', '3/6 2,0', '1/0 1,0'])
    expect(store.cameraInfo.continuous).toBe(false)
    expect(wrapper.find('.infrared-zoom').exists()).toBe(true)
    store.cameraInfo.videoOutput = 2
    await flushPromises()
    expect(wrapper.find('.zoom-slider').exists()).toBe(false)
    expect(wrapper.find('.zoom-out').attributes('disabled')).toBeDefined()
  })

  it('angles, downward and zoom sliders send their frames', async () => {
    await mountPanel(M70SPTZ, { model: 'M70S MINI', before: (s) => (s.cameraInfo.videoOutput = 1) })
    Object.assign(store.M70SInfo, { ptzPitch: -12, ptzAzimuth: -45 })
    await wrapper.find('.ptz-set').trigger('click')
    await wrapper.find('.ptz-downward').trigger('click')
    const slider = wrapper.findComponent('.visible-zoom')
    expect(slider.props('max')).toBe(80)
    slider.vm.$emit('change', 1.1)
    store.cameraInfo.videoOutput = 0
    await flushPromises()
    wrapper.findComponent('.infrared-zoom').vm.$emit('change', 4)
    expect(sent).toEqual(['0/18 1,176,4,0,148,17,0', '0/16 32,0,0,0', '3/4 0,11,0', '1/5 4,0'])
  })
})

describe('tracking panel', () => {
  it('classes 2 and 9 go out with tracking on; off clears them; box off zeroes the box', async () => {
    await mountPanel(M70STrack, { before: (s) => (s.cameraInfo.videoOutput = 1) })
    const sw = wrapper.findComponent('.track-switch')
    expect(sw.props('disabled')).toBe(true)
    wrapper.findComponent('.track-classes').vm.$emit('update:modelValue', [2, 9])
    await flushPromises()
    expect(sw.props('disabled')).toBe(false)
    store.M70SInfo.TrackSwitch = true
    sw.vm.$emit('change', true)
    store.M70SInfo.TrackSwitch = false
    sw.vm.$emit('change', false)
    await flushPromises()
    expect(wrapper.findComponent('.track-classes').props('modelValue')).toEqual([])

    Object.assign(store.M70SInfo, { OpenBoxSelection: true })
    Object.assign(store.M70SInfo.OpenBoxSelectionData, { BoxSelectionX: 534, BoxSelectionY: 293, BoxSelectionW: 260, BoxSelectionH: 100 })
    await flushPromises()
    store.M70SInfo.OpenBoxSelection = false
    wrapper.findComponent('.track-box-switch').vm.$emit('change', false)
    await flushPromises()
    expect(sent).toEqual([
      '3/25 1,0,0,2,0,0,0,0,0,0,9,0',
      '3/25 2,0,0,0,0,0,0,0,0,0,0,0',
      '3/36 1,22,2,37,1,4,1,100,0,0', // the box's x changed
      '3/36 2,0,0,0,0,0,0,0,0,0', // switched off
      '3/36 2,0,0,0,0,0,0,0,0,0', // and x changed back to 0
    ])
  })
})

describe('camera panel', () => {
  it('refuses an output change while tracking or measuring, on every link', async () => {
    await mountPanel(M70SCamera, { before: (s) => Object.assign(s, { commMode: 'UDP', startRead: true }) })
    const output = wrapper.findComponent('.camera-output')
    store.M70SInfo.OpenBoxSelection = true
    output.vm.$emit('update:modelValue', 0)
    store.M70SInfo.OpenBoxSelection = false
    store.temperatureInfo.dotArr = [{ sendX: 1 }]
    store.lang = 'en'
    output.vm.$emit('update:modelValue', 2)
    expect(lines(store)).toEqual(['请先关闭框选追踪与识别追踪后再次尝试!', 'Please turn off the temperature measurement first and try again!'])
    expect([store.cameraInfo.videoOutput, sent]).toEqual([0, []])

    store.temperatureInfo.dotArr = []
    for (const [zoom, out] of [[3.4, 1], [3.5, 1], [1, 2], [1, 0]]) {
      store.cameraInfo.visibleLight = zoom
      output.vm.$emit('update:modelValue', out)
    }
    expect(sent).toEqual(['3/24 5,0', '3/24 6,0', '3/24 7,0', '3/24 0,0'])
  })

  it('stream changes restart the live view 1.5 s later while connected', async () => {
    await mountPanel(M70SCamera)
    vi.useFakeTimers()
    wrapper.findComponent('.camera-encoding').vm.$emit('change', 1)
    store.startRead = true
    wrapper.findComponent('.camera-flow').vm.$emit('change', 4)
    wrapper.findComponent('.camera-rtsp-resolution').vm.$emit('change', 2)
    vi.advanceTimersByTime(1499)
    expect(bus).toEqual([])
    vi.advanceTimersByTime(1)
    expect(bus).toEqual(['resetVideo', 'resetVideo', 'resetVideo'])
    store.startRead = false
    wrapper.findComponent('.camera-encoding').vm.$emit('change', 0)
    vi.advanceTimersByTime(1500)
    expect(bus).toHaveLength(3)
    expect(sent).toEqual(['3/11 1,0', '3/8 4,0', '3/10 2,0', '3/11 0,0'])
  })

  it('the palette goes out when its list closes, changed or not', async () => {
    await mountPanel(M70SCamera, { before: (s) => (s.cameraInfo.videoOutput = 0) })
    const palette = wrapper.findComponent('.camera-palette')
    expect(palette.findAllComponents({ name: 'ElOption' })).toHaveLength(20)
    palette.vm.$emit('visible-change', true)
    palette.vm.$emit('visible-change', false)
    await flushPromises()
    expect(sent).toEqual(['1/6 1,0'])
  })

  it('M70S shows no infrared image controls; M70S MINI shows them for infrared and split', async () => {
    const has = () =>
      ['.camera-brightness', '.camera-contrast', '.camera-denoise', '.camera-enhance'].map((c) => wrapper.find(c).exists())
    await mountPanel(M70SCamera, { before: (s) => (s.cameraInfo.videoOutput = 0) })
    expect(has()).toEqual([false, false, false, false])
    wrapper.unmount()
    await mountPanel(M70SCamera, { model: 'M70S MINI', before: (s) => (s.cameraInfo.videoOutput = 2) })
    expect(has()).toEqual([true, true, true, true])
    expect(wrapper.findComponent('.camera-palette').findAllComponents({ name: 'ElOption' })).toHaveLength(9)
    wrapper.findComponent('.camera-brightness').vm.$emit('change', 100)
    store.cameraInfo.InfraredDenoisingSwitch = true
    store.cameraInfo.InfraredDenoisingNum = 70
    wrapper.findComponent('.camera-denoise').vm.$emit('change', 70)
    store.cameraInfo.InfraredImageEnhancementNum = 7
    wrapper.findComponent('.camera-enhance').vm.$emit('change', 7)
    expect(sent).toEqual(['1/11 100,0,0', '1/13 1,70,0', '1/14 0,0'])
    await wrapper.find('.camera-reset').trigger('click')
    expect(lines(store)).toEqual([]) // no link: the restart notice waits for one
  })
})

describe('S.BUS panel', () => {
  it('range: a bad pair warns and stays pending; leaving a field reloads; a good set goes out', async () => {
    await mountPanel(M70SSubs)
    vi.useFakeTimers()
    const max = wrapper.findComponent('.range-max')
    Object.assign(store.M70SInfo.channelRangeMax, { value: 500 })
    Object.assign(store.M70SInfo.channelRangeMin, { value: 500 })
    await wrapper.find('.range-set').trigger('click')
    vi.advanceTimersByTime(200)
    expect(sent).toEqual([])
    expect(document.body.textContent).toContain('最小值需要小于最大值')
    max.vm.$emit('focus')
    store.M70SInfo.channelRangeMax.value = 2047
    store.M70SInfo.channelRangeMin.value = 0
    max.vm.$emit('blur')
    vi.advanceTimersByTime(200)
    max.vm.$emit('focus')
    max.vm.$emit('blur')
    vi.advanceTimersByTime(200)
    expect(sent).toEqual(['5/0 255,7,0,0,0', '5/2 1,0'])
  })

  it('M70S MINI has the eighth channel and no range section', async () => {
    await mountPanel(M70SSubs, { model: 'M70S MINI' })
    expect(wrapper.find('.subs-subs8').exists()).toBe(true)
    expect(wrapper.find('.range-max').exists()).toBe(false)
    Object.assign(store.M70SInfo, { subs1: 16, subs8: 15 })
    await wrapper.find('.subs-write').trigger('click')
    await wrapper.find('.subs-read').trigger('click')
    expect(sent).toEqual(['5/1 16,0,0,0,0,0,0,15', '5/2 1,0'])
  })
})

describe('camera network panel', () => {
  it('fields must be whole numbers 0 to 255: anything else is refused with a message', async () => {
    await mountPanel(M70SIPSetting)
    const fill = (row, vals) => vals.forEach((v, i) => (store.M70SInfo.camera[row][i].value = v))
    fill('ip', ['192', '168', '144', '300'])
    fill('mask', ['255', '255', '255', '0'])
    fill('gateway', ['192', '168', '144', ''])
    await wrapper.find('.ip-set').trigger('mousedown')
    expect(sent).toEqual([])
    expect(lines(store)).toEqual(['相机IP第4段“300”无效：每段须为 0 到 255 的整数'])
    fill('ip', ['192', '168', '144', '44'])
    await wrapper.find('.ip-set').trigger('mousedown')
    await wrapper.find('.ip-get').trigger('mousedown')
    expect(sent).toEqual(['3/17 0,192,168,144,44,255,255,255,0,192,168,144,0', '3/18 1,0'])
  })
})

describe('settings tab box', () => {
  it('tabs per model; a click on the IP tab reads the camera address', async () => {
    await mountPanel(M70SSetting, { model: 'M5S-V2' })
    const names = () => wrapper.findAll('.el-tabs__item').map((t) => t.attributes('id'))
    expect(names()).toEqual(['tab-PTZControl', 'tab-CameraSettings', 'tab-channel', 'tab-ipSetting'])
    store.modelName = 'M70S'
    await flushPromises()
    expect(names()).toEqual(['tab-PTZControl', 'tab-CameraSettings', 'tab-channel', 'tab-ipSetting', 'tab-ranging', 'tab-track'])
    await wrapper.find('#tab-ipSetting').trigger('click')
    expect(sent).toEqual(['3/18 1,0'])
    // Hidden panels watch too: one box frame from the camera panel, one from the tracking panel.
    store.M70SInfo.OpenBoxSelectionData.BoxSelectionX = 10
    await flushPromises()
    expect(sent.slice(1)).toEqual(['3/36 2,10,0,0,0,0,0,0,0,0', '3/36 2,10,0,0,0,0,0,0,0,0'])
  })
})
