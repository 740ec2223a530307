// The page frame in the real window: the home page and its tiles, the language menu, blocked
// zoom keys, the window buttons, and routing by the stored model across a restart.
import { after, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { promisify } from 'node:util'
import { By, Key, until } from 'selenium-webdriver'

import { startApp, until as waitUntil } from '../lib/app.js'
import { noneShown } from '../lib/page.js'

const run = promisify(execFile)

const texts = async (driver, css) =>
  Promise.all((await driver.findElements(By.css(css))).map((e) => e.getText()))

const waitFor = (driver, css, timeout = 15000) =>
  driver.wait(until.elementLocated(By.css(css)), timeout, `${css} never appeared`)

async function waitForRoute(driver, hash, timeout = 15000) {
  await driver.wait(async () => (await driver.executeScript('return location.hash')) === hash,
    timeout, `route ${hash} never opened`)
}

const storedModel = (driver) => driver.executeScript("return localStorage.getItem('modelName')")

async function screenshot(driver, name) {
  const dir = process.env.TILTARA_SHOT_DIR
  if (!dir) return
  await driver.wait(
    () => driver.executeScript('return [...document.images].every((i) => i.complete && i.naturalWidth > 0)'),
    15000, 'the pictures never loaded')
  writeFileSync(path.join(dir, name), await driver.takeScreenshot(), 'base64')
}

// _NET_WM_STATE of the program's top-level window, as the window manager reports it.
async function windowState(app) {
  const pid = readFileSync(path.join(app.workdir, '.pid'), 'utf8').trim()
  const opts = { env: app.env }
  const { stdout: ids } = await run('xdotool', ['search', '--pid', pid], opts)
  let state = ''
  for (const id of ids.split('\n').filter(Boolean)) {
    const { stdout } = await run('xprop', ['-id', id, '_NET_WM_STATE'], opts).catch(() => ({ stdout: '' }))
    if (stdout.includes('=')) state += stdout
  }
  return state
}

describe('page frame', () => {
  let app

  after(async () => {
    await app?.stop()
  })

  it('home page shows the tiles in order and the version, in both languages', async () => {
    app = await startApp({ wm: true })
    const { driver } = app
    await waitFor(driver, '.home-tile')
    assert.deepEqual(await texts(driver, '.home-tile'),
      ['M5S-V2', 'Z5-O2', 'Z9R', 'Q-DOCK', 'M70S', 'M70S MINI'])
    assert.equal((await texts(driver, '.home-title'))[0], '选择产品型号')
    assert.equal((await texts(driver, '.home-version'))[0], '版本号：1.0.2.3')
    await screenshot(driver, 'home-zh.png')

    // Open the menu and choose English; a click that a busy page loses while the menu is still
    // opening is made again, as an operator would, until the title changes.
    await driver.wait(async () => {
      if ((await texts(driver, '.home-title'))[0] === 'Select product model') return true
      const item = (await driver.findElements(By.css('.lang-en')))[0]
      const shown = item && (await item.isDisplayed().catch(() => false))
      await (shown ? item : driver.findElement(By.css('.language-icon'))).click().catch(() => {})
      await new Promise((r) => setTimeout(r, 300))  // poll interval: the menu's opening
      return false
    }, 30000, 'the title never changed to English')
    assert.equal((await texts(driver, '.home-version'))[0], 'Version：1.0.2.3')
    await noneShown(driver, '.lang-en', 'the language menu stays open')
    await screenshot(driver, 'home-en.png')
  })

  it('Ctrl with "+", "-" or "0" and Ctrl with the wheel do not zoom', async () => {
    const { driver } = app
    await driver.executeScript(`
      window.__zoomKeys = []
      window.addEventListener('keydown', (e) => {
        if (e.ctrlKey && e.key !== 'Control') window.__zoomKeys.push([e.key, e.defaultPrevented])
      })`)
    const zoom = () => driver.executeScript('return [window.devicePixelRatio, window.innerWidth]')
    const before = await zoom()
    for (const key of ['+', '-', '0']) {
      await driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform()
    }
    // With Ctrl held the engine reports the "+" key as "=".
    await driver.wait(async () => (await driver.executeScript('return window.__zoomKeys.length')) >= 3, 15000).catch(() => {})
    const seen = await driver.executeScript('return window.__zoomKeys')
    assert.equal(seen.length, 3, JSON.stringify(seen))
    assert.ok(['+', '='].includes(seen[0][0]), JSON.stringify(seen))
    assert.deepEqual(seen.slice(1).map(([key]) => key), ['-', '0'])
    assert.ok(seen.every(([, cancelled]) => cancelled), JSON.stringify(seen))
    const wheelCancelled = await driver.executeScript(`
      const e = new WheelEvent('wheel', { ctrlKey: true, deltaY: -100, cancelable: true, bubbles: true })
      document.body.dispatchEvent(e)
      return e.defaultPrevented`)
    assert.equal(wheelCancelled, true)
    assert.deepEqual(await zoom(), before)
  })

  it('a tile stores its model and opens its page; the window buttons work', async () => {
    const { driver } = app
    // The device page starts its live view: point it at loopback, never at the camera default.
    await driver.executeScript("localStorage.setItem('formalUrl', JSON.stringify([{ value: 'rtsp://127.0.0.1:9/none' }]))")
    const tile = (await driver.findElements(By.css('.home-tile')))[2]
    assert.equal(await tile.getText(), 'Z9R')
    await tile.click()
    await waitForRoute(driver, '#/Z9R')
    assert.equal(await storedModel(driver), 'Z9R')

    await driver.findElement(By.css('.window-button.maximise')).click()
    await waitUntil('maximised', async () => (await windowState(app)).includes('MAXIMIZED_VERT'), 15000)
    await driver.findElement(By.css('.window-button.maximise')).click()
    await waitUntil('restored', async () => !(await windowState(app)).includes('MAXIMIZED'), 15000)

    // Pressed from script: a driver's click waits for the page to take the pointer events,
    // which an iconified window may never do, so that click can stay unanswered.
    await driver.executeScript(
      "setTimeout(() => document.querySelector('.window-button.minimise').click(), 100)")
    await waitUntil('minimised', async () => (await windowState(app)).includes('HIDDEN'), 15000)

    // The window is iconified: press close from script. On a busy machine the program can end
    // before the driver answers this call, which it then never does: the answer is not awaited.
    driver.executeScript(
      "setTimeout(() => document.querySelector('.window-button.close').click(), 200)").catch(() => {})
    assert.equal(await app.exitStatus(10000), 0)
  })

  it('a restart with a stored model opens its page; home clears the stored model', async () => {
    const { dataHome } = app
    await app.stop({ keepData: true })
    app = await startApp({ dataHome, wm: true })
    const { driver } = app
    await waitForRoute(driver, '#/Z9R')
    assert.equal(await storedModel(driver), 'Z9R')

    await driver.findElement(By.css('.home-icon')).click()
    await waitForRoute(driver, '#/')
    await waitFor(driver, '.home-tile')
    assert.equal(await storedModel(driver), '')
  })
})
