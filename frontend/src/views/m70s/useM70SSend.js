// The page's send function as the panels use it: group/id and payload, built with the current
// SEQ2 at the moment of sending.
import { inject } from 'vue'
import { buildFdFrame } from '@/protocol/frames.js'
import { useStateStore } from '@/store'

export function useM70SSend() {
  const store = useStateStore()
  const sendToDevice = inject('sendInstruction', () => {})
  return (group, id, data, gated) =>
    sendToDevice(buildFdFrame({ id: [0, group, id], seq: store.SEQ2, data }), gated)
}
