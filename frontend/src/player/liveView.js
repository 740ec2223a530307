// Pure parts of the live-view panel: the camera address check, the relay source text, and the
// frames and measurements made from what the operator draws over the picture.
import { buildFdFrame, buildTcpFrame, buildV1Frame } from '@/protocol/frames.js'
import { u16le } from '@/utils/bytes.js'

export const STREAM_NAME = 'Quvo'
export const DEFAULT_MAINSTREAM_URL = 'rtsp://192.168.144.119:8600/live1'

// Reference picture sizes: tracking boxes, and temperature points and areas.
export const TRACK_REF = { width: 1900, height: 1060 }
export const HEAT_REF = { width: 1920, height: 1080 }
const TRACK_MIN_PX = 10
const TRACK_MAX_PX = 260
const AREA_MIN_PERCENT = 2
const HEAT_X_MIN = 192
const HEAT_X_MAX = 1728

// The address becomes part of the transcoder's source text, where "#" starts options and
// blanks or quotes would split or change it.
const CAMERA_ADDRESS = /^rtsps?:\/\/[^\s#"'`\u0000-\u001f\u007f]+$/i

export function isCameraAddress(url) {
  return typeof url === 'string' && CAMERA_ADDRESS.test(url)
}

// The source text handed to StartStream, percent-encoded as a query component.
export function liveSource(url) {
  return encodeURIComponent(`ffmpeg:${url}#video=mjpeg#input=myinput`)
}

// The player's address: the page's own host, the relay's API port, the stream's WebSocket.
export function playerAddress(hostname, apiListenAddr) {
  return `http://${hostname}${apiListenAddr}/api/ws?src=${STREAM_NAME}&media=video`
}

const cut = Math.trunc
const zeros = (n) => Array(n).fill(0)

// A drawn box counts only when it spans more than 10 reference pixels each way.
export function isTrackBox(box) {
  return (
    box.sendW > (TRACK_MIN_PX / TRACK_REF.width) * 100 && box.sendH > (TRACK_MIN_PX / TRACK_REF.height) * 100
  )
}

// The box in reference pixels, shrunk about its centre to at most 260 × 260.
export function trackBoxPixels(box) {
  let x = cut((box.sendX * TRACK_REF.width) / 100)
  let y = cut((box.sendY * TRACK_REF.height) / 100)
  let w = cut((box.sendW * TRACK_REF.width) / 100)
  let h = cut((box.sendH * TRACK_REF.height) / 100)
  if (w > TRACK_MAX_PX) {
    x += (w - TRACK_MAX_PX) / 2
    w = TRACK_MAX_PX
  }
  if (h > TRACK_MAX_PX) {
    y += (h - TRACK_MAX_PX) / 2
    h = TRACK_MAX_PX
  }
  return { x: cut(x), y: cut(y), w, h }
}

const v1 = (store, set, id, data = []) =>
  buildV1Frame({ set, id, data, SEQ: store.SEQ, SENDER: store.SENDER, RECEIVER: store.RECEIVER })
const fd = (store, group, id, data) => buildFdFrame({ id: [0, group, id], seq: store.SEQ2, data })
const tcp = (payload) => buildTcpFrame(payload)

export function trackTcpFrames({ x, y, w, h }) {
  return [
    tcp([...zeros(9), 128, 0, 0, 0, 0]),
    tcp([...zeros(9), 130, ...u16le(x), ...u16le(y)]),
    tcp([...zeros(9), 131, ...u16le(w), ...u16le(h)]),
  ]
}

export function trackV1Frame(store, { x, y, w, h }) {
  return v1(store, 5, 22, [...u16le(x), ...u16le(y), ...u16le(w), ...u16le(h)])
}

export function trackCancelFrame(store) {
  return store.commMode === 'TCP' ? tcp([...zeros(9), 129, 0, 0, 0, 0]) : v1(store, 5, 24)
}

export function sdQueryFrame(store) {
  return store.commMode === 'TCP' ? tcp([114, 30]) : v1(store, 5, 16)
}

export function modeSwitchFrame(store) {
  return fd(store, 3, 0, [store.isVideo ? 0 : 1, 0])
}

// The frames of one shutter press in video mode on each kind of link, before `isClick`
// (recording) flips.
export function recordFrames(store) {
  const recording = store.isClick
  switch (store.commMode) {
    case 'Serial':
      return [v1(store, 5, 2, [recording ? 0 : 1])]
    case 'TCP':
      return [tcp([148, recording ? 0 : 1]), tcp([114, 29])]
    default:
      return [fd(store, 3, 3, [0, recording ? 2 : 1, ...zeros(52)])]
  }
}

export function photoFrame(store) {
  switch (store.commMode) {
    case 'Serial':
      return v1(store, 5, 0)
    case 'TCP':
      return tcp([147, 1])
    default:
      return fd(store, 3, 2, [0, 0, ...zeros(52)])
  }
}

// An area drawn in percent, measured in 1920 × 1080 pixels; null when outside the accepted range.
export function areaMeasurement(area) {
  const w = cut((area.sendW * HEAT_REF.width) / 100)
  const h = cut((area.sendH * HEAT_REF.height) / 100)
  const cx = cut((area.sendX * HEAT_REF.width) / 100) + w / 2
  const cy = cut((area.sendY * HEAT_REF.height) / 100) + h / 2
  const right = cx + w / 2
  const bottom = cy + h / 2
  if (right < HEAT_X_MIN || right > HEAT_X_MAX || bottom < 0 || bottom > HEAT_REF.height) return null
  return { w, h, cx, cy }
}

export function isArea(area) {
  return area.sendW > AREA_MIN_PERCENT && area.sendH > AREA_MIN_PERCENT
}

export function areaFrame(store, { w, h, cx, cy }) {
  return fd(store, 1, 16, [...u16le(w), ...u16le(h), ...u16le(cx), ...u16le(cy), 0])
}

export function pointMeasurement(x, y) {
  const px = cut((x * HEAT_REF.width) / 100)
  const py = cut((y * HEAT_REF.height) / 100)
  if (px < HEAT_X_MIN || px > HEAT_X_MAX || py < 0 || py > HEAT_REF.height) return null
  return { px, py }
}

export function pointFrame(store, { px, py }) {
  return fd(store, 1, 15, [...u16le(px), ...u16le(py), 0])
}

// Relay calls of one panel reach the relay in the order the panel made them: each bound call
// runs on a native thread of its own, so a call starts only when the one before has settled.
// A refused call is not reported and does not hold up the next.
export function createRelayQueue(bindings) {
  let tail = Promise.resolve()
  const enqueue = (call) => {
    const result = tail.then(call)
    tail = result.catch((er) => console.warn(er))
    return tail.then(() => result).catch(() => undefined)
  }
  return {
    stop: () => enqueue(() => bindings.StopStream()),
    start: (source) => enqueue(() => bindings.StartStream(source)),
    apiConfig: () => enqueue(() => bindings.GetAPIConfig()),
  }
}
