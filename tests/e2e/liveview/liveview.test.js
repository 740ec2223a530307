// Live view on the M70S page: the moving test picture through the relay and FFmpeg, stop and
// restart, a camera that goes away and comes back, and the overlay's frames at the simulator.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { By, until } from 'selenium-webdriver'

import { startApp } from '../lib/app.js'
import { startCamera, stopCamera } from '../lib/camera.js'
import { clickWhenReady, inStore, startM70sSim, typeField, withElement } from '../lib/page.js'
import { quiet } from '../lib/quiet.js'
import { processesWith } from '../lib/procs.js'

const poster = (driver) => driver.executeScript("return document.getElementById('newVideo')?.poster || ''")

// Waits until the player shows a picture that differs from `previous`.
async function waitForNewPicture(driver, previous = '', timeout = 30000) {
  let shown = ''
  await driver.wait(
    async () => {
      shown = await poster(driver)
      return shown.startsWith('data:image/jpeg;base64,') && shown !== previous
    },
    timeout,
    'the player shows no new picture',
  )
  return shown
}

// Grey levels of the player's screenshot, decoded by ffmpeg.
async function screenshotGreys(driver) {
  const png = Buffer.from(await driver.findElement(By.id('video-stream')).takeScreenshot(), 'base64')
  const file = path.join(os.tmpdir(), `liveview-${process.pid}-${Date.now()}.png`)
  fs.writeFileSync(file, png)
  try {
    return execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], {
      timeout: 20000,
      maxBuffer: 64 * 1024 * 1024,
    })
  } finally {
    fs.rmSync(file, { force: true })
  }
}

const fdEvents = (sim, since) => sim.events.slice(since).filter((e) => e.event === 'fd' && e.link === 'udp')
const u16 = (v) => Buffer.from([v & 255, v >> 8]).toString('hex')

describe('live view on the M70S page', () => {
  let app, driver, sim, cam

  before(async () => {
    cam = await startCamera()
    sim = await startM70sSim(['--udp'])
    app = await startApp()
    driver = app.driver
    // The panel starts the stream on mount: it must find the test camera, never a default address.
    await driver.wait(until.elementLocated(By.css('.home-tile')), 15000)
    await driver.executeScript(
      "localStorage.setItem('formalUrl', JSON.stringify([{ value: arguments[0] }]))",
      cam.url,
    )
    await clickWhenReady(driver, By.xpath("//div[contains(@class,'home-tile') and normalize-space()='M70S']"))
    await driver.wait(until.elementLocated(By.id('video-stream')), 10000)
    await driver.executeScript(
      "window.__ready = []; document.addEventListener('videoready', (e) => window.__ready.push([e.detail.videoWidth, e.detail.videoHeight]))",
    )
  })

  after(async () => {
    await app?.stop()
    await sim?.stop()
    await stopCamera(cam)
  })

  it('shows the moving test picture and reports its size', async () => {
    const first = await waitForNewPicture(driver)
    const second = await waitForNewPicture(driver, first)
    assert.notEqual(first, second)
    const greys = await screenshotGreys(driver)
    assert.ok(greys.length > 1000)
    assert.ok(new Set(greys).size > 8, 'the screenshot is one colour')
    await driver.wait(async () => (await driver.executeScript('return window.__ready.length')) > 0, 15000)
    assert.deepEqual(await driver.executeScript('return window.__ready.at(-1)'), [1920, 1080])
    const log = fs.readFileSync(path.join(app.workdir, 'app.log'), 'utf8')
    assert.match(log, /\[VIDARO\] 开始启动流，URL: ?ffmpeg%3Artsp%3A%2F%2F127\.0\.0\.1/)
  })

  it('stops and restarts with the set button', async () => {
    const before = await poster(driver)
    await clickWhenReady(driver, '[data-action="setVideo"]')
    await waitForNewPicture(driver, before)
  })

  it('refuses an address that could carry options, and keeps the picture', async () => {
    await typeField(driver, '.video-related-address input', `${cam.url}#input=x`)
    await clickWhenReady(driver, '[data-action="setVideo"]')
    await driver.wait(
      async () => (await inStore(driver, 'return s.messages.slice()')).some((l) => l.includes('拉流地址无效')),
      15000,
    )
    await typeField(driver, '.video-related-address input', cam.url)
    const shown = await poster(driver)
    await waitForNewPicture(driver, shown)
  })

  it('shows the camera again after it goes away and comes back', async () => {
    const port = cam.port
    const readers = processesWith(cam.url)
    assert.ok(readers.length > 0, 'no transcoder reads the camera')
    await stopCamera(cam)
    // The outage has reached the relay once the transcoder that read the camera has ended.
    await driver.wait(() => readers.every((pid) => !fs.existsSync(`/proc/${pid}`)), 30000, 'the transcoder outlived its camera')
    cam = await startCamera(port)
    const stale = await poster(driver)
    await waitForNewPicture(driver, stale, 60000)
  })

  it('sends the box and the temperature point the overlay draws', async () => {
    // The address fields' suggestion lists open over what lies below them: each is closed and
    // waited out before the next click.
    await typeField(driver, '.udp-ip input', '127.0.0.1')
    await typeField(driver, '.udp-port input', sim.ready.udp)
    let since = sim.mark()
    await clickWhenReady(driver, '.udp-switch')
    await sim.waitFor(() => fdEvents(sim, since).length >= 10, 10000, { since }).catch(async (er) => {
      const state = await inStore(driver, 'return [s.commMode, s.UDPIP, s.UDPPORT, s.UDPSwitch, s.startRead, s.messages]')
      throw new Error(`${er.message}; page: ${JSON.stringify(state)}`)
    })
    await sim.command({ cmd: 'm70s_periodic', interval_ms: 0 })
    await quiet(driver, sim, 'udp', () => fdEvents(sim, since).length)

    const overlay = '[data-part="overlay"]'
    const rect = await withElement(driver, overlay, (el) => el.getRect())
    assert.ok(rect.width > 100 && rect.height > 50, `overlay ${rect.width}x${rect.height}`)
    // Offsets from the overlay's centre for a point at (fx, fy) of its size; the overlay is
    // looked up for each gesture, as the store's changes between them may render the panel anew.
    const at = (el, fx, fy) => ({ origin: el, x: Math.round((fx - 0.5) * rect.width), y: Math.round((fy - 0.5) * rect.height) })
    // A press at `from`, released there or at `to`.
    const gesture = (from, to) => withElement(driver, overlay, (el) => {
      const pressed = driver.actions().move(at(el, ...from)).press()
      return (to ? pressed.move(at(el, ...to)) : pressed).release().perform()
    })
    const drag = gesture

    // Box tracking on: a box smaller than 10 reference pixels sends nothing.
    await inStore(driver, 's.M70SInfo.OpenBoxSelection = true; s.cameraInfo.videoOutput = 1')
    since = sim.mark()
    await drag([0.3, 0.3], [0.3 + 5 / 1900, 0.4]) // 5 reference pixels wide
    await quiet(driver, sim, 'udp', () => fdEvents(sim, since).length)
    assert.deepEqual(fdEvents(sim, since), [])
    assert.equal(await inStore(driver, 'return s.track.isClick'), false)

    // A real box: confirm sends 3/36 with the box in 1900 × 1060 pixels.
    await drag([0.25, 0.25], [0.45, 0.55])
    const track = await inStore(driver, 'return { ...s.track }')
    assert.equal(track.isClick, true)
    since = sim.mark()
    await clickWhenReady(driver, '[data-action="confirmTrack"]')
    const [box] = await sim
      .waitFor(() => fdEvents(sim, since).length >= 1, 15000, { since })
      .then(() => fdEvents(sim, since))
      .catch(async (er) => {
        const state = await inStore(driver, 'return [s.startRead, s.commMode, { ...s.M70SInfo.OpenBoxSelectionData }, { ...s.track }, s.messages.slice(-3)]')
        throw new Error(`${er.message}; page: ${JSON.stringify(state)}; sim: ${JSON.stringify(sim.events.slice(since - 3))}`)
      })
    const x = Math.trunc((track.sendX * 1900) / 100)
    const y = Math.trunc((track.sendY * 1060) / 100)
    const w = Math.trunc((track.sendW * 1900) / 100)
    const h = Math.trunc((track.sendH * 1060) / 100)
    const shrink = (o, s) => (s > 260 ? [Math.trunc(o + (s - 260) / 2), 260] : [o, s])
    const [bx, bw] = shrink(x, w)
    const [by, bh] = shrink(y, h)
    assert.equal(`${box.group}/${box.id}`, '3/36')
    assert.equal(box.payload, '01' + u16(bx) + u16(by) + u16(bw) + u16(bh) + '00')
    // Both the tracking and the camera panel send the box: the second may still be on its way.
    await quiet(driver, sim, 'udp', () => fdEvents(sim, since).length)

    // Temperature: a click at the centre sends 1/15 with 960, 540.
    await inStore(driver, 's.M70SInfo.OpenBoxSelection = false; s.cameraInfo.videoOutput = 0; s.temperatureSwitch = 0')
    since = sim.mark()
    await gesture([0.5, 0.5])
    // The point is shown for a second; its position gives the exact pixels it must send.
    const dot = await inStore(driver, 'return { ...s.temperatureInfo.dotArr[0] }')
    await sim.waitFor(() => fdEvents(sim, since).length >= 1, 15000, { since })
    const [point] = fdEvents(sim, since)
    assert.equal(`${point.group}/${point.id}`, '1/15')
    const px = Math.trunc((dot.sendX * 1920) / 100)
    const py = Math.trunc((dot.sendY * 1080) / 100)
    assert.ok(Math.abs(px - 960) <= 2 && Math.abs(py - 540) <= 2, `${px}, ${py}`)
    assert.equal(point.payload, u16(px) + u16(py) + '00')
  })

  it('leaving the page ends its player and the transcoder; the next page pulls the camera once', async () => {
    await waitForNewPicture(driver, await poster(driver))
    assert.ok(processesWith(cam.url).length > 0, 'no transcoder reads the camera')
    // The player's socket, kept past the page so that its state can be read afterwards.
    assert.equal(
      await driver.executeScript("window.__left = document.getElementById('video-stream'); window.__sock = window.__left.ws; return window.__sock?.readyState"),
      1,
    )
    await clickWhenReady(driver, '.home-icon')
    await driver.wait(until.elementLocated(By.css('.home-tile')), 15000)
    await driver.wait(
      async () => (await driver.executeScript('return window.__sock.readyState')) === 3,
      30000,
      'the player of the page that went stays connected',
    )
    await driver.wait(() => processesWith(cam.url).length === 0, 30000, 'the transcoder outlived the page')
    // Nothing dials again once the page has gone.
    assert.equal(await driver.executeScript('return window.__left.ws'), null)

    await inStore(driver, 's.showVideo = true') // the Z9R page's live view, not its configuration
    await driver.executeScript("localStorage.setItem('formalUrl', JSON.stringify([{ value: arguments[0] }]))", cam.url)
    await clickWhenReady(driver, By.xpath("//div[contains(@class,'home-tile') and normalize-space()='Z9R']"))
    await driver.wait(until.elementLocated(By.id('video-stream')), 10000)
    await waitForNewPicture(driver).catch(async (er) => {
      const state = await driver.executeScript(
        "const p = document.getElementById('video-stream'); return [p.wsURL, p.ws?.readyState, p.lastError, p.video?.poster?.length]",
      )
      const lines = await inStore(driver, 'return [s.rtspUrl, s.messages.slice(-5)]')
      throw new Error(`${er.message}; player: ${JSON.stringify(state)}; page: ${JSON.stringify(lines)}; readers: ${processesWith(cam.url).length}`)
    })
    assert.equal(processesWith(cam.url).length, 1, 'more than one transcoder reads the camera')
  })

  it('a camera that does not answer is named in the video area, with no dead play control', async () => {
    const errorShown = () =>
      driver.executeScript("const e = document.querySelector('[data-part=\"streamError\"]'); return e && e.offsetParent ? e.innerText : ''")
    await typeField(driver, '.video-related-address input', 'rtsp://127.0.0.1:9/none')
    await clickWhenReady(driver, '[data-action="setVideo"]')
    let text = ''
    await driver.wait(async () => (text = await errorShown()), 60000, 'the video area says nothing about the camera')
    assert.match(text, /摄像头无应答/)
    assert.match(text, /127\.0\.0\.1:9/)
    assert.equal(await driver.executeScript("return document.getElementById('newVideo').controls"), false)
    // The camera answers again: the word goes and the picture comes.
    await typeField(driver, '.video-related-address input', cam.url)
    await clickWhenReady(driver, '[data-action="setVideo"]')
    await waitForNewPicture(driver, await poster(driver))
    assert.equal(await errorShown(), '')
  })
})
