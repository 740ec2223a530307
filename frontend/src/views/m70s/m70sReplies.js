// Reply side of the M70S family page: reading FD frames, status lines, and the reply table
// that decodes each group/id into the store.
import { composeText } from '@/i18n'
import { bitField, s16FromLe } from '@/utils/bytes.js'

export const STATUS_KEYS = [
  'success',
  'fail',
  'unknown_error',
  'verification_failed',
  'timeout',
  'md5_verification_failed',
  'insufficient_system_space',
  'data_length_err',
  'repeated_requests',
  'file_not',
]

// The status line for a reply, or null for a status outside the table. `label` is a list of
// message keys (or {text}) that goes before the `Space` entry and the result.
export function statusLine(status, ...label) {
  const key = Number.isInteger(status) ? STATUS_KEYS[status] : undefined
  return key ? composeText(...label, 'Space', key) : null
}

const two = (n) => String(n).padStart(2, '0')

export function formatRecordTime(seconds, blocks) {
  if (typeof seconds !== 'number' || Number.isNaN(seconds) || seconds < 0) return '00:00:00'
  const total = Math.floor(seconds) + blocks * 300
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  return `${two(h)}:${two(m)}:${two(total % 60)}`
}

// Group, id, payload and status word of a received FD frame, or null when it is too short to
// hold them. The status word is read only from payload bytes, never from the check bytes.
export function readFdFrame(frame) {
  if (!frame || frame.length < 12) return null
  const payload = Array.from(frame.slice(10, frame.length - 2))
  const status = payload.length >= 2 ? s16FromLe(payload) : NaN
  return { group: frame[8], id: frame[7], payload, status }
}

// Builds the reply table. `page.firstZoom` is the page's own one-shot flag; `report(status,
// ...label)` writes a status line to the message log.
export function createFrameHandlers(store, page, report) {
  const ignore = () => {}
  // Reads stop at the end of the payload: a short reply leaves the missing fields as they were.
  const reader = (p) => ({
    has: (...idx) => idx.every((i) => i < p.length),
    s16: (a, b) => s16FromLe([p[a], p[b]]),
    version: (a) => `${p[a]}.${p[a + 1]}.${p[a + 2]}`,
  })
  const clearMeasurements = () => {
    store.temperatureInfo.rangeArr = []
    store.temperatureInfo.dotArr = []
  }
  const range = (label) => (p) => {
    const r = reader(p)
    if (!r.has(2, 3)) return
    store.distance = r.s16(2, 3) / 10
    report(store.distance >= 5 ? 0 : 1, label)
  }

  return {
    0: {
      1: ignore,
      2: ignore,
      8: ignore,
      3(p) {
        const info = store.M70SInfo
        if (p.length > 0) store.isVideo = p[0] !== 0
        if (p.length > 1) info.RtspResolution = p[1] === 0 ? 1 : 2
        if (p.length > 2) info.videoEncoding = p[2]
        if (p.length > 3) store.cameraInfo.videoOutput = p[3] === 0 ? 0 : p[3] === 5 || p[3] === 6 ? 1 : 2
        if (p.length > 4) info.videoFlow = p[4]
        if (p.length > 8) store.sdErr = p[8] !== 0
      },
      4(p) {
        const r = reader(p)
        if (r.has(6, 7)) store.M70SInfo.heatNum = r.s16(6, 7) / 10
        const area = store.temperatureInfo.rangeArr[0]
        if (!area) return
        if (r.has(0, 1)) area.maxText = r.s16(0, 1) / 10
        if (r.has(2, 3)) area.minText = r.s16(2, 3) / 10
        if (r.has(8, 9)) area.averageText = r.s16(8, 9) / 10
      },
      5(p) {
        const r = reader(p)
        if (p[0] !== 0 || !page.firstZoom || !r.has(3, 4)) return
        page.firstZoom = false
        store.cameraInfo.visibleLight = r.s16(3, 4) / 10
      },
      16(p, s) {
        if (!store.controlStop) return
        store.controlStop = false
        report(s, 'tabText.Gimbal')
      },
      18: (p, s) => report(s, 'M70S.ptz_s_a'),
      24(p) {
        const r = reader(p)
        if (r.has(2, 3, 4)) store.M70SInfo.PTZHardwareVersion = r.version(2)
        if (r.has(5, 6, 7)) store.M70SInfo.PTZSoftwareVersion = r.version(5)
      },
    },
    1: {
      37: ignore,
      0(p, s) {
        if (s !== 0) return
        const info = store.M70SInfo
        const cam = store.cameraInfo
        if (p.length > 2) info.swatches = p[2]
        if (p.length > 3) {
          store.temperatureSwitch = bitField(p[3], 0)
          cam.infraredZoom = bitField(p[3], 3, 7)
        }
        if (p.length > 6) cam.InfraredBrightness = p[6]
        if (p.length > 7) cam.InfraredContrast = p[7]
        if (p.length > 8) {
          cam.InfraredDenoisingSwitch = bitField(p[8], 7) === 1
          cam.InfraredDenoisingNum = bitField(p[8], 0, 6)
        }
        if (p.length > 9) {
          cam.InfraredImageEnhancementSwitch = bitField(p[9], 7) === 1
          cam.InfraredImageEnhancementNum = bitField(p[9], 0, 6)
        }
        if (p.length > 21) cam.SuperResolutionData = p[21]
      },
      6: (p, s) => report(s, 'CameraText.color'),
      8(p, s) {
        clearMeasurements()
        if (s !== 0) return
        store.temperatureSwitch = store.temperatureSwitch ? 0 : 1
        report(0, 'M70S.t_switch')
      },
    },
    2: {
      2: ignore,
      0(p) {
        const info = store.M70SInfo
        if (p.length > 2) info.photoResolution = p[2]
        if (p.length > 3) info.VideoResolution = p[3]
        const mark = (list, byte, first) => {
          if (byte === undefined) return
          for (const entry of list) {
            const bit = entry.value - first
            if (bit >= 0 && bit <= 7) entry.isCheck = bitField(byte, bit) === 1
          }
        }
        mark(info.startWatermarkData, p[15], 1)
        mark(info.customWatermarkData, p[15], 1)
        mark(info.moreWatermarkData, p[16], 9)
        info.WatermarkData = info.startWatermarkData
      },
    },
    3: {
      0(p, s) {
        if (s === 0) store.isVideo = !store.isVideo
      },
      2(p, s) {
        if (s !== 0 || p.length !== 2) return
        report(0, 'Photograph')
        store.aniPhoto = false
      },
      3(p, s) {
        if (p.length === 7) store.cameraInfo.nowVideoTime = formatRecordTime(p[2], p[3])
        if (p.length === 2 && s === 0) report(0, store.isClick ? 'M70S.end_record' : 'M70S.start_record')
        if (p[1] === 0) store.isClick = false
        else if (p[1] === 1) store.isClick = true
      },
      4(p, s) {
        store.cameraInfo.changeIng = true
        if ((p.length === 2 || p.length === 4) && p.every((b) => b === 0)) {
          store.cameraInfo.changeIng = false
          report(s, 'M70S.mixed_variable_magnification')
        }
      },
      6(p, s) {
        if (s !== 0) return
        report(0, store.cameraInfo.continuous ? 'M70S.start_continuous_doubling' : 'M70S.end_continuous_doubling')
      },
      17: (p, s) => report(s, 'M70S.IPSettings'),
      18(p, s) {
        report(s, 'M70S.IPRetrieval')
        const { ip, mask, gateway } = store.M70SInfo.camera
        ;[ip, mask, gateway].forEach((list, k) => {
          for (let i = 0; i < 4; i++) {
            const b = p[2 + 4 * k + i]
            if (b !== undefined && list[i]) list[i].value = b
          }
        })
      },
      23(p) {
        if (reader(p).has(2, 3, 4)) store.M70SInfo.cameraVersion = reader(p).version(2)
      },
      24(p, s) {
        report(s, 'CameraText.output')
        if (store.cameraInfo.videoOutput !== 0) clearMeasurements()
      },
    },
    4: {
      1: ignore,
      0: range('Distance.Single'),
      6: range('Distance.ContinuousMeasurement'),
    },
    5: {
      1: (p, s) => report(s, 'Write', 'Space'),
      2(p, s) {
        if (s !== 0) return
        const info = store.M70SInfo
        const r = reader(p)
        if (r.has(2, 3)) info.channelRangeMax.value = r.s16(2, 3)
        if (r.has(4, 5)) info.channelRangeMin.value = r.s16(4, 5)
        for (let k = 1; k <= 7; k++) if (r.has(5 + k)) info[`subs${k}`] = p[5 + k]
        if (r.has(13)) info.subs8 = bitField(p[13], 1, 5)
        report(0, 'Read', 'Space')
      },
    },
  }
}

// The dispatcher: frame → handler of its group and id.
export function createDispatcher(handlers) {
  return function onDeviceFrame(frame) {
    const f = readFdFrame(frame)
    if (!f) return
    handlers[f.group]?.[f.id]?.(f.payload, f.status)
  }
}

// report(status, ...label): the status line into the message log; nothing for other statuses.
export function createReporter(store) {
  return (status, ...label) => {
    const line = statusLine(status, ...label)
    if (line !== null) store.pushMsg(line)
  }
}
