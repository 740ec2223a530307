// Direction pad timing: the cell's frame goes out on a zero-delay step and then every 300 ms
// while held; every release sends the hold frame once, even when the first frame never went out.
import { HOLD_FRAME, PAD_REPEAT_MS } from './m70sPanels.js'

export function createPad(store, send) {
  let pressed = false
  let first = 0
  let repeat = 0

  function press(frame) {
    if (pressed) release()
    pressed = true
    store.controlStop = false
    first = setTimeout(() => {
      first = 0
      send(frame)
      repeat = setInterval(() => send(frame), PAD_REPEAT_MS)
    }, 0)
  }

  function release() {
    if (!pressed) return
    pressed = false
    clearTimeout(first)
    first = 0
    store.controlStop = true
    clearInterval(repeat)
    repeat = 0
    // Ungated: the hold frame must reach the gimbal whatever the page thinks of the link.
    send(HOLD_FRAME, false)
  }

  return { press, release, isPressed: () => pressed }
}
