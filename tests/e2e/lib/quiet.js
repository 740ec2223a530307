// "Nothing more comes": the condition a test waits for before it asserts that a link carried
// exactly the frames it expects and nothing else, in place of a fixed pause.
//
//   await watchTimers(driver)            once the page has loaded (again after a reload), and
//                                        before the action whose timers are to be waited out
//   await quiet(driver, sim, link, count)
//   await stopped(driver, sim, link, count)   after a link is switched off
//
// The link is quiet when, in one round, (1) the page has no short timeout pending (a delayed
// frame such as a restart 500 ms after a write), (2) a marker handed to the page's own write
// queue has reached the simulator, so every frame queued before it has too, and (3) a marker
// sent back by the simulator has reached the page, so every reply before it has been handled
// (and whatever the page sends in answer is queued); rounds repeat until one adds nothing to
// `count()`, the caller's count of the frames that matter, and leaves no timer pending.

// Timeouts longer than this are no frame a test waits for (the player's reconnect, a 5 s photo
// time-out); shorter ones are waited out.
const DUE_MS = 2000

const WATCH = `
  if (!window.__e2eTimers) {
    const pending = new Set()
    const set = window.setTimeout
    const clear = window.clearTimeout
    window.setTimeout = function (fn, ms, ...rest) {
      if (typeof fn !== 'function' || Number(ms) > ${DUE_MS}) return set.call(window, fn, ms, ...rest)
      const id = set.call(window, function (...a) { pending.delete(id); return fn.apply(this, a) }, ms, ...rest)
      pending.add(id)
      return id
    }
    window.clearTimeout = function (id) { pending.delete(id); return clear.call(window, id) }
    window.__e2eTimers = pending
    // Repeating timers that send (a control frame every 100 ms): running ones are kept.
    const running = new Set()
    const every = window.setInterval
    const stop = window.clearInterval
    window.setInterval = function (fn, ms, ...rest) {
      const id = every.call(window, fn, ms, ...rest)
      if (!(Number(ms) > ${DUE_MS})) running.add(id)
      return id
    }
    window.clearInterval = function (id) { running.delete(id); return stop.call(window, id) }
    window.__e2eIntervals = running
  }`

export const watchTimers = (driver) => driver.executeScript(WATCH)

// Hands the bytes to the device page's own send function (found by what the page provides to
// its panels), behind every frame it has queued; without one, straight to the link.
const HAND = `
  const [bytes, keys] = arguments
  const find = (vnode) => {
    if (!vnode || typeof vnode !== 'object') return null
    const c = vnode.component
    if (c) {
      for (const k of keys) if (Object.hasOwn(c.provides ?? {}, k) && typeof c.provides[k] === 'function') return c.provides[k]
      return find(c.subTree)
    }
    if (Array.isArray(vnode.children)) for (const child of vnode.children) { const f = find(child); if (f) return f }
    return null
  }
  const send = find(document.querySelector('#app')._vnode)
  if (send) send(bytes, false)
  else window.tiltara.bound.QuvoCamera.WriteBytes(bytes)
  return !!send`

// Bytes no frame parser of the page or the simulator takes for a frame start (no 0xAA, 0xFD).
let serial = 0
const markerBytes = () => [0x4d, 0x41, 0x52, 0x4b, 0x21, 0x30 + (serial = (serial + 1) % 64)]
const hex = (bytes) => bytes.map((b) => b.toString(16).padStart(2, '0')).join('')

export async function quiet(driver, sim, link, count, { timeout = 30000, keys = ['sendInstruction', 'sendMessage'] } = {}) {
  const end = Date.now() + timeout
  const left = () => Math.max(end - Date.now(), 1)
  for (;;) {
    const before = count()
    await watchTimers(driver)
    await driver.wait(() => driver.executeScript('return window.__e2eTimers.size === 0'), left(),
      'the page keeps short timers pending')
    const out = markerBytes()
    const since = sim.mark()
    await driver.executeScript(HAND, out, keys)
    await sim.waitFor((e) => e.event === 'rx' && e.link === link && e.hex.includes(hex(out)), left(), { since })
    const back = markerBytes()
    await driver.executeScript(`window.__e2eBack = []
      window.__e2eBackOff?.()
      window.__e2eBackOff = window.tiltara.events.on('DataTransmission', (h) => window.__e2eBack.push(String(h)))`)
    await sim.send(link, hex(back))
    await driver.wait(() => driver.executeScript('return window.__e2eBack.join("").includes(arguments[0])', hex(back)), left(),
      'the marker from the simulator never reached the page')
    await driver.executeScript('window.__e2eBackOff?.(); window.__e2eBackOff = null')
    // A reply handled last may have set a timer of its own: that needs another round.
    const idle = await driver.executeScript('return window.__e2eTimers.size === 0')
    if (idle && count() === before) return
  }
}

// "The page has stopped sending": no repeating timer of the page runs any more and the
// simulator, read to the end twice over, has heard nothing new; resolves with `count()`.
export async function stopped(driver, sim, link, count, timeout = 15000) {
  await driver.wait(() => driver.executeScript('return window.__e2eIntervals.size === 0'), timeout,
    'the page keeps a repeating timer running')
  for (;;) {
    await sim.drain(link)
    const seen = count()
    await sim.drain(link)
    if (count() === seen) return seen
  }
}
