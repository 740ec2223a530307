// The frameless window under a window manager: minimise, maximise, moving from the page's drag
// region and resizing from an edge, checked on the X server.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { startApp, until, sleep } from '../lib/app.js'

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

test('the drag region moves the window and an edge resizes it', async () => {
  const g = await geometry()
  // Press in the title bar, away from its buttons, and drag.
  await x('xdotool', 'mousemove', String(g.x + 300), String(g.y + 20))
  await x('xdotool', 'mousedown', '1')
  await sleep(200)
  for (let i = 1; i <= 10; i++) {
    await x('xdotool', 'mousemove', String(g.x + 300 + 15 * i), String(g.y + 20 + 8 * i))
    await sleep(30)
  }
  await x('xdotool', 'mouseup', '1')
  const moved = await until('the move', async () => {
    const n = await geometry()
    return n.x !== g.x && n
  }, 5000)
  assert.deepEqual([moved.x - g.x, moved.y - g.y, moved.w], [150, 80, 1420])

  // The bottom-right corner.
  const cx = moved.x + moved.w - 2, cy = moved.y + moved.h - 2
  await x('xdotool', 'mousemove', String(cx), String(cy))
  await x('xdotool', 'mousedown', '1')
  await sleep(200)
  for (let i = 1; i <= 10; i++) {
    await x('xdotool', 'mousemove', String(cx + 10 * i), String(cy + 2 * i))
    await sleep(30)
  }
  await x('xdotool', 'mouseup', '1')
  const resized = await until('the resize', async () => {
    const n = await geometry()
    return n.w !== moved.w && n
  }, 5000)
  assert.deepEqual([resized.w, resized.h], [1520, 880])
})

test('minimise hides the window', async () => {
  await action('minimise')
  await until('minimised', async () => /_NET_WM_STATE_HIDDEN/.test(await wmState()))
})
