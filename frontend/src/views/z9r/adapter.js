// What shared components do on the Z9R family's serial link.
import { composeText, t } from '@/i18n'
import { buildV1Frame } from '@/protocol/frames.js'
import { liveViewBase } from '@/views/liveViewBase.js'

// Camera trigger: V1 3/0 with 0 for a photo, 1 to start or stop recording.
const trigger = (store, value) =>
  buildV1Frame({ set: 3, id: 0, data: [value], SEQ: store.SEQ, SENDER: store.SENDER, RECEIVER: store.RECEIVER })

const z9rLiveView = {
  ...liveViewBase,
  record(store, { send, log }) {
    send(trigger(store, 1))
    store.isClick = !store.isClick
    log(t(store.isClick ? 'startVideo' : 'stopVideo'))
  },
  photo(store, { send, log, later }) {
    send(trigger(store, 0))
    // The camera sends no answer: the success line ends the pending photo, so its time-out
    // does not report a failure afterwards.
    later(1000, () => {
      store.aniPhoto = false
      log(composeText('Photograph', 'command2'))
    })
  },
}

export const z9rAdapter = { family: 'Z9R', liveView: z9rLiveView }
// The Q-DOCK shows no live view of its own; the generic serial forms stand.
export const qDockAdapter = { family: 'Z9R', liveView: liveViewBase }

// The gimbal pad: centring is an angle move to 0; the pitch range follows the mounting
// (Camera_mode 0 hangs the camera downward).
export const z9rPad = {
  centreMode: 2,
  angleRanges: (store) => ({
    pitch: store.Camera_mode === 0 ? [-90, 30] : [-30, 90],
    roll: [-30, 30],
    yaw: [-120, 120],
  }),
  speedAxes: ['pitch', 'roll', 'yaw'],
}
