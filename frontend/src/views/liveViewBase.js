// What the live-view panel does on a family's links when the family says nothing else: the
// frames follow the link kind (serial V1, TCP, UDP FD), no drawing on the picture.
// A family adapter spreads this and replaces what differs. Each hook gets the store and
// `ctx` = { send(frame), log(text), later(ms, fn) }.
import { composeText } from '@/i18n'
import { photoFrame, recordFrames, sdQueryFrame, trackV1Frame } from '@/player/liveView.js'

export const liveViewBase = {
  trackingAllowed: () => false,
  temperatureAllowed: () => false,
  showsButtons: () => true,
  // Photo/video switch: flips the mode while not recording, then asks for the SD card state.
  switchMode(store, { send }) {
    if (!store.isClick) store.isVideo = !store.isVideo
    send(sdQueryFrame(store))
  },
  record(store, { send }) {
    recordFrames(store).forEach(send)
    if (store.commMode === 'TCP') store.isClick = !store.isClick
  },
  photo(store, { send, log }) {
    send(photoFrame(store))
    if (store.commMode !== 'TCP') return
    // No answer comes over TCP: the photo is done once sent.
    store.aniPhoto = false
    log(composeText('Photograph', 'command2'))
  },
  // The frame that a confirmed tracking box becomes when no box selection takes it.
  trackFrame: (store, box) => trackV1Frame(store, box),
}
