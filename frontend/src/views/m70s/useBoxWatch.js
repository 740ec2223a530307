// Both the tracking and the camera panel send the box frame whenever the box's x changes.
import { watch } from 'vue'
import { useStateStore } from '@/store'
import { boxSelectionPayload } from './m70sLink.js'

export function useBoxWatch(send) {
  const store = useStateStore()
  watch(
    () => store.M70SInfo.OpenBoxSelectionData.BoxSelectionX,
    () => send(3, 36, boxSelectionPayload(store.M70SInfo)),
  )
}

// Box switch turned off: the box goes to zero and the gimbal hears so.
export function boxOff(store, send) {
  Object.assign(store.M70SInfo.OpenBoxSelectionData, {
    BoxSelectionX: 0,
    BoxSelectionY: 0,
    BoxSelectionW: 0,
    BoxSelectionH: 0,
  })
  send(3, 36, boxSelectionPayload(store.M70SInfo))
}
