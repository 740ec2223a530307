// The V820S family's link: V1 frames over a serial port, TCP frames over TCP (plain frames
// for the camera's own commands, tunnel frames that carry a whole V1 frame to the gimbal).
// The gated send function, the queries after an open, the periodic control frame with its
// zoom query, and the two receive paths.
import { t } from '@/i18n'
import { buildTcpFrame } from '@/protocol/frames.js'
import { createTcpStreamParser } from '@/protocol/tcpStream.js'
import { nativeBindings } from '@/utils/native.js'
import { createWriteQueue } from '@/composables/writeQueue.js'
import { SEQ_LIMIT, controlFrame, v1Frame } from '@/views/z9r/z9rLink.js'

export const CONTROL_PERIOD_MS = 100
export const SECOND_QUERIES_MS = 600
// First payload byte of a tunnel frame, and of a plain reply that carries a V1 frame.
export const TUNNEL_TAG = 193
export const V1_REPLY_TAG = 0xc0
// Header-form replies with these second bytes are not the camera's answers.
const IGNORED_TCP_TAGS = [60, 63]
// Query payloads of the camera over TCP.
export const TCP_QUERY = { infrared: [114, 26], visible: [114, 27], output: [114, 28], sd: [114, 30] }
// The same queries as V1 commands of set 5 over serial.
const V1_QUERY = { infrared: 12, visible: 14, sd: 16, output: 20 }

export const isTcp = (store) => store.commMode === 'TCP'
export const plainFrame = (payload) => buildTcpFrame(payload)
export const tunnelFrame = (v1) => buildTcpFrame([TUNNEL_TAG, ...v1], false)

// A gimbal command: the V1 frame itself over serial, inside a tunnel frame over TCP.
export function gimbalFrame(store, set, id, data = []) {
  const v1 = v1Frame(store, set, id, data)
  return isTcp(store) ? tunnelFrame(v1) : v1
}

// A camera command: its plain TCP payload over TCP, its V1 frame over serial.
export function cameraFrame(store, { tcp, set, id, data = [] }) {
  return isTcp(store) ? plainFrame(tcp) : v1Frame(store, set, id, data)
}

const queryFrame = (store, what) => (isTcp(store) ? plainFrame(TCP_QUERY[what]) : v1Frame(store, 5, V1_QUERY[what]))

export function createSender(store, write = nativeBindings.WriteBytes) {
  const hand = createWriteQueue(write)
  function sendToDevice(frame) {
    if (!store.startRead) {
      store.pushMsg(t('openConnect'))
      return
    }
    if (store.commMode === 'TCP') {
      hand(Array.from(frame ?? []))
      return
    }
    if (store.commMode === 'UDP') return
    if (!frame || frame.length === 0) return
    store.SEQ = (store.SEQ + 1) % SEQ_LIMIT
    hand(Array.from(frame))
  }
  return { sendToDevice }
}

// Each frame is built when it goes out, so over serial it carries the SEQ of that moment.
// Over TCP the output and SD card queries follow 600 ms later, through `later`.
export function queryOnConnect(store, send, later) {
  if (isTcp(store)) {
    send(queryFrame(store, 'infrared'))
    send(queryFrame(store, 'visible'))
    return later(SECOND_QUERIES_MS, () => {
      send(queryFrame(store, 'sd'))
      send(queryFrame(store, 'output'))
    })
  }
  for (const what of ['infrared', 'visible', 'sd', 'output']) send(queryFrame(store, what))
  return 0
}

// The zoom shown in the main picture: visible for outputs 0 and 2, infrared for 1 and 3.
const MAIN_ZOOM = { 0: 'visible', 2: 'visible', 1: 'infrared', 3: 'infrared' }

// One period: the V1 2/0 control frame, then the zoom query of the main picture.
export function sendControlFrame(store, send) {
  const v1 = controlFrame(store)
  send(isTcp(store) ? tunnelFrame(v1) : v1)
  const zoom = MAIN_ZOOM[store.cameraInfo.videoOutput]
  if (zoom) send(queryFrame(store, zoom))
}

// The receive side of one page: hexadecimal text of each read in, whole frames out to
// `onV1` (V1 frames, from serial or out of TCP replies) and `onTcp` (header-form replies).
export function createReceiver(store, { parseAa, onV1, onTcp }) {
  const tcp = createTcpStreamParser()
  function fromTcp(frame) {
    if (frame[0] === 0x90 && frame[3] === V1_REPLY_TAG) {
      frame.slice(3, -1).forEach((b) => {
        const v1 = parseAa(b)
        if (v1) onV1(v1)
      })
    } else if (frame[0] === 0x91 && !IGNORED_TCP_TAGS.includes(frame[2])) {
      onTcp(frame)
    }
  }
  return {
    receive(bytes) {
      if (store.commMode === 'TCP') tcp.push(bytes).forEach(fromTcp)
      else if (store.commMode === 'Serial')
        bytes.forEach((b) => {
          const v1 = parseAa(b)
          if (v1) onV1(v1)
        })
    },
    // A new link starts without the half frame of the one before.
    reset: () => tcp.reset(),
  }
}
