// The device panels laid out in the real window at its default size, in both languages: no text
// cut or wrapped, no control over its neighbour or out of its row, no scroll bar inside a
// scroll bar, and sliders that show their number.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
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

// What does not fit a small screen, as readable lines: elements of `inView` outside the window,
// elements of `still` that scroll, tab labels cut or scrolled, text boxes whose text is wider
// than the box, words of `lines` split over two lines, and a slider knob over its label.
const SMALL_SCREEN = `
  const { inView = [], still = [], tabs, boxes, lines, knob } = arguments[0]
  const out = []
  const shown = (e) => e.getClientRects().length > 0
  const all = (css) => [...document.querySelectorAll(css)].filter(shown)
  for (const css of inView) {
    const found = all(css)
    if (!found.length) out.push('missing: ' + css)
    for (const e of found) {
      const r = e.getBoundingClientRect()
      if (r.top < 0 || r.left < 0 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5) out.push('out of the window: ' + css)
    }
  }
  for (const css of still) {
    for (const e of all(css)) if (e.scrollHeight > e.clientHeight + 1) out.push('scrolls: ' + css + ' (' + e.scrollHeight + ' in ' + e.clientHeight + ')')
  }
  if (tabs) for (const bar of all(tabs)) {
    if (bar.querySelector('.el-tabs__nav-wrap.is-scrollable')) out.push('tab bar scrolls: ' + tabs)
    const b = bar.querySelector('.el-tabs__nav-wrap').getBoundingClientRect()
    for (const tab of bar.querySelectorAll('.el-tabs__item')) {
      const r = tab.getBoundingClientRect()
      if (r.left < b.left - 1 || r.right > b.right + 1) out.push('tab cut: ' + tab.textContent.trim())
    }
  }
  const canvas = document.createElement('canvas').getContext('2d')
  if (boxes) for (const input of all(boxes)) {
    const st = getComputedStyle(input)
    canvas.font = st.font
    const room = input.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight)
    if (canvas.measureText(input.value).width > room + 0.5) out.push('value cut: ' + input.value)
  }
  if (lines) for (const line of all(lines)) {
    const text = line.firstChild
    if (!text || text.nodeType !== 3) continue
    const re = /\\S+/g
    let m
    while ((m = re.exec(text.data))) {
      const range = document.createRange()
      range.setStart(text, m.index)
      range.setEnd(text, m.index + m[0].length)
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)))
      if (tops.size > 1 && /^[A-Za-z,.]+$/.test(m[0])) out.push('word broken: ' + m[0])
    }
  }
  if (knob) {
    const [buttonCss, labelCss] = knob
    const button = document.querySelector(buttonCss)
    const label = document.querySelector(labelCss)
    if (!button || !label) out.push('missing: ' + (button ? labelCss : buttonCss))
    else {
      const range = document.createRange()
      range.selectNodeContents(label)
      const textRight = Math.max(...[...range.getClientRects()].map((r) => r.right))
      const b = button.getBoundingClientRect()
      // The knob needs clear space: at its minimum it otherwise touches the label's last letter.
      if (b.left < textRight + 4) out.push('knob against its label: ' + (b.left - textRight).toFixed(1) + ' px apart')
    }
  }
  return out`

const LONG_LINE = 'Please keep the gimbal still, then continue to the next direction once the previous one is done and confirmed'

async function faults(driver, css) {
  await settled(driver)
  return driver.executeScript(FAULTS, css)
}

describe('every device page in a 1366 × 768 window', () => {
  let app, driver

  before(async () => {
    app = await startApp({ screen: '1366x768' })
    driver = app.driver
    await driver.executeScript("localStorage.setItem('formalUrl', JSON.stringify([{ value: 'rtsp://127.0.0.1:9/none' }]))")
    assert.deepEqual(await driver.executeScript('return [innerWidth, innerHeight]'), [1366, 768])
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
  async function check(what) {
    await settled(driver)
    return driver.executeScript(SMALL_SCREEN, what)
  }
  async function shot(name) {
    const dir = process.env.TILTARA_SHOT_DIR
    if (dir) fs.writeFileSync(path.join(dir, `${name}.png`), await driver.takeScreenshot(), 'base64')
  }
  const withLog = async () => {
    await store('s.messages = []; for (let i = 0; i < 3; i++) s.pushMsg(`${arguments[0]} ${i}`)', LONG_LINE)
  }

  for (const lang of ['zh', 'en']) {
    it(`Z9R and Q-DOCK configuration views fit, ${lang}`, async () => {
      await open('Z9R', '/Z9R', '.z9r-page')
      await language(lang)
      await store('s.firmwareVersion = "10056"; s.showVideo = false')
      await store(`Object.assign(s, { SBUS_pitch_Value: 1001, SBUS_roll_Value: 1002, SBUS_yaw_Value: 1003,
        SBUS_return_Value: 1999, SBUS_lock_Value: 1000 })`)
      await clickWhenReady(driver, '#tab-SBUS')
      await withLog()
      const views = {
        inView: ['[data-action="upgradeStart"]', '[data-action="upgradeQuery"]', '[data-action="upgradeSelect"]', '[data-action="sbusWrite"]'],
        still: ['.configuration-view', '.channel-tabs .sbus-rows'],
        boxes: '.sbus-value input',
        lines: '.message-line',
      }
      assert.deepEqual(await check(views), [], `Z9R, ${lang}`)
      assert.deepEqual(await faults(driver, '.configuration-view'), [])
      await shot(`small-z9r-${lang}`)
      await store('s.showVideo = true')
      await driver.wait(async () => (await driver.findElements(By.css('.video-related-label'))).length, 15000)
      assert.deepEqual(await check({ lines: '.message-line', still: ['.z9r-view'] }), [], `Z9R live view, ${lang}`)
      assert.deepEqual(await faults(driver, '.video-related'), [])
      await store('s.showVideo = false')

      await open('Q-DOCK', '/Z9R', '.z9r-page')
      await store('s.showVideo = false')
      await driver.wait(async () => (await driver.findElements(By.css('.set-torque, [data-action="upgradeQuery"]'))).length, 15000)
      assert.deepEqual(await check({ ...views, boxes: undefined }), [], `Q-DOCK, ${lang}`)
      await shot(`small-qdock-${lang}`)
    })

    it(`M70S family tabs, zoom and log fit, ${lang}`, async () => {
      for (const model of ['M70S', 'M70S MINI', 'Z5-O2']) {
        await open(model, '/M70S', '.m70s-page')
        await language(lang)
        await store("s.cameraInfo.videoOutput = 1; s.cameraInfo.visibleLight = 1")
        await withLog()
        assert.deepEqual(await check({
          tabs: '.setting-tabs',
          lines: '.message-line',
          knob: ['.visible-zoom .el-slider__button', '.zoom-row .label'],
          inView: ['.setting-tabs', '.zoom-in'],
        }), [], `${model}, ${lang}`)
        assert.deepEqual(await faults(driver, '.video-related'), [])
        if (model === 'M70S') await shot(`small-m70s-${lang}`)
      }
    })

    it(`V820S and M5-S pages fit, ${lang}`, async () => {
      for (const model of ['V820S', 'M5-S']) {
        await store('s.firmwareVersion = "10056"')
        await open(model, '/V820sAndM5s', '.v820s-page')
        await language(lang)
        await withLog()
        assert.deepEqual(await check({ lines: '.message-line', tabs: '.v820s-tabs' }), [], `${model}, ${lang}`)
        assert.deepEqual(await faults(driver, '.video-related'), [])
        if (model === 'M5-S') {
          await clickWhenReady(driver, '#tab-sbus')
          await driver.wait(async () => (await driver.findElements(By.css('#pane-sbus:not([aria-hidden="true"])'))).length, 15000)
          assert.deepEqual(await check({ still: ['.v820s-tabs .sbus-rows'], boxes: '.sbus-value input' }), [], `${model} S.BUS, ${lang}`)
          assert.deepEqual(await faults(driver, '.v820s-tabs'), [])
          await shot(`small-m5s-${lang}`)
        }
      }
    })
  }
})
