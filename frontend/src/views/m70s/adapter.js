// What shared components do on the M70S family's links (UDP and serial).
import { liveViewBase } from '@/views/liveViewBase.js'
import { modeSwitchFrame } from '@/player/liveView.js'

// Per model of the family: when a tracking box and temperature drawing are allowed.
const drawing = {
  M70S: {
    track: (s) => s.M70SInfo.OpenBoxSelection,
    heat: (s) =>
      s.cameraInfo.videoOutput === 0 &&
      s.temperatureSwitch === 0 &&
      s.commMode !== 'Serial' &&
      !s.M70SInfo.OpenBoxSelection,
  },
  'M70S MINI': {
    track: (s) => s.cameraInfo.videoOutput !== 2 && s.M70SInfo.OpenBoxSelection,
    heat: (s) => s.cameraInfo.videoOutput === 0 && !s.M70SInfo.OpenBoxSelection,
  },
  'Z5-O2': {
    track: (s) => s.cameraInfo.videoOutput !== 2 && s.M70SInfo.OpenBoxSelection,
    heat: () => false,
  },
}
drawing['M5S-V2'] = drawing['M70S MINI']
const none = { track: () => false, heat: () => false }
const forModel = (store) => drawing[store.modelName] ?? none

const m70sLiveView = {
  ...liveViewBase,
  trackingAllowed: (store) => forModel(store).track(store),
  temperatureAllowed: (store) => forModel(store).heat(store),
  showsButtons: (store) => store.commMode !== 'Serial',
  // The gimbal answers the mode switch; its reply handler sets `isVideo`.
  switchMode(store, { send }) {
    if (!store.isClick) send(modeSwitchFrame(store))
  },
  // The M70S takes a confirmed box only through box selection.
  trackFrame: (store, box) => (store.modelName === 'M70S' ? null : liveViewBase.trackFrame(store, box)),
}

export const M70S_MODELS = Object.keys(drawing)
export const m70sAdapter = { family: 'M70S', liveView: m70sLiveView }
