// Helpers shared by the end-to-end tests that drive the device pages.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { By, Key, WebElement } from 'selenium-webdriver'

import { SIM_PATH, Sim } from './sim.js'

// The simulator in M70S mode on the given links ('--udp', '--pty'); resolves once it is ready.
export async function startM70sSim(links = ['--udp', '--pty']) {
  const child = spawn(process.env.PYTHON || 'python3', ['-B', SIM_PATH, ...links, '--m70s'], {
    stdio: ['pipe', 'pipe', 'pipe'],
  })
  const sim = new Sim(child)
  const ready = await sim.waitFor((e) => e.event === 'ready', 10000)
  sim.ready = { udp: ready.udp, pty: ready.pty }
  return sim
}

// Runs `body` in the page with `s` bound to the store (the root element carries the app, the
// app its Pinia).
export function inStore(driver, body, ...args) {
  return driver.executeScript(
    `const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('state');
     ${body}`,
    ...args,
  )
}

// In page scripts: an animation or transition under way (one that loops for ever, a spinner, is
// no movement to wait out).
const RUNNING = "(a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime)"

// Why the element cannot take a click yet ('' once it can): hidden, disabled, in a running
// transition, still moving since the last look (`last`), or covered at its centre by another
// element (a list fading out, a toast, a dialog's mask).
const BLOCKED = `
  const [el, last] = arguments
  if (!el.isConnected) return { why: 'gone from the page' }
  // The driver scrolls it into view to click it; look at it there.
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' })
  const r = el.getBoundingClientRect()
  if (r.width === 0 || r.height === 0) return { why: 'not shown' }
  if (el.disabled || el.closest('.is-disabled, [aria-disabled="true"]')) return { why: 'disabled' }
  const moving = (n) => n.getAnimations().some(${RUNNING})
  for (let n = el; n; n = n.parentElement) if (moving(n)) return { why: 'in a transition' }
  const x = r.left + r.width / 2
  const y = r.top + r.height / 2
  const rect = [r.left, r.top, r.width, r.height].map(Math.round).join(',')
  if (rect !== last) return { why: 'moving', rect }
  const top = document.elementFromPoint(x, y)
  if (top !== el && !el.contains(top)) {
    const what = top ? top.tagName.toLowerCase() + (top.className ? '.' + String(top.className).trim().split(/\\s+/).join('.') : '') : 'nothing'
    return { why: 'covered by ' + what, rect }
  }
  return { why: '', rect }`

// What the helpers below take: a CSS selector or a By locator, looked up anew at each use. A
// WebElement held across something that renders the page anew (a language or model switch, a
// notice appearing, a status change) is stale by then; one is taken only where nothing can.
const locate = (target) => (typeof target === 'string' ? By.css(target) : target)
const named = (target) => (target instanceof WebElement ? 'element' : String(target))

// Looks the element up and hands it to `use` (a read, or one action that a stale element refuses
// before it does anything); an element rendered anew between the look and the use is looked up
// again, within the bound.
export async function withElement(driver, target, use, timeout = 15000) {
  const end = Date.now() + timeout
  for (;;) {
    const el = await driver.wait(async () => (await driver.findElements(locate(target)))[0],
      Math.max(end - Date.now(), 1), `${named(target)} is not in the page`)
    try {
      return await use(el)
    } catch (e) {
      if (e.name !== 'StaleElementReferenceError' || Date.now() > end) throw e
    }
  }
}

// Waits until the element (a CSS selector, a By locator or a WebElement) can take a click where
// an operator would click it; resolves with the element.
export async function whenClickable(driver, target, timeout = 15000) {
  let rect = ''
  let why = ''
  const held = target instanceof WebElement
  try {
    return await driver.wait(async () => {
      const el = held ? target : (await driver.findElements(locate(target)))[0]
      if (!el) {
        why = 'not in the page'
        return null
      }
      let state
      try {
        state = await driver.executeScript(BLOCKED, el, rect)
      } catch (e) {
        // Rendered anew since the look: the next look finds the new one.
        if (held || e.name !== 'StaleElementReferenceError') throw e
        state = { why: 'rendered anew' }
      }
      why = state.why
      rect = state.rect ?? ''
      return why ? null : el
    }, timeout, undefined, 50)
  } catch (e) {
    if (e.name === 'TimeoutError') e.message = `${named(target)} not clickable (${why}): ${e.message}`
    throw e
  }
}

// Clicks once the element can take it. A cover that slides in between the look and the click
// (a toast) is waited out too, and an element rendered anew meanwhile is looked up again.
export async function clickWhenReady(driver, target, timeout = 15000) {
  const end = Date.now() + timeout
  for (;;) {
    const el = await whenClickable(driver, target, Math.max(end - Date.now(), 1))
    try {
      await el.click()
      return el
    } catch (e) {
      const again = e.name === 'ElementClickInterceptedError' ||
        (e.name === 'StaleElementReferenceError' && !(target instanceof WebElement))
      if (!again || Date.now() > end) throw e
    }
  }
}

// Whether anything that the selector matches is shown, in one look at the page.
const SHOWN = "return [...document.querySelectorAll(arguments[0])].some((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden')"

// Waits until nothing that `css` matches is shown (a menu or a list closed and done fading).
export const noneShown = (driver, css, what, timeout = 15000) =>
  driver.wait(async () => !(await driver.executeScript(SHOWN, css)), timeout, what)

// Resolves once no transition runs in the page and two frames have been drawn since: what a
// screenshot or a look at the layout needs after a change.
export async function settled(driver, timeout = 20000) {
  await driver.wait(() => driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    const busy = document.getAnimations().some(${RUNNING})
    if (busy) done(false)
    else requestAnimationFrame(() => requestAnimationFrame(() => done(true)))`), timeout, 'the page keeps moving')
}

// The state of an Element Plus select's list: its input names the list it controls and says
// whether it is open; the list is shut once it is hidden and done fading.
const LIST_WAIT = 20000
const LIST = `
  const root = document.querySelector(arguments[0])
  if (!root) return null
  const input = root.querySelector('[aria-controls]')
  const list = input && document.getElementById(input.getAttribute('aria-controls'))
  const popper = list?.closest('.el-popper') ?? list
  const shown = !!popper && popper.getClientRects().length > 0 && getComputedStyle(popper).display !== 'none'
  const fading = !!popper && popper.getAnimations({ subtree: true }).some(${RUNNING})
  return { expanded: input?.getAttribute('aria-expanded') === 'true', shown, fading, id: list?.id ?? '' }`

export async function listState(driver, css) {
  const state = await driver.executeScript(LIST, css)
  if (!state) throw new Error(`${css} is not in the page`)
  return state
}

// Waits until the select's list is in the state `want` tells; the last state seen goes into
// the error. On a loaded machine the list's zoom can stand still for seconds, so the wait is long.
async function listIs(driver, css, want, what) {
  let s
  try {
    await driver.wait(async () => want((s = await listState(driver, css))), LIST_WAIT, undefined, 50)
  } catch (e) {
    if (e.name === 'TimeoutError') e.message = `the list of ${css} ${what} (${JSON.stringify(s)}): ${e.message}`
    throw e
  }
}

// Opens the select's list and waits until it stands open.
export async function openList(driver, css) {
  await clickWhenReady(driver, `${css} .el-select__wrapper`)
  await listIs(driver, css, (s) => s.expanded && s.shown && !s.fading, 'does not open')
}

// Waits until the select's list is shut and gone from the screen.
export const listClosed = (driver, css) =>
  listIs(driver, css, (s) => !s.expanded && !s.shown && !s.fading, 'stays open')

// Opens the select's list and picks the option by its label, in this select's own list (another
// select's list may hold the same label), once it stands still; then waits the list out.
export async function chooseOption(driver, css, label) {
  await openList(driver, css)
  const { id } = await listState(driver, css)
  const xpath = `//*[@id='${id}']//li[contains(@class,'el-select-dropdown__item') and normalize-space()='${label}']`
  await driver.wait(async () => (await driver.findElements(By.xpath(xpath))).length > 0, LIST_WAIT,
    `no option ${label} for ${css}`)
  await clickWhenReady(driver, By.xpath(xpath), LIST_WAIT)
  await listClosed(driver, css)
}

// Clicks the field, then sends it each key group (one per call: the driver drops what follows a
// chord in the same call), the field looked up again for each.
export async function keysInto(driver, css, ...groups) {
  await clickWhenReady(driver, css)
  for (const keys of groups) await withElement(driver, css, (input) => input.sendKeys(keys))
}

// Replaces the text of an input and presses Enter.
export const typeInto = (driver, css, text) =>
  keysInto(driver, css, Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE, String(text), Key.ENTER)

// typeInto for the address fields with a suggestion list (el-autocomplete): the list opens over
// what lies below the field, so it is closed and waited out before anything else is clicked.
// The field is left as an operator leaves it, by moving the focus away: Escape closes only a list
// already shown, and the one that Enter asks for can open after it, on a busy page.
export async function typeField(driver, css, text) {
  await typeInto(driver, css, text)
  await driver.executeScript("const e = document.querySelector(arguments[0]); if (!e) throw new Error(arguments[0] + ' is not in the page'); e.blur()", css)
  // in one look at the page: a list may be taken out of it while it is being looked at
  await driver.wait(() => driver.executeScript(`return [...document.querySelectorAll('.el-autocomplete__popper')]
    .every((p) => !p.getClientRects().length || getComputedStyle(p).display === 'none' || getComputedStyle(p).visibility === 'hidden')`),
  15000, `the suggestions of ${css} stay open`)
}

// Waits until `read()` gives `want` (compared deeply); past the bound the last value read fails
// the test with the usual diff.
export async function waitEqual(driver, read, want, what = '', timeout = 10000) {
  const same = (a) => JSON.stringify(a) === JSON.stringify(want)
  let got
  try {
    await driver.wait(async () => same((got = await read())), timeout, undefined, 50)
  } catch (e) {
    if (e.name !== 'TimeoutError') throw e
    assert.deepEqual(got, want, what)
  }
  return got
}

// Chooses the page's language from the title bar's menu ('zh' or 'en') and waits for the menu to
// be gone. A click that a busy page loses while the menu is still opening is made again, as an
// operator would, until the menu's own heading is in the chosen language. The menu's items are
// looked up at each look: the switch renders them anew.
const LANGUAGE_HEADING = { zh: '切换语言', en: 'Switch Language' }
export async function chooseLanguage(driver, lang, timeout = 30000) {
  const heading = LANGUAGE_HEADING[lang]
  const item = `.lang-${lang}`
  await driver.wait(async () => {
    const shown = await driver.executeScript(
      "return [...document.querySelectorAll('.el-dropdown-menu__item.is-disabled')].map((e) => e.textContent.trim())")
    if (shown.includes(heading)) return true
    const open = await driver.executeScript(SHOWN, item)
    await withElement(driver, open ? item : '.language-icon', (el) => el.click(), 1000).catch(() => {})
    await new Promise((r) => setTimeout(r, 300))  // poll interval: the menu's opening
    return false
  }, timeout, `the page never changed to ${lang}`)
  await noneShown(driver, item, 'the language menu stays open')
}

// Shows the route's page through the router and resolves once the router has made it the
// current one: a page loaded on demand replaces the open one only then, and until then the old
// page answers every look (its elements go stale under a step that found them meanwhile).
export async function showRoute(driver, route) {
  const at = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    const router = document.querySelector('#app').__vue_app__.config.globalProperties.$router
    router.push(arguments[0]).then(() => done(router.currentRoute.value.path), (e) => done(String(e)))`, route)
  assert.equal(at, route, `the router did not show ${route}`)
}

// Opens the device page of `model` at `route` straight through the router, as start-up does for
// the last model, and waits for its element `css`.
export async function openDevicePage(driver, model, route, css) {
  await inStore(driver, 's.modelName = arguments[0]', model)
  await showRoute(driver, route)
  await driver.wait(async () => (await driver.findElements(By.css(css))).length > 0, 15000, `${css} never appeared`)
}

// The live view starts on every device page: it is pointed at a closed loopback port, never at
// the camera default of the page.
export const liveViewOnLoopback = (driver) =>
  driver.executeScript("localStorage.setItem('formalUrl', JSON.stringify([{ value: 'rtsp://127.0.0.1:9/none' }]))")
