// The Z9R page's reply table: the parameter block, acknowledgements, version and state
// reports. The upgrade replies are the upgrade controller's.
import { composeText, t } from '@/i18n'
import { s16FromLe } from '@/utils/bytes.js'

// Sub-commands of V0 133 whose acknowledgement is a write line: W(k).
const WRITE_ACKS = {
  160: 'SBUS.name2',
  161: 'PWM.name2',
  162: 'cameraSetting',
  163: 'PTZ.MaxSpeed',
  164: 'PTZ.FPVMode',
  165: 'Torque.name',
  166: 'photograph.Channel',
}
const PLAIN_ACKS = {
  128: 'calibration.stopEd',
  141: 'calibration.HallEd',
  142: 'calibration.ZeroEd',
  144: 'calibration.ActiveateEd',
  145: 'calibration.RestartEd',
}
// Accelerometer steps: (p[4], p[3]) of each orientation in turn.
const ACC_STEPS = ['64/0', '64/64', '64/128', '64/160', '64/192', '65/0']
export const ACC_DONE_MS = { Z9R: 4000, 'Q-DOCK': 8000 }

const bytesOf = (p) => (typeof p === 'number' ? [p] : Array.isArray(p) ? p : [])

// Fields of the parameter block by byte position (the V820S page reads the same).
export const BLOCK_BYTES = [
  'SBUS_pitch',
  'SBUS_yaw',
  'SBUS_return',
  'SBUS_mode',
  'PWM_pitch',
  'PWM_yaw',
  'PWM_return',
  'PWM_mode',
  'Camera_mode',
  'PTZ_pitch_max',
  'PTZ_yaw_max',
  'PTZ_FPV_mode',
  'SBUS_roll',
  'PTZ_roll_max',
  'SBUS_lock',
  'PWM_return2',
]
const BLOCK_WORDS = [
  [16, 'Torque_yaw_max'],
  [18, 'Torque_roll_max'],
  [20, 'Torque_pitch_max'],
]
const BLOCK_DIRECTIONS = [
  [24, 'SBUS_pitch_Direction'],
  [25, 'SBUS_roll_Direction'],
  [26, 'SBUS_yaw_Direction'],
  [27, 'PWM_pitch_Direction'],
  [28, 'PWM_yaw_Direction'],
]
const STATE_CHANNELS = [
  [35, 'SBUS_pitch_Value'],
  [37, 'SBUS_roll_Value'],
  [39, 'SBUS_yaw_Value'],
  [41, 'SBUS_return_Value'],
  [43, 'SBUS_lock_Value'],
  [45, 'PWM_pitch_Value'],
  [47, 'PWM_yaw_Value'],
  [49, 'PWM_return_Value'],
]

// `ctx` = { log(text), later(ms, fn), upgrade } where upgrade handles 0/12, 0/14 and 0/16.
export function createFrameHandlers(store, ctx) {
  const { log, later, upgrade } = ctx

  function parameterBlock(payload) {
    const p = bytesOf(payload)
    const has = (...idx) => idx.every((i) => i < p.length)
    const s16 = (a) => s16FromLe([p[a], p[a + 1]])
    BLOCK_BYTES.forEach((field, i) => {
      if (has(i)) store[field] = p[i]
    })
    BLOCK_WORDS.forEach(([i, field]) => {
      if (has(i, i + 1)) store[field] = s16(i)
    })
    if (has(22)) store.Photograph_pictures = p[22] > 16 ? 0 : p[22]
    if (has(23)) store.Photograph_video = p[23] > 16 ? 0 : p[23]
    BLOCK_DIRECTIONS.forEach(([i, field]) => {
      if (has(i)) store[field] = p[i]
    })
    log(t('Parameter'))
  }

  function accelerometer(p) {
    const info = store.accelerometerInfo
    if (!info.startKey) {
      info.startKey = true
      info.current = undefined
      info.success = []
      log(t('calibration.AccIng'))
    }
    const step = ACC_STEPS.indexOf(`${p[4]}/${p[3]}`)
    if (step < 0) {
      info.current = undefined
      info.success = []
      return
    }
    info.current = step
    info.success = Array.from({ length: step + 1 }, (_, i) => i)
    if (step === ACC_STEPS.length - 1) {
      later(ACC_DONE_MS[store.modelName] ?? ACC_DONE_MS.Z9R, () => {
        info.startKey = false
        log(t('calibration.AccEd'))
      })
    }
  }

  function acknowledgement(payload) {
    const p = bytesOf(payload)
    const sub = p[0]
    if (WRITE_ACKS[sub]) log(composeText('Write', 'Space', WRITE_ACKS[sub], 'Space', 'success'))
    else if (PLAIN_ACKS[sub]) log(t(PLAIN_ACKS[sub]))
    else if (sub === 143) accelerometer(p)
  }

  function version(payload) {
    const p = bytesOf(payload)
    if (p.length < 8) return
    store.firmwareVersion = [p[7], p[6], p[5], p[4]].map(String).join('')
    log(`${t('Version2')}: ${store.firmwareVersion}`)
  }

  function stateReport(payload) {
    const p = bytesOf(payload)
    const has = (i) => i + 1 < p.length
    const s16 = (a) => s16FromLe([p[a], p[a + 1]])
    const set = (target, axis, i) => {
      if (has(i)) target[axis] = s16(i) / 100
    }
    const { IMUInfo, hallInfo } = store.PTZInfo
    set(IMUInfo, 'pitch', 0)
    set(IMUInfo, 'roll', 2)
    set(IMUInfo, 'yaw', 4)
    set(hallInfo, 'yaw', 10)
    set(hallInfo, 'roll', 12)
    set(hallInfo, 'pitch', 14)
    STATE_CHANNELS.forEach(([i, field]) => {
      if (has(i)) store[field] = s16(i)
    })
  }

  return {
    und: { 193: parameterBlock, 134: acknowledgement },
    0: {
      2: version,
      12: (p) => upgrade.onStartReply(p),
      14: () => {},
      16: (p) => upgrade.onFinishReply(p),
    },
    1: { 0: stateReport },
  }
}
