// What shared components do on the V820S family's links (serial and TCP).
import { liveViewBase } from '@/views/liveViewBase.js'

const v820sLiveView = {
  ...liveViewBase,
  // No tracking on the thermal-only outputs.
  trackingAllowed: (store) => store.cameraInfo.videoOutput !== 2 && store.cameraInfo.videoOutput !== 3,
}

export const v820sAdapter = { family: 'V820S', liveView: v820sLiveView }
