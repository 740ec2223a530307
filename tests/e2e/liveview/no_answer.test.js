// A camera that does not answer, in a 1366 × 768 window: a camera that takes the connection and
// stays silent is named within about 20 s while the relay runs one transcoder for it, and the
// notice keeps clear of the buttons beside the picture on every device page, in both languages.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'

import { startApp } from '../lib/app.js'
import { chooseLanguage, inStore, openDevicePage, settled } from '../lib/page.js'
import { processesWith } from '../lib/procs.js'

const ROUTER = "document.querySelector('#app').__vue_app__.config.globalProperties.$router"

// The notice's text as shown, '' while there is none.
const NOTICE = "const e = document.querySelector('[data-part=\"streamError\"]'); return e && e.offsetParent ? e.innerText : ''"

// Boxes of the notice's icon and text lines that overlap a box of the buttons beside the picture.
const OVERLAPS = `
  const notice = document.querySelector('[data-part="streamError"]')
  const buttons = [...document.querySelectorAll('.video-buttons > *')].filter((e) => e.getClientRects().length)
  if (!notice || !buttons.length) return ['missing: ' + (notice ? 'buttons' : 'notice')]
  const boxes = []
  const walker = document.createTreeWalker(notice, NodeFilter.SHOW_TEXT)
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const range = document.createRange()
    range.selectNodeContents(n)
    for (const r of range.getClientRects()) if (r.width > 0) boxes.push(['"' + n.data.trim().slice(0, 20) + '"', r])
  }
  for (const icon of notice.querySelectorAll('.el-icon')) boxes.push(['icon', icon.getBoundingClientRect()])
  const out = []
  for (const [what, r] of boxes) {
    for (const b of buttons) {
      const q = b.getBoundingClientRect()
      const w = Math.min(r.right, q.right) - Math.max(r.left, q.left)
      const h = Math.min(r.bottom, q.bottom) - Math.max(r.top, q.top)
      if (w > 0 && h > 0) out.push(what + ' under ' + String(b.className).split(' ')[0])
    }
  }
  return out`

describe('a camera that does not answer, 1366 × 768', () => {
  let app, driver, silent, silentUrl

  before(async () => {
    // Takes the connection and never says a word, as a camera that hangs does.
    const held = []
    silent = net.createServer((sock) => held.push(sock))
    silent.held = held
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve))
    silentUrl = `rtsp://127.0.0.1:${silent.address().port}/live`
    app = await startApp({ screen: '1366x768' })
    driver = app.driver
    // As on a machine slower than ours, each page takes a second to replace the one before,
    // which stays in view meanwhile: every look below must be at the page it asked for.
    await driver.wait(() => driver.executeScript("return !!document.querySelector('#app')?.__vue_app__"), 15000)
    await driver.executeScript(`${ROUTER}.beforeResolve(() => new Promise((r) => setTimeout(r, 1000)))`)
  })

  after(async () => {
    await app?.stop()
    for (const sock of silent?.held ?? []) sock.destroy()
    silent?.close()
  })

  // The live view of the page, once that page has replaced the one open before: a look that
  // the old page answered would hold its elements across the swap (stale at their next use).
  async function open(model, route, address) {
    await driver.executeScript("localStorage.setItem('formalUrl', JSON.stringify([{ value: arguments[0] }]))", address)
    await inStore(driver, 's.showVideo = true')
    await openDevicePage(driver, model, route, '.video-related .video-area #video-stream')
    assert.equal(await driver.executeScript(`return ${ROUTER}.currentRoute.value.path`), route,
      `the page before ${model} is still the one shown`)
  }

  it('a silent camera is named within about 20 s, with one transcoder meanwhile', async () => {
    await chooseLanguage(driver, 'zh')
    await open('M70S MINI', '/M70S', silentUrl)
    const started = Date.now()
    let most = 0
    let text = ''
    const watch = async () => {
      most = Math.max(most, processesWith(silentUrl).length)
      text = await driver.executeScript(NOTICE)
      return text
    }
    await driver.wait(watch, 25000, 'the video area says nothing about the silent camera')
    assert.match(text, /摄像头无应答/)
    const shownAfter = Date.now() - started
    // Until the relay gives up on the camera the player waits on its one request.
    await driver.wait(async () => (await watch()).includes('no output within'), 60000, 'the relay never gave up on the camera')
    assert.equal(most, 1, `transcoders reading the silent camera at once: ${most} (notice after ${shownAfter} ms)`)
  })

  const pages = [
    ['Z9R', '/Z9R'],
    ['V820S', '/V820sAndM5s'],
    ['M70S', '/M70S'],
  ]
  for (const lang of ['zh', 'en']) {
    for (const [model, route] of pages) {
      it(`the notice keeps clear of the buttons on ${model}, ${lang}`, async () => {
        await open(model, route, 'rtsp://127.0.0.1:9/none')
        await chooseLanguage(driver, lang)
        await inStore(driver, 's.commMode = "UDP"; s.startRead = true; s.sdErr = false')
        await driver.wait(async () => /127\.0\.0\.1:9/.test(await driver.executeScript(NOTICE)), 30000,
          'the refused camera is not named')
        for (const isVideo of [false, true]) {
          await inStore(driver, 's.isVideo = arguments[0]', isVideo)
          await settled(driver)
          const dir = process.env.TILTARA_SHOT_DIR
          if (dir) fs.writeFileSync(path.join(dir, `no-answer-${model}-${lang}-${isVideo ? 'video' : 'photo'}.png`), await driver.takeScreenshot(), 'base64')
          assert.deepEqual(await driver.executeScript(OVERLAPS), [], `${isVideo ? 'video' : 'photo'} mode`)
        }
      })
    }
  }
})
