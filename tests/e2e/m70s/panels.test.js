// The M70S settings panels in the real window: every control against the exact frame the
// simulator hears, the direction pad's timing, replies shown in the panels, and the tabs of
// each model in both languages (screenshots into $TILTARA_SCREEN_DIR when it is set).
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { By, Key, until } from 'selenium-webdriver'

import { startApp } from '../lib/app.js'
import { chooseLanguage, chooseOption, clickWhenReady, inStore, keysInto, listClosed, openList, settled, startM70sSim, typeField, typeInto, waitEqual, whenClickable, withElement } from '../lib/page.js'
import { quiet, watchTimers } from '../lib/quiet.js'
import { chooseModel, fdEvents, logLines, waitForFd } from './helpers.js'

const zeros = (n) => '00'.repeat(n)
const HOLD = '0/16 00020200'

const TABS = {
  M70S: ['PTZControl', 'CameraSettings', 'channel', 'ipSetting', 'ranging', 'track'],
  'M70S MINI': ['PTZControl', 'CameraSettings', 'channel', 'ipSetting', 'ranging'],
  'M5S-V2': ['PTZControl', 'CameraSettings', 'channel', 'ipSetting'],
  'Z5-O2': ['PTZControl', 'CameraSettings', 'channel', 'ipSetting'],
}

describe('M70S settings panels', () => {
  let app, driver, sim, link

  before(async () => {
    sim = await startM70sSim()
    app = await startApp()
    driver = app.driver
    await watchTimers(driver)
  })
  after(async () => {
    await app?.stop()
    await sim?.stop()
  })

  const click = (css) => clickWhenReady(driver, css)
  const tab = (name) => click(`#tab-${name}`)
  const clearInput = (css) => keysInto(driver, css, Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE)
  const text = (css) =>
    driver.executeScript('return document.querySelector(arguments[0])?.textContent.trim()', css)
  const value = (css) => driver.executeScript('return document.querySelector(arguments[0])?.value', css)
  const shows = (css, want) => waitEqual(driver, () => text(css), want, css)
  const stored = (expr, want) => waitEqual(driver, () => inStore(driver, `return ${expr}`), want, expr)
  // Everything the page had to send, and to answer, has gone out and been heard.
  const settle = () => quiet(driver, sim, link, () => fdEvents(sim, link).length)

  const choose = (css, label) => chooseOption(driver, css, label)
  // Each key moves the slider, and the page renders it anew: the handle is looked up for each.
  const keys = async (css, ...k) => {
    for (const key of k) await withElement(driver, `${css} [role="slider"]`, (handle) => handle.sendKeys(key))
  }
  const press = async (css, ms = 0) => {
    await whenClickable(driver, css)
    await withElement(driver, css, (el) => driver.actions().move({ origin: el }).press().pause(ms).release().perform())
  }

  // Runs the action and checks the frames the simulator heard, in order, and nothing else (from
  // `since`, which an action that first prepares the panel moves to where its own part starts).
  let since = 0
  async function sends(action, want) {
    await watchTimers(driver)
    since = sim.mark()
    await action()
    const check = typeof want === 'function' ? want : null
    if (!check && want.length) await waitForFd(sim, link, want.length, since)
    await settle()
    const got = fdEvents(sim, link, since)
    const seen = got.map((e) => `${e.group}/${e.id} ${e.payload}`)
    if (check) check(seen)
    else assert.deepEqual(seen, want)
    assert.ok(got.every((e) => e.canonical), 'a header byte off the frame tables')
    return got
  }

  async function runTable(t, rows) {
    for (const [name, action, want] of rows) await t.test(name, () => sends(action, want))
  }

  // A held cell: its frame at once and every 300 ms, then exactly one hold frame.
  async function checkHold(cell, frame) {
    const since = sim.mark()
    await press(`[data-cell="${cell}"]`, 1000)
    await sim.waitFor((e) => e.event === 'fd' && e.link === link && `${e.group}/${e.id} ${e.payload}` === HOLD, 15000, { since })
    await settle() // any frame after the hold one
    const got = fdEvents(sim, link, since)
    const moves = got.slice(0, -1)
    assert.equal(`${got.at(-1).group}/${got.at(-1).id} ${got.at(-1).payload}`, HOLD)
    assert.ok(moves.every((e) => `${e.group}/${e.id} ${e.payload}` === frame), JSON.stringify(got))
    // The hold lasts at least the second the driver paused; on a busy machine it and the timers
    // may run late, never early: the moves repeat no faster than every 300 ms, and as many as
    // the time from the first to the hold frame allows.
    const held = got.at(-1).ms - moves[0].ms
    assert.ok(moves.length >= 3 && moves.length <= 1 + held / 250, `${moves.length} moves in ${held} ms`)
    // Arrival times at the simulator: one late write makes the next one early, so the mean
    // gap tells the repetition.
    const gaps = moves.slice(1).map((e, i) => e.ms - moves[i].ms)
    const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length
    assert.ok(mean > 250 && mean < 1000, `gaps ${gaps}`)
  }

  async function openUdp(model) {
    await chooseModel(driver, model)
    await typeField(driver, '.udp-ip input', '127.0.0.1')
    await typeField(driver, '.udp-port input', sim.ready.udp)
    const since = sim.mark()
    await click('.udp-switch')
    await waitForFd(sim, 'udp', 10, since)
    link = 'udp'
    await shows('[data-field="PTZHardwareVersion"]', '1.2.3')
    await stored('s.cameraInfo.videoOutput', 1)
  }

  it('over UDP, model M70S: every control sends its exact frame', async (t) => {
    await openUdp('M70S')
    await shows('[data-field="PTZSoftwareVersion"]', '4.5.6')
    await shows('[data-field="cameraVersion"]', '7.8.9')

    await runTable(t, [
      ['angles −12, −45', async () => {
        await typeInto(driver, '.pitch-angle input', -12)
        await typeInto(driver, '.azimuth-angle input', -45)
        await click('.ptz-set')
      }, ['0/18 01b00400941100']],
      ['face down', () => click('.ptz-downward'), ['0/16 20000000']],
      ['visible zoom 160', () => keys('.visible-zoom', Key.END), ['3/4 004006']],
      ['visible zoom 1 then 1.1', () => keys('.visible-zoom', Key.HOME, Key.ARROW_RIGHT), ['3/4 000a00', '3/4 000b00']],
      ['zoom in, held and let go', () => press('.zoom-in', 300), ['3/6 0000', '3/6 0200']],
      ['zoom out, held and let go', () => press('.zoom-out', 300), ['3/6 0100', '3/6 0200']],
    ])

    await tab('CameraSettings')
    await runTable(t, [
      ['bitrate 4M', () => choose('.camera-flow', '4M'), ['3/8 0400']],
      ['stream resolution 720P', () => choose('.camera-rtsp-resolution', '720P30fps'), ['3/10 0200']],
      ['encoding H264', () => choose('.camera-encoding', 'H264'), ['3/11 0000']],
      ['photo resolution 8000 * 6000', () => choose('.camera-photo-resolution', '8000 * 6000'), ['2/2 0014']],
      ['video resolution 3840 * 2160', () => choose('.camera-video-resolution', '3840 * 2160'), ['2/1 0026']],
      ['recognition on', () => click('.camera-recognition-switch'), ['3/25 01' + zeros(11)]],
      ['recognition off', () => click('.camera-recognition-switch'), ['3/25 02' + zeros(11)]],
      ['box switch on sends nothing', () => click('.camera-box-switch'), []],
      ['box switch off', () => click('.camera-box-switch'), ['3/36 02' + zeros(9)]],
      ['split at zoom 3.4', async () => {
        await inStore(driver, 's.cameraInfo.visibleLight = 3.4')
        await choose('.camera-output', '分屏')
      }, ['3/24 0700']],
      ['visible at zoom 3.4', () => choose('.camera-output', '仅可见光'), ['3/24 0500']],
      ['split, then visible at zoom 3.5', async () => {
        await inStore(driver, 's.cameraInfo.visibleLight = 3.5')
        await choose('.camera-output', '分屏')
        await choose('.camera-output', '仅可见光')
      }, ['3/24 0700', '3/24 0600']],
      ['a temperature point refuses split', async () => {
        await inStore(driver, 's.temperatureInfo.dotArr = [{ sendX: 50, sendY: 50, receiveText: "" }]')
        await choose('.camera-output', '分屏')
      }, []],
      ['infrared', async () => {
        await inStore(driver, 's.temperatureInfo.dotArr = []')
        await choose('.camera-output', '仅红外')
      }, ['3/24 0000']],
      ['palette list closed unchanged', async () => {
        await openList(driver, '.camera-palette')
        await click('.camera-palette .el-select__wrapper')
        await listClosed(driver, '.camera-palette')
      }, ['1/6 0300']],
      ['palette iron red', () => choose('.camera-palette', '铁红'), ['1/6 0400']],
      ['camera restart', () => click('.camera-reset'), ['3/22 0100']],
    ])
    const lines = await logLines(driver)
    assert.ok(lines.includes('请先关闭测温后再次尝试!'), 'no refusal line')
    assert.equal(lines.filter((l) => l === '相机即将重启...').length, 1)
    await stored('s.cameraInfo.videoOutput', 0)
    await shows('.camera-palette .el-select__wrapper', '铁红')

    await tab('PTZControl')
    await runTable(t, [
      ['infrared zoom 8', () => keys('.infrared-zoom', Key.END), ['1/5 0800']],
      ['infrared zoom in: each frame followed by the state query', () => press('.zoom-in', 300),
        ['3/6 0000', '1/0 0100', '3/6 0200', '1/0 0100']],
    ])

    await tab('ranging')
    await runTable(t, [
      ['single range', () => click('.distance-single'), ['4/0 0100']],
      ['continuous range', () => click('.distance-continuous'), ['4/6 0100']],
      ['stop range', () => click('.distance-stop'), ['4/6 0000']],
    ])
    await shows('[data-field="distance"]', '12.3')
    await shows('[data-field="distanceVerdict"]', '测距有效')

    await tab('CameraSettings')
    await sends(() => choose('.camera-output', '仅可见光'), ['3/24 0600'])
    await tab('track')
    await runTable(t, [
      ['tracking with classes 2 and 9', async () => {
        await click('.track-class-2')
        await click('.track-class-9')
        await click('.track-switch')
      }, ['3/25 010000020000000000000900']],
      ['tracking off', () => click('.track-switch'), ['3/25 02' + zeros(11)]],
      ['box on, then a box chosen on the picture: one frame from each panel', async () => {
        await click('.track-box-switch')
        await inStore(driver, 'Object.assign(s.M70SInfo.OpenBoxSelectionData, { BoxSelectionX: 534, BoxSelectionY: 293, BoxSelectionW: 260, BoxSelectionH: 100 })')
      }, ['3/36 01160225010401640000', '3/36 01160225010401640000']],
      ['box off: the frame, then the x change from each panel', () => click('.track-box-switch'),
        ['3/36 02' + zeros(9), '3/36 02' + zeros(9), '3/36 02' + zeros(9)]],
    ])

    await tab('channel')
    await shows('.subs-subs5 .el-select__wrapper', 'CH6')
    await runTable(t, [
      ['a channel choice sends nothing', () => choose('.subs-subs5', 'CH3'), []],
      ['write channels', () => click('.subs-write'), ['5/1 0102030402060708']],
      ['read channels', () => click('.subs-read'), ['5/2 0100']],
      ['range 2047 to 0, then the read that follows', async () => {
        // Leaving a field reads the device's values back 200 ms later unless the other field
        // has the focus by then; on a busy machine that read can overwrite what was typed, so
        // the values are typed until they stand, and only then is set pressed.
        const range = () => inStore(driver, 'return [s.M70SInfo.channelRangeMax.value, s.M70SInfo.channelRangeMin.value]')
        for (let i = 0; i < 5 && JSON.stringify(await range()) !== '[2047,0]'; i++) {
          await typeInto(driver, '.range-max input', 2047)
          await stored('s.M70SInfo.channelRangeMax.value', 2047)
          await typeInto(driver, '.range-min input', 0)
          await stored('s.M70SInfo.channelRangeMin.value', 0)
          await settle()
        }
        assert.deepEqual(await range(), [2047, 0])
        since = sim.mark()
        await click('.range-set')
      }, (seen) => {
        // Every check that runs after the set reads back; how many run depends on the focus moves.
        assert.equal(seen[0], '5/0 ff07000000', seen.join(' '))
        assert.ok(seen.length > 1 && seen.slice(1).every((f) => f === '5/2 0100'), seen.join(' '))
      }],
    ])
    await waitEqual(driver, () => value('.range-max input'), '2047')

    await t.test('clicking the IP tab reads the address', () => sends(() => tab('ipSetting'), ['3/18 0100']))
    const ip = (row) => Promise.all([0, 1, 2, 3].map((i) => value(`.ip-${row}-${i} input`)))
    await waitEqual(driver, () => ip('ip'), ['10', '0', '0', '64'])
    await waitEqual(driver, () => ip('mask'), ['255', '255', '255', '0'])
    await runTable(t, [
      ['a field of 300 is refused', async () => {
        for (const [i, v] of ['192', '168', '144', '300'].entries()) await typeInto(driver, `.ip-ip-${i} input`, v)
        await clearInput('.ip-gateway-3 input')
        await click('.ip-set')
      }, []],
      ['a good address; the empty field is 0', async () => {
        await typeInto(driver, '.ip-ip-3 input', '44')
        await click('.ip-set')
      }, ['3/17 00c0a8902cffffff000a000000']],
      ['get', () => click('.ip-get'), ['3/18 0100']],
    ])
    assert.ok((await logLines(driver)).includes('相机IP第4段“300”无效：每段须为 0 到 255 的整数'))
    await waitEqual(driver, () => ip('gateway'), ['10', '0', '0', '0'])
    await waitEqual(driver, () => ip('ip'), ['192', '168', '144', '44'])
  })

  it('over UDP: a held pad cell repeats every 300 ms; a click shorter than the first step sends only the hold frame', async (t) => {
    await tab('PTZControl')
    await t.test('pitch up held for a second', () => checkHold(1, '0/16 00020000'))
    await t.test('a click shorter than the zero-delay step', () =>
      sends(() => driver.executeScript(`const c = document.querySelector('[data-cell="5"]')
        c.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
        c.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }))`), [HOLD]))
    await t.test('centre', () => sends(() => press('[data-cell="4"]', 150), ['0/16 10000000', HOLD]))
    // Three releases, three lines; the replies to the moves before them write none.
    const held = async () => (await logLines(driver)).filter((l) => l === '云台成功').length
    await driver.wait(async () => (await held()) >= 3, 10000).catch(() => {})
    await settle() // any reply still on its way
    assert.equal(await held(), 3)
  })

  it('over a pseudo-terminal, model M70S MINI: pad, zoom and the infrared image controls', async (t) => {
    await click('.udp-switch')
    await click('.home-icon')
    await chooseModel(driver, 'M70S MINI')
    await click('#tab-Serial')
    await inStore(driver, 's.portList = [{ value: arguments[0], label: arguments[0] }]; s.portName = arguments[0]', sim.ready.pty)
    await driver.wait(until.elementLocated(By.css('.serial-switch')), 15000)
    const since = sim.mark()
    await click('.serial-switch')
    await waitForFd(sim, 'pty', 10, since)
    link = 'pty'
    await stored('s.cameraInfo.videoOutput', 1)

    await t.test('pitch down held for a second', () => checkHold(7, '0/16 00020100'))
    await runTable(t, [
      ['visible zoom 80, the top for M70S MINI', () => keys('.visible-zoom', Key.END), ['3/4 002003']],
    ])
    await tab('CameraSettings')
    await sends(() => choose('.camera-output', '仅红外'), ['3/24 0000'])
    await driver.wait(async () => (await driver.findElements(By.css('.camera-brightness'))).length === 1, 15000)
    await waitEqual(driver, () => withElement(driver, '.camera-brightness [role="slider"]', (e) => e.getAttribute('aria-valuenow')), '40')
    await shows('.camera-super-resolution .el-select__wrapper', '开启')
    await runTable(t, [
      ['brightness 100', () => keys('.camera-brightness', Key.END), ['1/11 640000']],
      ['contrast 0', () => keys('.camera-contrast', Key.HOME), ['1/12 000000']],
      ['denoising off keeps its level', () => click('.camera-denoise-switch'), ['1/13 000c00']],
      ['denoising level 13', async () => {
        await click('.camera-denoise-switch')
        await keys('.camera-denoise', Key.ARROW_RIGHT)
      }, ['1/13 010c00', '1/13 010d00']],
      ['enhancement off', () => click('.camera-enhance-switch'), ['1/14 0000']],
      ['enhancement 6', async () => {
        await click('.camera-enhance-switch')
        await keys('.camera-enhance', Key.ARROW_RIGHT)
      }, ['1/14 0500', '1/14 0600']],
      ['super-resolution off', () => choose('.camera-super-resolution', '关闭'), ['1/128 0000']],
    ])
    await tab('channel')
    await shows('.subs-subs8 .el-select__wrapper', 'CH9')
    assert.equal((await driver.findElements(By.css('.range-max'))).length, 0)
    await click('.serial-switch')
  })

  it('the tab box shows each model its tabs, in both languages', async () => {
    const dir = process.env.TILTARA_SCREEN_DIR
    if (dir) fs.mkdirSync(dir, { recursive: true })
    for (const lang of ['zh', 'en']) {
      for (const [model, tabs] of Object.entries(TABS)) {
        await click('.home-icon')
        await chooseModel(driver, model)
        await chooseLanguage(driver, lang)
        await settled(driver)
        const ids = await driver.executeScript(
          "return [...document.querySelectorAll('.setting-tabs .el-tabs__item')].map((e) => e.id)")
        assert.deepEqual(ids, tabs.map((n) => `tab-${n}`), model)
        for (const name of tabs) {
          // A click where the operator would click: a tab scrolled out of its bar fails here.
          await tab(name)
          await driver.wait(until.elementLocated(By.css(`#pane-${name}:not([aria-hidden="true"])`)), 15000)
          await settled(driver)
          const shoot = async (suffix = '') => {
            if (!dir) return
            const png = await driver.takeScreenshot()
            fs.writeFileSync(path.join(dir, `${model.replace(/ /g, '_')}-${name}${suffix}-${lang}.png`), png, 'base64')
          }
          await shoot()
          if (name === 'CameraSettings' || name === 'PTZControl') {
            // The infrared picture brings other controls (as a camera report would set it).
            await inStore(driver, 's.cameraInfo.videoOutput = 0')
            await settled(driver)
            await shoot('-infrared')
            await inStore(driver, 's.cameraInfo.videoOutput = 1')
          }
        }
      }
    }
  })
})
