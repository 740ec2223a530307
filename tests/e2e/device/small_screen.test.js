// The device pages in a 1366 × 768 window, in both languages, by the geometry of the elements
// an operator needs: the torque panel's buttons in view whichever channel tab is up (Q-DOCK),
// and each link switch on the line of its label, the link row on one line (V820S, M5-S, M70S).
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { By } from 'selenium-webdriver'

import { startApp } from '../lib/app.js'
import { chooseLanguage, clickWhenReady, inStore, liveViewOnLoopback, openDevicePage, settled } from '../lib/page.js'

// Elements of `css` not wholly in view, as readable lines: outside the window, or outside a
// box around them that clips (a view that scrolls hides what lies below its edge).
const OUTSIDE = `
  const out = []
  const within = (r, b) => r.top >= b.top - 0.5 && r.left >= b.left - 0.5 && r.bottom <= b.bottom + 0.5 && r.right <= b.right + 0.5
  for (const css of arguments[0]) {
    const found = [...document.querySelectorAll(css)].filter((e) => e.getClientRects().length)
    if (!found.length) out.push('missing: ' + css)
    for (const e of found) {
      const r = e.getBoundingClientRect()
      const where = css + ' at ' + [r.left, r.top, r.right, r.bottom].map(Math.round)
      if (!within(r, { top: 0, left: 0, bottom: innerHeight, right: innerWidth })) out.push(where + ' outside the window')
      for (let box = e.parentElement; box && box !== document.body; box = box.parentElement) {
        const st = getComputedStyle(box)
        if (st.overflowX === 'visible' && st.overflowY === 'visible') continue
        if (!within(r, box.getBoundingClientRect())) out.push(where + ' hidden by ' + String(box.className).split(' ')[0])
      }
    }
  }
  return out`

// For each link row of `rows`: a switch not on the line of the label before it, children of
// the row on a line below the first one, and a choice whose text is cut.
const SPLIT = `
  const out = []
  const mid = (r) => (r.top + r.bottom) / 2
  for (const row of document.querySelectorAll(arguments[0])) {
    if (!row.getClientRects().length) continue
    const kids = [...row.querySelectorAll('.field-label, .el-switch, .el-select, .el-input, .el-autocomplete')]
      .filter((e) => e.getClientRects().length)
    if (!kids.length) continue
    const first = kids[0].getBoundingClientRect()
    for (const e of kids) {
      const r = e.getBoundingClientRect()
      if (mid(r) > first.bottom) out.push('below the first line: ' + (e.textContent.trim() || e.className.split(' ')[0]))
    }
    for (const e of row.querySelectorAll('.el-select__placeholder')) {
      if (e.scrollWidth > e.clientWidth + 1) out.push('cut: ' + e.textContent.trim())
    }
    for (const sw of row.querySelectorAll('.el-switch')) {
      let label = sw.previousElementSibling
      while (label && !label.classList.contains('field-label')) label = label.previousElementSibling
      label ??= sw.parentElement.querySelector('.field-label')
      if (!label) { out.push('no label before a switch'); continue }
      const a = sw.getBoundingClientRect()
      const b = label.getBoundingClientRect()
      if (Math.abs(mid(a) - mid(b)) > b.height / 2 || a.left < b.right) out.push('switch apart from "' + label.textContent.trim() + '"')
    }
  }
  return out`

describe('device pages in a 1366 × 768 window', () => {
  let app, driver

  before(async () => {
    app = await startApp({ screen: '1366x768' })
    driver = app.driver
    await liveViewOnLoopback(driver)
    assert.deepEqual(await driver.executeScript('return [innerWidth, innerHeight]'), [1366, 768])
  })
  after(async () => { await app?.stop() })

  async function tab(name) {
    await clickWhenReady(driver, `#tab-${name}`)
    await driver.wait(async () => (await driver.findElements(By.css(`#pane-${name}:not([aria-hidden="true"])`))).length, 15000)
    await settled(driver)
  }
  async function shot(name) {
    const dir = process.env.TILTARA_SHOT_DIR
    if (dir) fs.writeFileSync(path.join(dir, `${name}.png`), await driver.takeScreenshot(), 'base64')
  }
  // A serial port in the list, so that the serial row shows its choices and its switch.
  const withPort = () => inStore(driver, "s.portList = [{ value: '/dev/ttyUSB0', label: '/dev/ttyUSB0' }]; s.portName = '/dev/ttyUSB0'")

  for (const lang of ['zh', 'en']) {
    it(`Q-DOCK: the torque buttons stay in view on either channel tab, ${lang}`, async () => {
      await openDevicePage(driver, 'Q-DOCK', '/Z9R', '.z9r-page')
      await chooseLanguage(driver, lang)
      for (const firmware of ['10056', '10055']) {
        await inStore(driver, 's.firmwareVersion = arguments[0]; s.showVideo = false', firmware)
        await driver.wait(async () => (await driver.findElements(By.css('[data-action="torqueWrite"]'))).length, 15000)
        for (const name of ['SBUS', 'PWM']) {
          await tab(name)
          const want = ['[data-action="torqueRead"]', '[data-action="torqueWrite"]', '[data-action="upgradeStart"]', `[data-action="${name.toLowerCase()}Write"]`]
          assert.deepEqual(await driver.executeScript(OUTSIDE, want), [], `${name} tab, firmware ${firmware}`)
          if (firmware === '10056') await shot(`small-qdock-${name.toLowerCase()}-${lang}`)
        }
      }
    })

    it(`V820S, M5-S and M70S: each link switch beside its label, ${lang}`, async () => {
      for (const [model, route, css] of [['V820S', '/V820sAndM5s', '.v820s-page'], ['M5-S', '/V820sAndM5s', '.v820s-page'], ['M70S', '/M70S', '.m70s-page']]) {
        await openDevicePage(driver, model, route, css)
        await chooseLanguage(driver, lang)
        await withPort()
        if (model === 'M70S') await tab('Serial')
        await settled(driver)
        assert.deepEqual(await driver.executeScript(SPLIT, '.port-row'), [], `${model}, ${lang}`)
        if (model !== 'M70S') {
          assert.deepEqual(await driver.executeScript(OUTSIDE, ['.serial-switch', '.tcp-switch', '.v820s-tabs']), [], `${model}, ${lang}`)
          await shot(`small-${model.toLowerCase()}-${lang}`)
        }
      }
    })
  }
})
