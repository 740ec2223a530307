// The V820S page's two reply tables: V0 and V1 frames (from serial, or out of TCP replies)
// by command set and id, and the camera's header-form TCP replies by command. The upgrade
// replies are the upgrade controller's.
import { composeText, t } from '@/i18n'
import { s16FromLe } from '@/utils/bytes.js'
import { BLOCK_BYTES } from '@/views/z9r/z9rReplies.js'

const bytesOf = (p) => (typeof p === 'number' ? [p] : Array.isArray(p) ? p : [])

const MAX_CHANNEL = 16
const WRITE_ACKS = { 160: { text: 'SBUS' }, 166: 'photograph.Channel' }

// Result 1 is success, 2 failure; the line is the label followed by the result's text.
export function createReporter(store) {
  return function reportResult(result, label) {
    if (result === 1) store.pushMsg(label + t('command2'))
    else if (result === 2) store.pushMsg(label + t('command3'))
  }
}

// Signed 16-bit little-endian value at byte `a` of the payload, or undefined when missing.
function s16At(payload, a) {
  const p = bytesOf(payload)
  return a + 1 < p.length ? s16FromLe([p[a], p[a + 1]]) : undefined
}

// Each zoom lets exactly one report through after the page opens: `page.firstZoom` holds
// { visibleLight, infrared } flags, set true when the page is created.
function firstZoom(store, page, field, value) {
  if (value === undefined || !page.firstZoom[field]) return
  page.firstZoom[field] = false
  store.cameraInfo[field] = value / 10
}

function setOutput(store, value) {
  if (value !== undefined) store.cameraInfo.videoOutput = value
}

// The card state word: 0 means no usable card.
function setSd(store, value) {
  if (value !== undefined) store.sdErr = value === 0
}

// `ctx` = { reportResult, upgrade, page } with page.firstZoom as above.
export function createFrameHandlers(store, { reportResult, upgrade, page }) {
  const report = (key) => (p) => reportResult(p, t(key))

  function parameterBlock(payload) {
    const p = bytesOf(payload)
    BLOCK_BYTES.forEach((field, i) => {
      if (i < p.length) store[field] = p[i]
    })
    if (p.length > 22) store.Photograph_pictures = p[22] > MAX_CHANNEL ? 0 : p[22]
    if (p.length > 23) store.Photograph_video = p[23] > MAX_CHANNEL ? 0 : p[23]
    store.pushMsg(t('Parameter'))
  }

  function acknowledgement(payload) {
    const what = WRITE_ACKS[bytesOf(payload)[0]]
    if (what) store.pushMsg(composeText('Write', 'Space', what, 'Space', 'success'))
  }

  function version(payload) {
    const p = bytesOf(payload)
    if (p.length < 8) return
    const digits = [p[7], p[6], p[5], p[4]].map((b) => b.toString(16).padStart(2, '0')).join('')
    store.pushMsg(t('Upgrade.Version') + digits)
  }

  function stateReport(payload) {
    const set = (target, axis, i) => {
      const v = s16At(payload, i)
      if (v !== undefined) target[axis] = v / 100
    }
    const { IMUInfo, hallInfo } = store.PTZInfo
    set(IMUInfo, 'pitch', 0)
    set(IMUInfo, 'roll', 2)
    set(IMUInfo, 'yaw', 4)
    set(hallInfo, 'yaw', 10)
    set(hallInfo, 'roll', 12)
    set(hallInfo, 'pitch', 14)
  }

  // The distance word: −1 means no reading; tenths of a metre otherwise.
  const distanceOf = (p) => s16At(p, 1)

  function singleRange(p) {
    reportResult(bytesOf(p)[0], t('Distance.Single'))
    const d = distanceOf(p)
    if (d === undefined) return
    if (d !== -1) store.distance = d / 10
    store.distanceRes = d !== -1
  }

  function continuousRange(p) {
    const state = bytesOf(p)[0]
    if (state === 0) reportResult(1, t('Distance.Start'))
    else if (state === 1) store.distanceRes = true
    else if (state === 2) store.distanceRes = false
    const d = distanceOf(p)
    if (d !== undefined && d !== -1) store.distance = d / 10
  }

  function photo(p) {
    if (p !== 1) return
    reportResult(1, t('Photograph'))
    store.aniPhoto = false
  }

  function record(p) {
    if (p !== 1) return
    store.isClick = !store.isClick
    reportResult(1, t(store.isClick ? 'startVideo' : 'stopVideo'))
  }

  function trackingStart(p) {
    reportResult(p, t('StartTracking'))
    if (p === 0) {
      store.track.isClick = false
      store.track.moveIng = false
    }
  }

  return {
    und: { 193: parameterBlock, 134: acknowledgement },
    0: {
      2: version,
      12: (p) => upgrade.onStartReply(p),
      // Handled so that the chunk acknowledgement reaches `continueUpgrade`.
      14: () => {},
      16: (p) => upgrade.onFinishReply(p),
    },
    1: { 0: stateReport },
    3: { 1: report('CameraText.color') },
    4: { 1: singleRange, 3: continuousRange, 5: report('Distance.Stop') },
    5: {
      1: photo,
      3: record,
      5: report('CameraText.visibleLightZoom'),
      7: report('CameraText.infraredZoom'),
      9: report('CameraText.output'),
      11: report('CameraText.ip'),
      13: (p) => firstZoom(store, page, 'infrared', s16At(p, 1)),
      15: (p) => firstZoom(store, page, 'visibleLight', s16At(p, 1)),
      17: (p) => setSd(store, s16At(p, 1)),
      21: (p) => setOutput(store, s16At(p, 1)),
      23: trackingStart,
      25: report('StopTracking'),
    },
  }
}

// Key 145 (0x91): the camera's answers over TCP, by command (byte 3 of the frame).
export function createTcpReplyHandlers(store, { reportResult, page }) {
  const success = (key) => () => reportResult(1, t(key))
  return {
    145: {
      26: (p) => firstZoom(store, page, 'infrared', s16At(p, 0)),
      27: (p) => firstZoom(store, page, 'visibleLight', s16At(p, 0)),
      28: (p) => setOutput(store, s16At(p, 0)),
      30: (p) => setSd(store, s16At(p, 0)),
      112: success('CameraText.infraredZoom'),
      113: success('CameraText.visibleLightZoom'),
      141: success('CameraText.ip'),
      148: () => reportResult(1, t(store.isClick ? 'startVideo' : 'stopVideo')),
      155: success('CameraText.output'),
      161: success('CameraText.color'),
    },
  }
}

// A header-form reply: the command is byte 3, the payload the bytes after it up to the sum.
export function createTcpDispatcher(tcpReplyHandlers) {
  return function onTcpReply(frame) {
    if (!frame || frame.length < 5) return
    const bytes = Array.from(frame.slice(4, -1))
    const payload = bytes.length === 1 ? bytes[0] : bytes
    tcpReplyHandlers[frame[0]]?.[frame[3]]?.(payload)
  }
}
