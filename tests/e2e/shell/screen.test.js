// The window's size on screens of several sizes: 1420 x 860 where that fits the monitor's work
// area (the screen less the panels a window manager keeps free), the work area otherwise, with
// the title bar's buttons and the version text on the screen.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { startApp, until } from '../lib/app.js'

const run = promisify(execFile)
const x = async (env, cmd, ...args) => (await run(cmd, args, { env })).stdout

// The first work area the window manager announces, or none.
function workArea(text) {
  const m = /= (\d+), (\d+), (\d+), (\d+)/.exec(text)
  return m ? { x: +m[1], y: +m[2], w: +m[3], h: +m[4] } : { x: 0, y: 0, w: 1e4, h: 1e4 }
}

const CASES = [
  // screen, window manager, the window's size
  ['1400 x 900, no window manager', '1400x900', false, [1400, 860]],
  ['1366 x 768, no window manager', '1366x768', false, [1366, 768]],
  ['1366 x 768 under a window manager', '1366x768', true, [1366, 768]],
  ['1920 x 1080 under a window manager', '1920x1080', true, [1420, 860]],
]

for (const [name, screen, wm, [w, h]] of CASES) {
  test(name, async () => {
    const app = await startApp({ screen, wm })
    try {
      const env = app.env
      const win = (await until('the window', () => x(env, 'xdotool', 'search', '--onlyvisible', '--name', '^Tiltara$')))
        .trim().split('\n')[0]
      const [sw, sh] = screen.split('x').map(Number)
      const area = wm ? workArea(await x(env, 'xprop', '-root', '_NET_WORKAREA')) : { x: 0, y: 0, w: sw, h: sh }
      // The window manager may place the window a moment after it appears.
      const g = await until('the window in the work area', async () => {
        const out = await x(env, 'xdotool', 'getwindowgeometry', win)
        const [, px, py] = out.match(/Position: (-?\d+),(-?\d+)/)
        const [, gw, gh] = out.match(/Geometry: (\d+)x(\d+)/)
        const g = { x: +px, y: +py, w: +gw, h: +gh }
        const inside = g.x >= area.x && g.y >= area.y && g.x + g.w <= area.x + area.w && g.y + g.h <= area.y + area.h
        return inside && g.w === w && g.h === h && g
      }, 10000).catch(async (e) => {
        throw new Error(`${e.message}; work area ${JSON.stringify(area)}, window ${await x(env, 'xdotool', 'getwindowgeometry', win)}`)
      })
      assert.deepEqual([g.w, g.h], [w, h])
      // The page fills the window and its corners' controls lie inside it.
      const page = await until('the page at the window size', () => app.driver.executeScript(`
        const box = (css) => { const r = document.querySelector(css)?.getBoundingClientRect(); return r && [r.right, r.bottom] }
        const size = [window.innerWidth, window.innerHeight]
        return size[0] === arguments[0] && size[1] === arguments[1] &&
          { size, close: box('.window-button.close'), version: box('.home-version') }`, w, h))
      for (const part of ['close', 'version']) {
        assert.ok(page[part] && page[part][0] <= w && page[part][1] <= h, `${part} at ${page[part]} in ${page.size}`)
      }
    } finally {
      await app.stop()
    }
  })
}
