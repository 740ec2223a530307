// The Z9R configuration panels and the gimbal pad with the Z9R ways: what each control sends,
// what each reply shows.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import { i18n, setLanguage } from '@/i18n'
import { useStateStore } from '@/store'
import SbusConfiguration from '@/components/SbusConfiguration.vue'
import CalibrationPanel from '@/views/z9r/CalibrationPanel.vue'
import PtzConfiguration from '@/views/z9r/PtzConfiguration.vue'
import PwmConfiguration from '@/views/z9r/PwmConfiguration.vue'
import GimbalPad from '@/components/GimbalPad.vue'
import { z9rPad } from '@/views/z9r/adapter.js'
import { controlFrame } from '@/views/z9r/z9rLink.js'

// [V0 id, sub-command] of every frame a panel handed out
const sent = (w) => (w.emitted('sendInstruction') ?? []).map(([f]) => [f[4], f[5]])

let store, wrapper
function mountPanel(component, props = {}, setup = () => {}) {
  const pinia = createPinia()
  store = useStateStore(pinia)
  setup(store)
  wrapper = mount(component, { props, global: { plugins: [pinia, i18n, ElementPlus] } })
  return wrapper
}

beforeEach(() => {
  vi.useFakeTimers()
  setLanguage('zh')
})
afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
})

describe('Z9R panels', { timeout: 120000 }, () => {
  it.each([
    ['S.BUS old format (Z9R)', SbusConfiguration, { photoChannels: true }, '10055', [[133, 160], [133, 166]], []],
    ['S.BUS new format', SbusConfiguration, { photoChannels: true }, '10056', [[133, 160]], [[133, 145]]],
    ['PWM old format', PwmConfiguration, {}, '10055', [[133, 161]], []],
    ['PWM new format', PwmConfiguration, {}, '10056', [[133, 161]], [[133, 145]]],
  ])('%s writes, then restarts 500 ms later where it must', async (_, panel, props, firmware, now, after) => {
    mountPanel(panel, props, (s) => (s.firmwareVersion = firmware))
    wrapper.vm.write()
    expect(sent(wrapper)).toEqual(now)
    vi.advanceTimersByTime(499)
    expect(sent(wrapper)).toEqual(now)
    vi.advanceTimersByTime(1)
    expect(sent(wrapper)).toEqual([...now, ...after])
  })

  // The dividing lines around the S.BUS rows and buttons, top to bottom.
  it.each([
    ['M5-S', { restartButton: true }, ['line', 'rows', 'buttons', 'line']],
    ['Z9R', { photoChannels: true }, ['rows', 'line', 'buttons']],
    ['Q-DOCK', {}, ['rows', 'line', 'buttons']],
  ])('S.BUS panel of the %s draws its lines where they belong', (_, props, layout) => {
    mountPanel(SbusConfiguration, props)
    const part = (e) => (e.tagName === 'HR' ? 'line' : e.className.replace('sbus-', ''))
    expect([...wrapper.find('.sbus-configuration').element.children].map(part)).toEqual(layout)
  })

  it('PTZ writes FPV mode before the speeds and restarts one second later', () => {
    mountPanel(PtzConfiguration)
    wrapper.vm.write()
    expect(sent(wrapper)).toEqual([[133, 164], [133, 163]])
    vi.advanceTimersByTime(1000)
    expect(sent(wrapper).at(-1)).toEqual([133, 145])
  })

  it('speed labels are joined with a blank in English only, and follow a language switch', async () => {
    mountPanel(PtzConfiguration)
    const labels = () => wrapper.findAll('.form-label').slice(1).map((l) => l.text())
    expect(labels()).toEqual(['俯仰最大速度', '横滚最大速度', '航向最大速度'])
    setLanguage('en')
    await flushPromises()
    expect(labels()).toEqual(['Pitch Max Speed', 'Roll Max Speed', 'Yaw Max Speed'])
  })

  it('the accelerometer start needs a link and goes out once', async () => {
    mountPanel(CalibrationPanel)
    await wrapper.find('[data-action="cal-acc"]').trigger('click')
    expect([sent(wrapper), store.messages.length]).toEqual([[], 1])
    store.startRead = true
    await wrapper.find('[data-action="cal-acc"]').trigger('click')
    await wrapper.find('[data-action="cal-acc"]').trigger('click')
    expect(sent(wrapper)).toEqual([[133, 143]])
    expect(wrapper.emitted('setReturnMsg')).toHaveLength(1)
    expect(wrapper.findAll('.orientation')).toHaveLength(6)
  })

  it.each([
    ['Z9R', false, 'level'],
    ['Q-DOCK', true, 'noseUp'],
  ])('%s calibration shows six pictures of different poses, marked as the steps come', async (_, qDock, first) => {
    mountPanel(CalibrationPanel, { qDock }, (s) => (s.accelerometerInfo.startKey = true))
    const poses = wrapper.findAll('.orientation svg').map((p) => p.attributes('data-pose'))
    expect([poses.length, new Set(poses).size, poses[0]]).toEqual([6, 6, first])
    // six different drawings, not one picture under six names
    expect(new Set(wrapper.findAll('.orientation svg > g').map((g) => g.html())).size).toBe(6)
    store.accelerometerInfo.success = [0, 1]
    await flushPromises()
    expect(wrapper.findAll('.orientation').map((o) => o.classes().filter((c) => c !== 'orientation').join())).toEqual([
      'done', 'done', 'ongoing', '', '', '',
    ])
  })

  it('a gimbal move holds its mode for 500 ms; the first timer to fire cancels the latest', () => {
    mountPanel(GimbalPad, { ways: z9rPad })
    wrapper.vm.downward()
    expect([store.PTZInfo.mode, store.PTZInfo.angle.pitch]).toEqual([2, -90])
    vi.advanceTimersByTime(300)
    wrapper.vm.speedDrag('yaw', 40)
    expect(store.PTZInfo.mode).toBe(1)
    vi.advanceTimersByTime(200)
    expect(store.PTZInfo.mode).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
    wrapper.vm.speedRelease('yaw')
    expect(store.PTZInfo.speed.yaw).toBe(0)
  })

  // The pitch slider's range follows the mounting; its shown value must never pull the sent one.
  it.each([
    ['mounting unread', undefined, -30],
    ['mounted upward', 1, -30],
    ['mounted downward', 0, -90],
  ])('Downward sends −90° with the %s', async (_, mounting, shown) => {
    mountPanel(GimbalPad, { ways: z9rPad }, (s) => (s.Camera_mode = mounting))
    await wrapper.find('[data-action="downward"]').trigger('click')
    await flushPromises()
    expect(store.PTZInfo.angle.pitch).toBe(-90)
    // mode 2, then pitch −9000 as signed 16-bit little-endian
    expect(controlFrame(store).slice(25, 28)).toEqual([2, 0xd8, 0xdc])
    expect(wrapper.find('.angle-slider[data-axis="pitch"] [role="slider"]').attributes('aria-valuenow')).toBe(String(shown))
  })
})
