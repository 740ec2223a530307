// Send side of the M70S family page: the gated send function, the queries sent after every
// link open, and the address histories of the link panel.
import { t } from '@/i18n'
import { buildFdFrame } from '@/protocol/frames.js'
import { initialTrack } from '@/store'
import { u16le, u32le } from '@/utils/bytes.js'
import { nativeBindings } from '@/utils/native.js'
import { createWriteQueue } from '@/composables/writeQueue.js'

export { HISTORY_LIMIT, addToHistory, readHistory, storeHistory } from '@/composables/addressHistory.js'

export const LOCAL_UDP_PORT = 5173
export const UDP_IP_KEY = 'formaludpIp'
export const UDP_PORT_KEY = 'formalUdpPort1'
export const DEFAULT_UDP_PORT = 1030
// The M70S keeps its clock 16 hours ahead of UTC.
export const M70S_CLOCK_SHIFT_MS = 57_600_000

export const RESOLUTION_LISTS = {
  M70S: {
    PhotoResolutionList: [
      { value: 20, label: '8000 * 6000' },
      { value: 21, label: '4000 * 3000' },
    ],
    VideoResolutionList: [
      { value: 54, label: '4000 * 3000' },
      { value: 38, label: '3840 * 2160' },
      { value: 8, label: '1920 * 1080' },
    ],
  },
  other: {
    PhotoResolutionList: [
      { value: 128, label: '3840 * 2160' },
      { value: 134, label: '1920 * 1080' },
    ],
    VideoResolutionList: [
      { value: 38, label: '3840 * 2160' },
      { value: 8, label: '1920 * 1080' },
    ],
  },
}

export function createSender(store, write = nativeBindings.WriteBytes) {
  const hand = createWriteQueue(write)

  function sendToDevice(frame, gated) {
    if (!store.startRead && gated !== false) {
      store.pushMsg(t('openConnect'))
      return
    }
    if (!frame || frame.length === 0) return
    store.SEQ2 += 1
    if (store.SEQ2 >= 255) store.SEQ2 = 0
    hand(Array.from(frame))
  }
  // Builds group/id with the current SEQ2 and sends it at once.
  function send(group, id, data, gated) {
    sendToDevice(buildFdFrame({ id: [0, group, id], seq: store.SEQ2, data }), gated)
  }
  return { sendToDevice, send }
}

// 3/14 payload: milliseconds since 1970 (u64 LE), the zone offset in minutes (s32 LE), 4 zeros.
export function timePayload(modelName, now = new Date()) {
  const ms = BigInt(now.getTime() + (modelName === 'M70S' ? M70S_CLOCK_SHIFT_MS : 0))
  const lo = Number(ms & 0xffffffffn)
  const hi = Number((ms >> 32n) & 0xffffffffn)
  return [...u32le(lo), ...u32le(hi), ...u32le(now.getTimezoneOffset()), 0, 0, 0, 0]
}

const zeros = (n) => Array(n).fill(0)

// 3/36 payload: 1 while box tracking is on, else 2; the box (|x|, |y|, |w|, |h| u16 LE); 0.
export function boxSelectionPayload(info) {
  const b = info.OpenBoxSelectionData
  const box = [b.BoxSelectionX, b.BoxSelectionY, b.BoxSelectionW, b.BoxSelectionH]
  return [info.OpenBoxSelection ? 1 : 2, ...box.flatMap((v) => u16le(Math.abs(v))), 0]
}

export function runInitFn(store, send, now = new Date()) {
  send(3, 14, timePayload(store.modelName, now))
  send(3, 20, [1, 0, 0])
  send(0, 24, [1, 0])
  send(3, 23, [1, 0])
  send(3, 36, [2, ...zeros(9)])
  send(3, 25, [2, ...zeros(11)])

  const info = store.M70SInfo
  const lists = RESOLUTION_LISTS[store.modelName === 'M70S' ? 'M70S' : 'other']
  info.PhotoResolutionList = lists.PhotoResolutionList.map((e) => ({ ...e }))
  info.VideoResolutionList = lists.VideoResolutionList.map((e) => ({ ...e }))

  info.OpenBoxSelection = false
  info.TrackSwitch = false
  Object.assign(info.OpenBoxSelectionData, { BoxSelectionX: 0, BoxSelectionY: 0, BoxSelectionW: 0, BoxSelectionH: 0 })
  store.track = initialTrack()
  store.temperatureInfo.rangeArr = []
  store.temperatureInfo.isClick = false

  send(1, 0, [1, 0])
  send(2, 0, [1, 0])
  send(5, 2, [1, 0])
  info.OpenRecognition = false
  send(3, 25, [2, ...zeros(11)])
}
