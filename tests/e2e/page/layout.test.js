// The device panels laid out in the real window at its default size, in both languages: no text
// cut or wrapped, no control over its neighbour or out of its row, no scroll bar inside a
// scroll bar, and sliders that show their number.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { By, Key } from 'selenium-webdriver'

import { startApp } from '../lib/app.js'
import { clickWhenReady, settled } from '../lib/page.js'

// What is wrong with the layout inside the element `root`, as readable lines.
const FAULTS = `
  const root = document.querySelector(arguments[0])
  if (!root) return ['no ' + arguments[0]]
  const out = []
  const shown = (e) => e.getClientRects().length > 0
  const name = (e) => (e.dataset.field || e.dataset.row || String(e.className).split(' ')[0]) +
    ' "' + e.textContent.trim().slice(0, 24) + '"'
  for (const e of root.querySelectorAll('.el-select__placeholder, .sbus-label, .pwm-label, .form-label, .video-related-label, .label')) {
    if (!shown(e)) continue
    if (e.scrollWidth > e.clientWidth + 1) out.push('cut: ' + name(e))
    if (e.getBoundingClientRect().height > parseFloat(getComputedStyle(e).fontSize) * 2) out.push('wraps: ' + name(e))
  }
  for (const box of root.querySelectorAll('.sbus-row, .sbus-controls, .pwm-rows, .video-related-row')) {
    if (!shown(box)) continue
    const b = box.getBoundingClientRect()
    const kids = [...box.children].filter(shown).map((e) => [e, e.getBoundingClientRect()])
    for (const [e, r] of kids) if (r.left < b.left - 1 || r.right > b.right + 1) out.push('out of its row: ' + name(e))
    kids.forEach(([e, r], i) => kids.slice(i + 1).forEach(([f, q]) => {
      const w = Math.min(r.right, q.right) - Math.max(r.left, q.left)
      const h = Math.min(r.bottom, q.bottom) - Math.max(r.top, q.top)
      if (w > 1 && h > 1) out.push('over each other: ' + name(e) + ', ' + name(f))
    }))
  }
  return out`

// Scroll bars that show in `css` (the element scrolls) and rows of `rows` not wholly in view.
const SCROLLED = `
  const [css, rows] = arguments
  const out = []
  for (const e of document.querySelectorAll(css)) {
    if (e.getClientRects().length && e.scrollHeight > e.clientHeight + 1) out.push('scrolls: ' + e.className)
  }
  for (const list of document.querySelectorAll(rows)) {
    const b = list.getBoundingClientRect()
    for (const row of list.children) {
      const r = row.getBoundingClientRect()
      if (r.height && (r.top < b.top - 1 || r.bottom > b.bottom + 1)) out.push('half hidden: ' + row.dataset.row)
    }
  }
  return out`

describe('device panels at the default window size', () => {
  let app, driver

  before(async () => {
    app = await startApp()
    driver = app.driver
    // The live view starts on every device page: point it at loopback.
    await driver.executeScript("localStorage.setItem('formalUrl', JSON.stringify([{ value: 'rtsp://127.0.0.1:9/none' }]))")
  })
  after(async () => { await app?.stop() })

  const store = (body, ...args) => driver.executeScript(
    `const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('state'); ${body}`, ...args)
  async function open(model, path, css) {
    await store('s.modelName = arguments[0]', model)
    await driver.executeScript("document.querySelector('#app').__vue_app__.config.globalProperties.$router.push(arguments[0])", path)
    await driver.wait(async () => (await driver.findElements(By.css(css))).length > 0, 15000, `${css} never appeared`)
  }
  async function language(lang) {
    await clickWhenReady(driver, '.language-icon')
    await clickWhenReady(driver, `.lang-${lang}`)
    await driver.wait(async () => (await store('return s.lang')) === lang, 15000, `language ${lang} never set`)
  }
  async function faults(css) {
    await settled(driver)
    return driver.executeScript(FAULTS, css)
  }

  for (const lang of ['zh', 'en']) {
    it(`Z9R channel tabs and live view, ${lang}`, async () => {
      await open('Z9R', '/Z9R', '.z9r-page')
      await language(lang)
      for (const firmware of ['10056', '10055']) {
        await store('s.firmwareVersion = arguments[0]; s.showVideo = false', firmware)
        for (const tab of ['SBUS', 'PWM']) {
          await clickWhenReady(driver, `#tab-${tab}`)
          await driver.wait(async () => (await driver.findElements(By.css(`#pane-${tab}:not([aria-hidden="true"])`))).length, 15000)
          assert.deepEqual(await faults('.channel-tabs'), [], `${tab}, firmware ${firmware}`)
        }
      }
      assert.deepEqual(await faults('.ptz-configuration'), [])
      if (lang === 'en') {
        const labels = await driver.executeScript("return [...document.querySelectorAll('.ptz-configuration .form-label')].slice(1).map((e) => e.textContent.trim())")
        assert.deepEqual(labels, ['Pitch Max Speed', 'Roll Max Speed', 'Yaw Max Speed'])
      }
      await store('s.showVideo = true')
      await driver.wait(async () => (await driver.findElements(By.css('.video-related-label'))).length, 15000)
      assert.deepEqual(await faults('.video-related'), [])
      await store('s.showVideo = false')
    })

    it(`M5-S S.BUS tab, ${lang}`, async () => {
      await store('s.firmwareVersion = "10056"')
      await open('M5-S', '/V820sAndM5s', '.v820s-page')
      await language(lang)
      await clickWhenReady(driver, '#tab-sbus')
      await driver.wait(async () => (await driver.findElements(By.css('#pane-sbus:not([aria-hidden="true"])'))).length, 15000)
      await settled(driver)
      assert.deepEqual(await driver.executeScript(SCROLLED, '.v820s-tabs .el-tabs__content, .v820s-tabs .sbus-rows', '.v820s-tabs .sbus-rows'), [])
      assert.deepEqual(await faults('.v820s-tabs'), [])
      assert.deepEqual(await faults('.video-related'), [])
    })

    it(`M70S MINI infrared sliders show their numbers, ${lang}`, async () => {
      await open('M70S MINI', '/M70S', '.m70s-page')
      await language(lang)
      await clickWhenReady(driver, '#tab-CameraSettings')
      await store("s.videoType = 'videoAdress'; s.cameraInfo.videoOutput = 0; Object.assign(s.cameraInfo, { InfraredBrightness: 40, InfraredContrast: 60, InfraredDenoisingNum: 12, InfraredImageEnhancementNum: 5 })")
      const numbers = () => driver.executeScript(`return ['brightness', 'contrast', 'denoise', 'enhance'].map((n) => {
        const slider = document.querySelector('.camera-' + n + ' [role="slider"]')
        const shown = slider?.closest('.pair')?.querySelector('.slider-value')
        return [slider?.getAttribute('aria-valuenow'), shown?.textContent.trim()] })`)
      const want = (vals) => vals.map((v) => [String(v), String(v)])
      let got
      await driver.wait(async () => JSON.stringify(got = await numbers()) === JSON.stringify(want([40, 60, 12, 5])), 15000)
        .catch(() => assert.deepEqual(got, want([40, 60, 12, 5])))
      // moved by the operator, the number follows
      await (await clickWhenReady(driver, '.camera-brightness [role="slider"]')).sendKeys(Key.END)
      await driver.wait(async () => JSON.stringify(got = await numbers()) === JSON.stringify(want([100, 60, 12, 5])), 15000)
        .catch(() => assert.deepEqual(got, want([100, 60, 12, 5])))
      assert.deepEqual(await faults('.video-related'), [])
    })
  }
})
