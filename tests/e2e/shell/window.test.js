// The frameless window under a window manager: minimise, maximise, moving from the page's drag
// region and resizing from an edge, checked on the X server.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { startApp, until } from '../lib/app.js'

const run = promisify(execFile)
let app
let win

const x = async (cmd, ...args) => (await run(cmd, args, { env: app.env })).stdout
const wmState = async () => (await x('xprop', '-id', win, '_NET_WM_STATE'))
const geometry = async () => {
  const out = await x('xdotool', 'getwindowgeometry', win)
  const [, px, py] = out.match(/Position: (-?\d+),(-?\d+)/)
  const [, w, h] = out.match(/Geometry: (\d+)x(\d+)/)
  return { x: +px, y: +py, w: +w, h: +h }
}
const action = (name) => app.driver.executeScript(`window.tiltara.window.${name}()`)

before(async () => {
  app = await startApp({ wm: true })
  win = (await until('the window', () => x('xdotool', 'search', '--onlyvisible', '--name', '^Tiltara$')))
    .trim().split('\n')[0]
})
after(async () => { await app?.stop() })

test('the window opens at 1420 x 860 with the title Tiltara and no frame', async () => {
  const g = await geometry()
  assert.deepEqual([g.w, g.h], [1420, 860])
  assert.match(await x('xprop', '-id', win, 'WM_NAME'), /"Tiltara"/)
  // GTK asks for no decorations through the Motif hints: flags 2 (decorations), decorations 0.
  assert.match(await x('xprop', '-id', win, '_MOTIF_WM_HINTS'), /= 0x2, 0x0, 0x0/)
})

test('toggleMaximise maximises and restores', async () => {
  await action('toggleMaximise')
  await until('maximised', async () => /MAXIMIZED_HORZ/.test(await wmState()))
  await until('the page to fill the screen', () =>
    app.driver.executeScript('return window.innerWidth === screen.width'))
  await action('toggleMaximise')
  await until('restored', async () => !/MAXIMIZED/.test(await wmState()))
  await until('the old size', async () => (await geometry()).w === 1420)
})

// Presses at (x, y) and drags to (x + dx, y + dy). The window manager moves or resizes after
// the pointer, wherever it went on the way, once the drag has begun: the pointer goes to the end
// point again until the window has followed (a busy machine may begin the drag late).
async function drag(x0, y0, dx, dy, followed) {
  await x('xdotool', 'mousemove', String(x0), String(y0))
  await x('xdotool', 'mousedown', '1')
  try {
    for (let i = 1; i <= 10; i++) {
      await x('xdotool', 'mousemove', String(x0 + (dx * i) / 10), String(y0 + (dy * i) / 10))
    }
    return await until('the window to follow the pointer', async () => {
      await x('xdotool', 'mousemove', String(x0 + dx + 1), String(y0 + dy))
      await x('xdotool', 'mousemove', String(x0 + dx), String(y0 + dy))
      return followed(await geometry())
    }, 15000, 200)
  } finally {
    await x('xdotool', 'mouseup', '1')
  }
}

test('the drag region moves the window and an edge resizes it', async () => {
  const g = await geometry()
  // Press in the title bar, away from its buttons, and drag.
  const moved = await drag(g.x + 300, g.y + 20, 150, 80, (n) => n.x - g.x === 150 && n.y - g.y === 80 && n)
  assert.deepEqual([moved.x - g.x, moved.y - g.y, moved.w], [150, 80, 1420])

  // The bottom-right corner.
  const resized = await drag(moved.x + moved.w - 2, moved.y + moved.h - 2, 100, 20, (n) => n.w === 1520 && n.h === 880 && n)
  assert.deepEqual([resized.w, resized.h], [1520, 880])
})

test('minimise hides the window', async () => {
  await action('minimise')
  await until('minimised', async () => /_NET_WM_STATE_HIDDEN/.test(await wmState()))
})
