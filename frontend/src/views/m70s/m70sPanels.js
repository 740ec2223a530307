// Payloads and rules of the M70S settings panels, kept apart from the components so that every
// byte the panels send can be checked without a page.
import { u16le } from '@/utils/bytes.js'

const zeros = (n) => Array(n).fill(0)

// Direction pad (0/16): action, yaw (0 left, 1 right, 2 hold), pitch (0 up, 1 down, 2 hold), 0.
export const HOLD_FRAME = [0, 2, 2, 0]
export const DOWNWARD_FRAME = [0x20, 0, 0, 0]
export const PAD_REPEAT_MS = 300

// A cell's value in `getControlList2`: ['pitch', -1 up | 1 down], ['yaw', -1 left | 1 right], ['home'].
export function padFrame(value) {
  const [axis, dir] = value ?? []
  if (axis === 'home') return [0x10, 0, 0, 0]
  if (axis === 'pitch') return [0, 2, dir < 0 ? 0 : 1, 0]
  if (axis === 'yaw') return [0, dir < 0 ? 0 : 1, 2, 0]
  return null
}

// 0/18: pitch sign (1 when negative), |pitch| × 100, azimuth sign (1 when 0 or more), |azimuth| × 100, 0.
export function anglePayload(pitch, azimuth) {
  const p = Number(pitch) || 0
  const a = Number(azimuth) || 0
  return [
    p < 0 ? 1 : 0,
    ...u16le(Math.round(Math.abs(p) * 100)),
    a < 0 ? 0 : 1,
    ...u16le(Math.round(Math.abs(a) * 100)),
    0,
  ]
}

export const VISIBLE_ZOOM_MAX = { M70S: 160, 'M70S MINI': 80, 'M5S-V2': 40, 'Z5-O2': 40 }
export const visibleZoomMax = (model) => VISIBLE_ZOOM_MAX[model] ?? 40

// 3/4: 0, then the zoom in tenths. Rounded: 2.3 × 10 is 22.999… in floating point.
export const visibleZoomPayload = (zoom) => [0, ...u16le(Math.round(Number(zoom) * 10))]
// 1/5
export const infraredZoomPayload = (zoom) => [Number(zoom), 0]

// 3/6 continuous zoom
export const ZOOM_IN = [0, 0]
export const ZOOM_OUT = [1, 0]
export const ZOOM_STOP = [2, 0]
export const INFRARED_QUERY = [1, 0]

export const TRACK_CLASSES = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]

// 3/25 from the tracking panel: 1 on / 2 off, 0, one byte per class (its number when chosen).
export function recognitionPayload(on, chosen = []) {
  const set = new Set(chosen)
  return [on ? 1 : 2, 0, ...TRACK_CLASSES.map((c) => (set.has(c) ? c : 0))]
}
// 3/25 from the camera panel's recognition switch.
export const recognitionSwitchPayload = (on) => [on ? 1 : 2, ...zeros(11)]

// 3/24 code for a chosen output; visible light above 3.4 × zoom takes the zoom lens code.
export function outputCode(output, visibleLight) {
  if (output === 0) return 0
  if (output === 1) return Number(visibleLight) > 3.4 ? 6 : 5
  return 7
}

export const REFUSE_TRACKING = {
  zh: '请先关闭框选追踪与识别追踪后再次尝试!',
  en: 'Please close the box selection tracking and recognition tracking first and try again!',
}
export const REFUSE_MEASURING = {
  zh: '请先关闭测温后再次尝试!',
  en: 'Please turn off the temperature measurement first and try again!',
}

// Why an output change must wait, or null when it may go ahead.
export function outputRefusal(store) {
  if (store.M70SInfo.OpenBoxSelection || store.M70SInfo.TrackSwitch) return REFUSE_TRACKING
  const t = store.temperatureInfo
  if (t.rangeArr.length > 0 || t.dotArr.length > 0) return REFUSE_MEASURING
  return null
}

// Which camera controls show, by model, output, live-view type and link.
export function cameraVisibility({ modelName, videoOutput, videoType, commMode }) {
  const serial = commMode === 'Serial'
  return {
    output: videoType === 'videoAdress' && modelName !== 'Z5-O2',
    palette: videoOutput !== 1,
    infraredImage: videoOutput !== 1 && modelName !== 'M70S',
    mediaResolution: videoOutput === 1 && !serial,
    tracking: videoOutput !== 2,
    superResolution: videoOutput === 0 && ['M70S MINI', 'M5S-V2', 'Z5-O2'].includes(modelName),
    temperature: videoOutput === 0 && !serial,
  }
}

export const valuePayload = (value) => [...u16le(Number(value) || 0), 0] // 1/11, 1/12
export const denoisePayload = (on, level) => [on ? 1 : 0, ...u16le(Number(level) || 0)] // 1/13
export const enhancePayload = (on, level) => [on ? Number(level) || 0 : 0, 0] // 1/14

export const STREAM_RESET_MS = 1500

// S.BUS: 16 is "NONE", channel n is coded n − 1.
export const SUBS_OPTIONS = [
  { value: 16, label: 'NONE' },
  ...Array.from({ length: 16 }, (_, i) => ({ value: i, label: `CH${i + 1}` })),
]
export const SUBS_ROWS = [
  ['M70S.Push_flow_settings', 'subs1'],
  ['M70S.Pan_tilt_pitch', 'subs5'],
  ['M70S.Zoom_setting', 'subs2'],
  ['M70S.Gimbal_heading', 'subs6'],
  ['M70S.Photo_settings', 'subs3'],
  ['M70S.Returning_to_China', 'subs7'],
  ['M70S.Video_recording_settings', 'subs4'],
  ['M70S.IR_pseudo_color', 'subs8', ['M70S MINI', 'M5S-V2']],
]
export const subsRows = (model) => SUBS_ROWS.filter(([, , only]) => !only || only.includes(model))
export const subsPayload = (info) => [1, 2, 3, 4, 5, 6, 7, 8].map((n) => Number(info[`subs${n}`]) || 0)
export const rangePayload = (max, min) => [...u16le(Number(max) || 0), ...u16le(Number(min) || 0), 0]
export const RANGE_MAX = 2047
export const RANGE_CHECK_MS = 200
export const RANGE_WARNING = '最小值需要小于最大值'
export const hasRangeSection = (model) => model !== 'M70S MINI'

// A camera network field: empty is 0, otherwise a whole number 0 to 255, nothing else.
export function ipFieldByte(text) {
  const s = String(text ?? '').trim()
  if (s === '') return 0
  if (!/^\d+$/.test(s)) return null
  const n = Number(s)
  return n <= 255 ? n : null
}

export const IP_ROWS = [
  ['ip', 'M70S.camera_ip_setting', '.'],
  ['mask', 'M70S.camera_ip_mask', ':'],
  ['gateway', 'M70S.camera_ip_gateway', ':'],
]

// 3/17: 0, address, mask, gateway; or the first field that is refused.
export function ipPayload(camera) {
  const out = [0]
  for (const [row, label] of IP_ROWS) {
    for (let i = 0; i < 4; i++) {
      const text = camera[row]?.[i]?.value
      const b = ipFieldByte(text)
      if (b === null) return { error: { row, label, index: i, text: String(text) } }
      out.push(b)
    }
  }
  return { payload: out }
}

export const SETTING_TABS = [
  ['PTZControl', null],
  ['CameraSettings', null],
  ['channel', null],
  ['ipSetting', null],
  ['ranging', (m) => m !== 'M5S-V2' && m !== 'Z5-O2'],
  ['track', (m) => m === 'M70S'],
]
export const settingTabs = (model) => SETTING_TABS.filter(([, when]) => !when || when(model)).map(([n]) => n)
