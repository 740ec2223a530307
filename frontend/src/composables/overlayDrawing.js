// The overlay of the live-view panel: sized to the picture inside the player, it takes the
// tracking boxes and the temperature points and areas the operator draws, and turns the finished
// ones into frames (`send`) as the family (`family`, a computed adapter) allows.
import { computed, onBeforeUnmount, onMounted, reactive } from 'vue'
import { ElMessage } from 'element-plus'
import { t } from '@/i18n'
import {
  areaFrame,
  areaMeasurement,
  isArea,
  isTrackBox,
  pointFrame,
  pointMeasurement,
  trackBoxPixels,
  trackCancelFrame,
  trackTcpFrames,
} from '@/player/liveView.js'
import { initialTrack, useStateStore } from '@/store'
import { useTimers } from '@/composables/timers.js'

const NOT_VALID = '数据不合法'

const px = (percent, total) => (percent * total) / 100
export const percent = (v) => `${v}%`
export const shapeStyle = (s) => ({
  left: percent(s.sendX),
  top: percent(s.sendY),
  width: percent(s.sendW),
  height: percent(s.sendH),
})

const stretch = (shape, p) => {
  shape.sendW = Math.abs(p.x - shape.startX)
  shape.sendH = Math.abs(p.y - shape.startY)
  shape.sendX = Math.min(shape.startX, p.x)
  shape.sendY = Math.min(shape.startY, p.y)
}

export function useOverlayDrawing({ player, overlay, family, send }) {
  const store = useStateStore()
  const { later, cancel } = useTimers()
  const size = reactive({ width: 0, height: 0 })
  const style = computed(() => ({ width: `${size.width}px`, height: `${size.height}px` }))
  // Drawing starts only once the overlay has its size.
  const state = reactive({ handlersOn: false })
  let trackTimers = []
  let dotTimer = 0
  let drawingTrack = false
  let drawingArea = false

  // The picture's size inside the player, centred over it.
  function sizeOverlay() {
    const s = player.value?.getEffectiveSize?.()
    if (!s || s.isFallback) return
    size.width = s.effectiveWidth
    size.height = s.effectiveHeight
  }

  // Pointer position in percent of the overlay.
  function pointer(ev) {
    const rect = overlay.value.getBoundingClientRect()
    const width = size.width || rect.width
    const height = size.height || rect.height
    if (!width || !height) return null
    return { x: ((ev.clientX - rect.left) * 100) / width, y: ((ev.clientY - rect.top) * 100) / height }
  }

  function onMouseDown(ev) {
    if (ev.button !== 0) return
    const p = pointer(ev)
    if (!p) return
    drawingTrack = false
    drawingArea = false
    if (family.value.trackingAllowed(store)) {
      store.track = { ...initialTrack(), isClick: true, moveIng: true, startX: p.x, startY: p.y, sendX: p.x, sendY: p.y }
      drawingTrack = true
    }
    if (family.value.temperatureAllowed(store)) {
      const info = store.temperatureInfo
      cancel(dotTimer)
      dotTimer = 0
      info.dotArr = []
      info.rangeArr = [{ startX: p.x, startY: p.y, sendX: p.x, sendY: p.y, sendW: 0, sendH: 0, receiveText: '' }]
      info.moveIng = true
      info.isClick = false
      drawingArea = true
    }
  }

  function onMouseMove(ev) {
    if (!drawingTrack && !drawingArea) return
    const p = pointer(ev)
    if (!p) return
    if (drawingTrack && store.track.moveIng) stretch(store.track, p)
    const area = store.temperatureInfo.rangeArr[0]
    if (drawingArea && store.temperatureInfo.moveIng && area) stretch(area, p)
  }

  function finishTrack() {
    const track = store.track
    track.moveIng = false
    if (!isTrackBox(track)) {
      track.isClick = false
      return
    }
    track.imgT = px(track.sendY + track.sendH, size.height) - 40
    track.imgL = px(track.sendX + track.sendW, size.width)
  }

  function finishTemperature(p) {
    const info = store.temperatureInfo
    info.moveIng = false
    const area = info.rangeArr[0]
    if (area && isArea(area)) {
      const m = areaMeasurement(area)
      if (!m) {
        info.rangeArr = []
        ElMessage.warning(NOT_VALID)
        return
      }
      info.isClick = true
      info.imgT = px(area.sendY + area.sendH, size.height) - 35
      info.imgL = px(area.sendX + area.sendW, size.width)
      store.temperatureType = 'area'
      send(areaFrame(store, m))
      return
    }
    info.rangeArr = []
    const m = pointMeasurement(p.x, p.y)
    if (!m) {
      ElMessage.warning(NOT_VALID)
      return
    }
    store.temperatureType = 'point'
    info.dotArr = [{ sendX: p.x, sendY: p.y, receiveText: '' }]
    send(pointFrame(store, m))
    dotTimer = later(1000, () => {
      dotTimer = 0
      info.dotArr = []
    })
  }

  function onMouseUp(ev) {
    if (!drawingTrack && !drawingArea) return
    const p = pointer(ev)
    if (!p) return
    if (drawingTrack) finishTrack()
    if (drawingArea) finishTemperature(p)
    drawingTrack = false
    drawingArea = false
    const box = store.M70SInfo.OpenBoxSelectionData
    if (store.M70SInfo.OpenBoxSelection && box.BoxSelectionX === 0 && !store.track.sendW) {
      box.BoxSelectionX = Math.trunc(px(p.x, 1920))
      box.BoxSelectionY = Math.trunc(px(p.y, 1080))
      box.BoxSelectionW = 100
      box.BoxSelectionH = 100
    }
  }

  function confirmTrack() {
    if (!store.startRead) {
      store.pushMsg(t('openConnect'))
      return
    }
    trackTimers.forEach(cancel)
    trackTimers = []
    const box = trackBoxPixels(store.track)
    if (store.commMode === 'TCP') {
      trackTimers = trackTcpFrames(box).map((frame) => later(100, () => send(frame)))
    } else if (store.M70SInfo.OpenBoxSelection) {
      Object.assign(store.M70SInfo.OpenBoxSelectionData, {
        BoxSelectionX: box.x,
        BoxSelectionY: box.y,
        BoxSelectionW: box.w,
        BoxSelectionH: box.h,
      })
    } else {
      const frame = family.value.trackFrame(store, box)
      if (frame) send(frame)
    }
    store.track.isClick = false
    store.track.moveIng = false
  }

  function cancelTrack() {
    store.track = initialTrack()
    send(trackCancelFrame(store))
  }

  function cancelArea() {
    store.temperatureInfo.rangeArr = []
    store.temperatureInfo.isClick = false
    store.track = initialTrack()
  }

  onMounted(() => {
    player.value.addEventListener('videoready', sizeOverlay)
    later(1000, () => {
      sizeOverlay()
      window.addEventListener('resize', sizeOverlay)
      later(200, () => {
        sizeOverlay()
        state.handlersOn = true
      })
    })
  })

  onBeforeUnmount(() => {
    window.removeEventListener('resize', sizeOverlay)
    player.value?.removeEventListener('videoready', sizeOverlay)
  })

  return { style, state, onMouseDown, onMouseMove, onMouseUp, confirmTrack, cancelTrack, cancelArea }
}
