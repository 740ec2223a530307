// Commands of the V820S page's camera and rangefinder panels: V1 frames over serial, plain
// TCP frames (rangefinder: tunnel frames) over TCP. Each returns the list of frames to send.
import { u16le } from '@/utils/bytes.js'
import { cameraFrame, gimbalFrame, isTcp, plainFrame } from './v820sLink.js'

// Palette choice (0 to 5) to the camera's palette code.
export const PALETTE_CODES = [0, 1, 2, 4, 10, 5]
const ZOOM_MODE = 2
// The palette frame the camera's thermal core takes, carried inside the TCP payload.
const PALETTE_HEAD = [0xaa, 0x05, 0x01, 0x42, 0x02]
const PALETTE_TAIL = [0xeb, 0xaa]

export function paletteCoreFrame(code) {
  const body = [...PALETTE_HEAD, code]
  return [...body, body.reduce((a, b) => a + b, 0) % 256, ...PALETTE_TAIL]
}

// Zoom factors go out in tenths, as an unsigned 16-bit number.
const tenths = (zoom) => u16le(Math.round(Number(zoom) * 10))

export const visibleZoomFrames = (store, zoom) => [
  cameraFrame(store, { tcp: [113, 45, ...tenths(zoom)], set: 5, id: 4, data: [ZOOM_MODE, ...tenths(zoom)] }),
]

export const infraredZoomFrames = (store, zoom) => [
  cameraFrame(store, { tcp: [112, 29, ...tenths(zoom)], set: 5, id: 6, data: [ZOOM_MODE, ...tenths(zoom)] }),
]

export const outputFrames = (store, output) => [cameraFrame(store, { tcp: [155, output], set: 5, id: 8, data: [output] })]

// The M5-S takes the bare code first over TCP; both models then the palette frame.
export function paletteFrames(store, choice) {
  const code = PALETTE_CODES[choice] ?? 0
  const core = cameraFrame(store, { tcp: [161, ...paletteCoreFrame(code)], set: 3, id: 0, data: [code] })
  if (isTcp(store) && store.modelName === 'M5-S') return [plainFrame([161, code]), core]
  return [core]
}

export const addressFrames = (store, bytes) => [cameraFrame(store, { tcp: [141, ...bytes], set: 5, id: 10, data: bytes })]

// Rangefinder commands of set 4: single (0), continuous start (2), stop (4).
export const RANGE = { single: 0, start: 2, stop: 4 }
export const rangeFrames = (store, what) => [gimbalFrame(store, 4, RANGE[what])]

// Four decimal parts of one to three digits, each 0 to 255; the bytes, or null.
const ADDRESS = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/

export function parseCameraAddress(text) {
  const m = ADDRESS.exec(String(text ?? '').trim())
  if (!m) return null
  const bytes = m.slice(1).map(Number)
  return bytes.every((b) => b <= 255) ? bytes : null
}
