// The Z9R family's link: the gated send function with its sequence counter, the queries sent
// after every open, the periodic control frame, and reading received 0xAA frames.
import { t } from '@/i18n'
import { buildV0Frame, buildV1Frame, getFrameVersion } from '@/protocol/frames.js'
import { s16le } from '@/utils/bytes.js'
import { nativeBindings } from '@/utils/native.js'
import { createWriteQueue } from '@/composables/writeQueue.js'

// SEQ carries 0 to 65533, then 0 again.
export const SEQ_LIMIT = 65534
export const CONTROL_PERIOD_MS = 100

export function createSender(store, write = nativeBindings.WriteBytes) {
  const hand = createWriteQueue(write)
  function sendToDevice(frame) {
    if (!store.portSwitch) {
      store.pushMsg(t('openSerial'))
      return
    }
    if (!frame || frame.length === 0) return
    store.SEQ = (store.SEQ + 1) % SEQ_LIMIT
    hand(Array.from(frame))
  }
  return { sendToDevice }
}

// A V1 frame with the store's SEQ, SENDER and RECEIVER unless `extra` says otherwise.
export function v1Frame(store, set, id, data = [], extra = {}) {
  return buildV1Frame({ set, id, data, SEQ: store.SEQ, SENDER: store.SENDER, RECEIVER: store.RECEIVER, ...extra })
}

export const v0Frame = (id, data = []) => buildV0Frame({ id, data })

// Read the parameter block, then the firmware version.
export function queryOnConnect(store, send) {
  send(v0Frame(192))
  send(v1Frame(store, 0, 1))
}

const zeros = (n) => Array(n).fill(0)
const centi = (v) => Math.trunc(Number(v || 0) * 100)

// V1 2/0: 14 zeros, the mode, pitch, roll and yaw × 100 as s16le (speeds in mode 1, else
// angles), 16 zeros.
export function controlFrame(store) {
  const ptz = store.PTZInfo
  const axes = ptz.mode === 1 ? ptz.speed : ptz.angle
  const values = [axes.pitch, axes.roll, axes.yaw].flatMap((v) => s16le(centi(v)))
  return v1Frame(store, 2, 0, [...zeros(14), ptz.mode & 0xff, ...values, ...zeros(16)])
}

// Version, group key, id, payload and sequence word of a received frame, or null for
// versions other than 0 and 1. A one-byte payload is handed over as that byte's value.
export function readAaFrame(frame) {
  if (!frame || frame.length < 6) return null
  const version = getFrameVersion(frame)
  let key, id, start
  if (version === 0) {
    ;[key, id, start] = ['und', frame[4], 5]
  } else if (version === 1) {
    if (frame.length < 13) return null
    ;[key, id, start] = [frame[9], frame[10], 11]
  } else {
    return null
  }
  const bytes = Array.from(frame.slice(start, frame.length - 2))
  const payload = bytes.length === 1 ? bytes[0] : bytes
  return { version, key, id, payload, seq: frame[4] | (frame[5] << 8) }
}

// The dispatcher: V0 132 is dropped; a handled frame then goes to `continueUpgrade`.
export function createDispatcher(frameHandlers, continueUpgrade) {
  return function onDeviceFrame(frame) {
    const f = readAaFrame(frame)
    if (!f || (f.key === 'und' && f.id === 132)) return
    const handler = frameHandlers[f.key]?.[f.id]
    if (!handler) return
    handler(f.payload)
    continueUpgrade(f.key, f.id, f.seq)
  }
}
