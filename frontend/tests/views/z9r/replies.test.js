import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setLanguage } from '@/i18n'
import { buildV0Frame, buildV1Frame } from '@/protocol/frames.js'
import { isNewFormat, photoChannelsFrame, sbusWriteFrame } from '@/protocol/sbus.js'
import { useStateStore } from '@/store'
import { createTimers } from '@/composables/timers.js'
import { controlFrame, createDispatcher, createSender } from '@/views/z9r/z9rLink.js'
import { createFrameHandlers } from '@/views/z9r/z9rReplies.js'
import { pwmFrame, speedsFrame, torqueFrame } from '@/views/z9r/z9rFrames.js'

const lines = (store) => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))
const payload = (frame) => frame.slice(5, -2)

let store, onDeviceFrame, continueUpgrade
beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  setLanguage('zh')
  store = useStateStore()
  store.modelName = 'Z9R'
  continueUpgrade = vi.fn()
  const upgrade = { onStartReply: vi.fn(), onFinishReply: vi.fn() }
  const handlers = createFrameHandlers(store, { log: (t) => store.pushMsg(t), later: createTimers().later, upgrade })
  onDeviceFrame = createDispatcher(handlers, continueUpgrade)
  return () => vi.useRealTimers()
})

const v0 = (id, data) => onDeviceFrame(buildV0Frame({ id, data }))
const v1 = (set, id, data, SEQ = 0) => onDeviceFrame(buildV1Frame({ set, id, data, SEQ, SENDER: 8, RECEIVER: 16 }))

describe('reply table', () => {
  it('the parameter block fills its fields; channels above 16 become 0; a short block keeps the rest', () => {
    const p = Array.from({ length: 29 }, (_, i) => i + 1)
    p[22] = 17
    p[23] = 16
    v0(193, p)
    expect([store.SBUS_pitch, store.PWM_return2, store.Torque_yaw_max, store.Torque_pitch_max]).toEqual([1, 16, 18 * 256 + 17, 22 * 256 + 21])
    expect([store.Photograph_pictures, store.Photograph_video]).toEqual([0, 16])
    expect([store.PWM_pitch_Direction, store.PWM_yaw_Direction]).toEqual([28, 29])
    v0(193, [9, 9])
    expect([store.SBUS_pitch, store.SBUS_yaw, store.SBUS_return]).toEqual([9, 9, 3])
    expect(lines(store)).toEqual(['读取参数成功', '读取参数成功'])
  })

  it.each([
    [[160], '写入SBUS成功'],
    [[166, 0], '写入拍照录像通道成功'],
    [[165], '写入力矩设置成功'],
    [[128], '电机已停止'],
    [[145], '重启成功'],
  ])('acknowledgement %j logs %s', (p, line) => {
    v0(134, p)
    expect(lines(store)).toEqual([line])
  })

  it('accelerometer steps fill success; the last ends the calibration 4 s later', () => {
    const step = (a, c) => v0(134, [143, 0, 0, c, a])
    step(64, 0)
    step(64, 64)
    expect(store.accelerometerInfo.success).toEqual([0, 1])
    step(64, 128)
    step(64, 160)
    step(64, 192)
    step(65, 0)
    expect(store.accelerometerInfo).toMatchObject({ startKey: true, current: 5, success: [0, 1, 2, 3, 4, 5] })
    vi.advanceTimersByTime(3999)
    expect(store.accelerometerInfo.startKey).toBe(true)
    vi.advanceTimersByTime(1)
    expect(store.accelerometerInfo.startKey).toBe(false)
    expect(lines(store).at(-1)).toBe('加速度计校准成功')
    step(1, 2)
    expect(store.accelerometerInfo.success).toEqual([])
  })

  it('version, state report; V0 132 and frames without a handler are dropped', () => {
    v1(0, 2, [0, 0, 0, 0, 56, 0, 0, 1])
    expect(store.firmwareVersion).toBe('10056')
    expect(isNewFormat(store.firmwareVersion)).toBe(true)
    expect(isNewFormat('10055')).toBe(false)
    const report = Array(51).fill(0)
    report.splice(0, 2, 0x2e, 0xfb) // -1234
    report.splice(14, 2, 0x10, 0x27) // 10000
    v1(1, 0, report)
    expect([store.PTZInfo.IMUInfo.pitch, store.PTZInfo.hallInfo.pitch]).toEqual([-12.34, 100])
    v0(132, [1])
    v1(7, 7, [1])
    expect(continueUpgrade.mock.calls).toEqual([[0, 2, 0], [1, 0, 0]])
    v1(0, 14, [0], 40000)
    expect(continueUpgrade.mock.calls.at(-1)).toEqual([0, 14, 40000])
  })
})

describe('frames', () => {
  it('SEQ carries 0 to 65533, then 0', () => {
    store.portSwitch = true
    const { sendToDevice } = createSender(store, () => Promise.resolve())
    store.SEQ = 65533
    sendToDevice(controlFrame(store))
    expect(store.SEQ).toBe(0)
  })

  it('S.BUS old and new format, and the photo channels', () => {
    Object.assign(store, { SBUS_pitch: 1, SBUS_yaw: 2, SBUS_lock: 3, SBUS_return: 4, SBUS_mode: 1, SBUS_roll: 5 })
    expect(payload(sbusWriteFrame(store, false))).toEqual([160, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 4, 0, 1, 0, 5, 0])
    Object.assign(store, { SBUS_pitch: 3, SBUS_pitch_Direction: 0, SBUS_roll_Direction: 1, SBUS_yaw_Direction: 1 })
    const p = payload(sbusWriteFrame(store, true))
    expect([p.slice(1, 5), p.slice(15, 19)]).toEqual([[3, 0, 0, 0], [5, 0x80, 0, 0]])
    Object.assign(store, { Photograph_pictures: 6, Photograph_video: 7 })
    expect(payload(photoChannelsFrame(store))).toEqual([166, 6, 0, 0, 0, 7, 0, 0, 0])
  })

  it('PWM formats, a Q-DOCK second function NONE, speeds and torque layouts', () => {
    Object.assign(store, { PWM_pitch: 3, PWM_pitch_Direction: 1, PWM_return2: 255 })
    expect(payload(pwmFrame(store, true)).slice(1, 5)).toEqual([3, 0x80, 0, 0])
    expect(payload(pwmFrame(store, false)).slice(1, 5)).toEqual([3, 0, 0, 0])
    expect(payload(pwmFrame(store, false)).slice(15)).toEqual([255, 0])
    Object.assign(store, { PTZ_pitch_max: 10, PTZ_yaw_max: 20, PTZ_roll_max: undefined })
    expect(payload(speedsFrame(store))).toEqual([163, 10, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])
    Object.assign(store, { Torque_yaw_max: 30000, Torque_roll_max: 2, Torque_pitch_max: 3 })
    expect(payload(torqueFrame(store)).slice(0, 5)).toEqual([165, 0x30, 0x75, 0, 0])
  })
})
