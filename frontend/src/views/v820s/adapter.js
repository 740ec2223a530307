// What shared components do on the V820S family's links (serial and TCP).
import { liveViewBase } from '@/views/liveViewBase.js'

const v820sLiveView = {
  ...liveViewBase,
  // No tracking box on the picture-in-picture outputs.
  trackingAllowed: (store) => store.cameraInfo.videoOutput !== 2 && store.cameraInfo.videoOutput !== 3,
}

export const v820sAdapter = { family: 'V820S', liveView: v820sLiveView }

// The upgrade controller on this page: gated by the page's own send gate; `upgrading` pauses
// the control frame; only a successful finish is answered, a second later; nothing listens
// for the event after the toast.
export const v820sUpgradeOptions = {
  isOpen: (store) => store.startRead,
  closedText: 'openConnect',
  marksUpgrading: true,
  closeOnlyOnSuccess: true,
  closeDelayMs: 1000,
  doneEvent: 'clearUpData2',
}

// The gimbal pad: centring has a mode of its own (3); no roll slider, pitch and yaw speeds only.
const V820S_ANGLES = { pitch: [-90, 30], yaw: [-120, 120] }
export const v820sPad = {
  centreMode: 3,
  angleRanges: () => V820S_ANGLES,
  speedAxes: ['pitch', 'yaw'],
}
