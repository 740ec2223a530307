// The web view must not zoom: the layout is sized for 100 %. With Ctrl held,
// WebKitGTK reports the "+" key of the main row as "=", so both are blocked.
const ZOOM_KEYS = ['+', '=', '-', '0']

export function blockZoom(target = window) {
  target.addEventListener(
    'wheel',
    (event) => {
      if (event.ctrlKey) event.preventDefault()
    },
    { passive: false },
  )
  target.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && ZOOM_KEYS.includes(event.key)) event.preventDefault()
  })
}
