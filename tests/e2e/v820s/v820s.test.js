// The V820S page in the real window against the simulator: connect-time queries and the
// control frame with their zoom queries, every panel control's exact frame over serial and
// over TCP, replies into the view and the log's exact lines, and no reply lost over TCP while
// the simulator splits, merges and garbles its writes, or when a reply holds a false frame.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { By, until } from 'selenium-webdriver'

import { startApp } from '../lib/app.js'
import { s16, v1Hex } from '../lib/aa.js'
import { chooseLanguage, chooseOption, clickWhenReady, inStore, listClosed, openList, settled, typeInto, waitEqual } from '../lib/page.js'
import { quiet, stopped, watchTimers } from '../lib/quiet.js'
import { startSim } from '../lib/sim.js'
import { logLines, waitForLine } from '../m70s/helpers.js'

const hex = (bytes) => Buffer.from(bytes).toString('hex')
const zeros = (n) => Array(n).fill(0)
// Frames of the 100 ms period: the control frame and the zoom queries after it.
const PERIODIC = new Set(['2/0', '5/12', '5/14', 'tcp 721a', 'tcp 721b'])
const name = (e) => (e.form === 'plain' ? `tcp ${e.payload}` : e.key)
const heard = (sim, link, since = 0) =>
  sim.events.slice(since).filter((e) => e.event === 'v820s' && e.link === link)

async function screenshot(driver, file) {
  const dir = process.env.TILTARA_SHOT_DIR
  if (!dir) return
  fs.writeFileSync(path.join(dir, file), await driver.takeScreenshot(), 'base64')
}

describe('V820S page', () => {
  let app, driver, sim

  const click = (css) => clickWhenReady(driver, css)
  const text = (css) => driver.executeScript('return document.querySelector(arguments[0])?.textContent.trim()', css)

  const choose = (css, label) => chooseOption(driver, css, label)
  const tab = (id) => click(`#tab-${id}`)

  // Runs the action; the frames heard on `link` apart from the periodic ones must be `want`
  // ("key payload" each, in order) and the new log lines `lines`.
  async function sends(link, action, want, lines = []) {
    await watchTimers(driver)
    const since = sim.mark()
    const logged = (await logLines(driver)).length
    await action()
    const others = () => heard(sim, link, since).filter((e) => !PERIODIC.has(name(e)))
    await sim.waitFor(() => others().length >= want.length, 15000, { since }).catch(() => {})
    await driver.wait(async () => (await logLines(driver)).length >= logged + lines.length, 15000).catch(() => {})
    await quiet(driver, sim, link, () => others().length)
    assert.deepEqual(others().map((e) => (e.form === 'plain' ? name(e) : `${e.key} ${e.payload}`.trim())), want)
    assert.deepEqual((await logLines(driver)).slice(logged), lines)
  }

  // From 1, so that the value typed is a change.
  async function setZoom(field, value) {
    await inStore(driver, `s.cameraInfo.${field} = 1`)
    await typeInto(driver, `.zoom-slider[data-field="${field}"] .el-input__inner`, value)
  }
  async function setAddress(value, confirm = true) {
    await typeInto(driver, '.camera-ip input', value)
    await click('[data-action="setIp"]')
    if (!confirm) return
    await clickWhenReady(driver, '.el-message-box__btns .el-button--primary')
    // in one look at the page: the box is taken out of it as it closes
    await driver.wait(() => driver.executeScript(`return [...document.querySelectorAll('.el-message-box')]
      .every((b) => !b.getClientRects().length || getComputedStyle(b).visibility === 'hidden')`), 15000, 'the confirmation stays open')
  }

  before(async () => {
    sim = await startSim({ links: ['pty', 'tcp'], args: ['--v820s'] })
    app = await startApp()
    driver = app.driver
    // The live view starts with the page: point it at loopback, never at the camera default.
    await driver.executeScript(`localStorage.setItem('formalUrl', JSON.stringify([{ value: 'rtsp://127.0.0.1:9/none' }]))
      localStorage.setItem('modelName', 'V820S')`)
    await driver.navigate().refresh()
    await driver.wait(until.elementLocated(By.css('.v820s-page')), 15000)
    await watchTimers(driver)
    await inStore(driver, "s.TCPIP = '127.0.0.1'")
  })

  after(async () => {
    await app?.stop()
    await sim?.stop()
  })

  it('serial: the queries in order, then the control frame with its zoom query every 100 ms', async () => {
    await screenshot(driver, 'v820s-zh.png')
    await inStore(driver, 's.portList = [{ value: arguments[0], label: arguments[0] }]; s.portName = arguments[0]', sim.ready.pty)
    const since = sim.mark()
    await driver.wait(until.elementLocated(By.css('.serial-switch')), 15000)
    await click('.serial-switch')
    await sim.waitFor(() => heard(sim, 'pty', since).length >= 24, 10000, { since })
    const frames = heard(sim, 'pty', since)
    assert.deepEqual(frames.slice(0, 4).map((f) => f.raw), [12, 14, 16, 20].map((id, seq) => v1Hex({ set: 5, id, seq })))
    const periodic = frames.slice(4, 24)
    periodic.forEach((f, i) => {
      const seq = 4 + i
      const want = i % 2 ? v1Hex({ set: 5, id: 14, seq }) : v1Hex({ set: 2, id: 0, seq, payload: zeros(37) })
      assert.equal(f.raw, want)
    })
    const controls = periodic.filter((f) => f.key === '2/0')
    const took = controls.at(-1).ms - controls[0].ms
    // Timers never fire early; on a busy machine they may fire late, so only the low bound is tight.
    assert.ok(took > 600 && took < 10000, `ten control frames over ${took} ms`)
    // The first zoom reports fill the view; the SD card is there, the output is 0.
    await driver.wait(async () => (await inStore(driver, 'return [s.cameraInfo.visibleLight, s.cameraInfo.infrared].join()')) === '2.5,3.5', 15000)
    assert.deepEqual(await inStore(driver, 'return [s.sdErr, s.cameraInfo.videoOutput, s.commMode]'), [false, 0, 'Serial'])
    assert.equal((await logLines(driver))[0], '连接成功')
  })

  it('serial: every camera and rangefinder control sends its exact frame and logs the answer', async (t) => {
    const rows = [
      ['visible zoom 2.5', () => setZoom('visibleLight', '2.5'), ['5/4 021900'], ['可见光变倍指令执行成功']],
      ['infrared zoom 4', () => setZoom('infrared', '4'), ['5/6 022800'], ['红外变倍指令执行成功']],
      ['output 1', () => choose('.camera-output', '仅红外'), ['5/8 01'], ['视频输出指令执行成功']],
      ['palette choice 3', () => choose('.camera-palette', '熔岩'), ['3/0 04'], ['伪彩指令执行成功']],
      ['palette choice 4', () => choose('.camera-palette', '热铁'), ['3/0 0a'], ['伪彩指令执行成功']],
      ['address 010.1.1.1', () => setAddress('010.1.1.1'), ['5/10 0a010101'], ['相机IP指令执行成功']],
      ['address 192.168.144.256 ignored', () => setAddress('192.168.144.256', false), [], []],
      ['single range', async () => { await tab('distance'); await click('[data-action="rangeSingle"]') }, ['4/0'], ['单次测距指令执行成功']],
      ['continuous start', () => click('[data-action="rangeStart"]'), ['4/2'], ['开始连续测距指令执行成功']],
      ['range stop', () => click('[data-action="rangeStop"]'), ['4/4'], ['停止连续测距指令执行成功']],
    ]
    for (const [label, action, want, lines] of rows) await t.test(label, () => sends('pty', action, want, lines))
    assert.equal(await text('[data-field="distance"]'), '距离: 123.4 米')
    assert.equal(await text('[data-field="distanceRes"]'), '测距有效')
    // With output 1 the periodic zoom query asks for the infrared zoom.
    await sim.waitFor((e) => e.event === 'v820s' && e.key === '5/12', 3000, { since: sim.mark() })
    const since = sim.mark()
    // the next five zoom queries, all of them for the infrared zoom
    const zoom = () => heard(sim, 'pty', since).filter((e) => ['5/12', '5/14'].includes(e.key))
    await sim.waitFor(() => zoom().length >= 5, 15000, { since })
    assert.deepEqual(zoom().slice(0, 5).map((e) => e.key), Array(5).fill('5/12'), 'still asking for the visible zoom')
  })

  it('serial: with a track box the output change cancels it and goes out 500 ms later', async () => {
    await tab('camera')
    await inStore(driver, 's.track.sendX = 10; s.track.sendY = 10; s.track.sendW = 5; s.track.sendH = 5')
    await openList(driver, '.camera-output')
    const pip = await driver.wait(until.elementLocated(By.xpath("//li[contains(@class,'el-select-dropdown__item') and normalize-space()='可见光 + 红外画中画']")), 3000)
    assert.match(await pip.getAttribute('class'), /is-disabled/)
    await click('.camera-output .el-select__wrapper')
    await listClosed(driver, '.camera-output')
    const since = sim.mark()
    await choose('.camera-output', '仅可见光')
    await sim.waitFor(() => heard(sim, 'pty', since).some((e) => e.key === '5/8'), 3000, { since })
    const [cancel, output] = heard(sim, 'pty', since).filter((e) => ['5/24', '5/8'].includes(e.key))
    assert.deepEqual([cancel.key, output.key, output.payload], ['5/24', '5/8', '00'])
    // Both frames travel the same way to the simulator; under load the cancel may reach it late, so
    // the bound leaves room for that and still tells a waited output from one sent at once.
    assert.ok(output.ms - cancel.ms >= 300, `output ${output.ms - cancel.ms} ms after the cancel`)
    assert.equal(await inStore(driver, 'return s.track.sendX'), 0)
  })

  it('serial: the gimbal panel steers through the control frame; state reports show', async () => {
    await tab('gimbal')
    let since = sim.mark()
    await click('[data-action="centre"]')
    const centred = await sim.waitFor((e) => e.event === 'v820s' && e.key === '2/0' && e.payload.slice(28, 30) === '03', 3000, { since })
    assert.equal(centred.payload, hex([...zeros(14), 3, ...zeros(6), ...zeros(16)]))
    // the mode falls back to 0 before the next move
    await sim.waitFor((e) => e.event === 'v820s' && e.key === '2/0' && e.payload.slice(28, 30) === '00', 15000, { since: sim.mark() })
    since = sim.mark()
    await click('[data-action="downward"]')
    const down = await sim.waitFor((e) => e.event === 'v820s' && e.key === '2/0' && e.payload.slice(28, 30) === '02', 3000, { since })
    assert.equal(down.payload, hex([...zeros(14), 2, ...s16(-9000), 0, 0, 0, 0, ...zeros(16)]))
    // 500 ms later the mode is back to 0, and stays there.
    const after = sim.mark()
    await sim.waitFor((e) => e.event === 'v820s' && e.key === '2/0' && e.payload.slice(28, 30) === '00', 15000, { since: after })
    const back = heard(sim, 'pty', after).filter((e) => e.key === '2/0')
    const first = back.findIndex((e) => e.payload.slice(28, 30) === '00')
    assert.ok(back.slice(first).every((e) => e.payload.slice(28, 30) === '00'), 'the mode went up again')
    assert.ok(back[first].ms - down.ms >= 300, `mode back to 0 after ${back[first].ms - down.ms} ms`)
    await sim.command({ cmd: 'v820s_state', interval_ms: 200 })
    const want = { 'IMUInfo.pitch': '12.34', 'IMUInfo.roll': '-5.67', 'IMUInfo.yaw': '89.00', 'hallInfo.yaw': '-45.00', 'hallInfo.roll': '3.00', 'hallInfo.pitch': '21.00' }
    for (const [field, value] of Object.entries(want)) {
      await driver.wait(async () => (await text(`[data-field="${field}"]`)) === value, 15000, `${field} is not ${value}`)
    }
    await sim.command({ cmd: 'v820s_state', interval_ms: 0 })
    await screenshot(driver, 'v820s-gimbal-zh.png')
    await watchTimers(driver)
    await click('.serial-switch')
    await stopped(driver, sim, 'pty', () => heard(sim, 'pty').length)
  })

  it('TCP: the port typed as text, the queries in two halves, tunnelled control frames with one SEQ', async () => {
    await tab('camera')
    await sim.command({ cmd: 'v820s_set', values: { output: 0 } })
    await inStore(driver, 's.cameraInfo.videoOutput = 0; Object.assign(s.PTZInfo.angle, { pitch: 0, roll: 0, yaw: 0 })')
    await typeInto(driver, '.tcp-ip input', '127.0.0.1')
    await typeInto(driver, '.tcp-port input', String(sim.ready.tcp))
    const since = sim.mark()
    await click('.tcp-switch')
    await sim.waitFor(() => heard(sim, 'tcp', since).filter((e) => e.form === 'tunnel').length >= 12, 10000, { since })
    const frames = heard(sim, 'tcp', since)
    const second = frames.findIndex((e) => e.payload === '721e')
    const queries = [frames[0], frames[1], frames[second], frames[second + 1]]
    assert.deepEqual(queries.map((e) => e.raw), ['90eb06721a0d', '90eb06721b0e', '90eb06721e11', '90eb06721c0f'])
    // Arrival times: with every core busy the first half can reach the gimbal late, which
    // shortens the gap seen here; back to back would be a few milliseconds.
    const gap = queries[2].ms - queries[1].ms
    assert.ok(gap >= 400 && gap < 10000, `second half ${gap} ms later`)
    const controls = frames.filter((e) => e.form === 'tunnel')
    assert.equal(new Set(controls.map((e) => e.raw)).size, 1, 'tunnelled control frames differ')
    assert.equal(controls[0].key, '2/0')
    const seq = await inStore(driver, 'return s.SEQ')
    assert.equal(controls[0].raw, '91' + hex([54]) + 'c1' + v1Hex({ set: 2, id: 0, seq, payload: zeros(37) }) + controls[0].raw.slice(-2))
    // Each control frame is followed by the visible zoom query (output 0).
    const after = frames.slice(frames.indexOf(controls[1]) + 1)
    assert.equal(name(after[0]), 'tcp 721b')
  })

  it('TCP: every camera and rangefinder control sends its exact frame and logs the answer', async (t) => {
    const rows = [
      ['visible zoom 2.5', () => setZoom('visibleLight', '2.5'), ['tcp 712d1900'], ['可见光变倍指令执行成功']],
      ['infrared zoom 4', () => setZoom('infrared', '4'), ['tcp 701d2800'], ['红外变倍指令执行成功']],
      ['output 3', () => choose('.camera-output', '红外 + 可见光画中画'), ['tcp 9b03'], ['视频输出指令执行成功']],
      ['palette choice 3, V820S', () => choose('.camera-palette', '熔岩'), ['tcp a1aa0501420204f8ebaa'], ['伪彩指令执行成功']],
      ['palette choice 4, V820S', () => choose('.camera-palette', '热铁'), ['tcp a1aa050142020afeebaa'], ['伪彩指令执行成功']],
      ['palette choice 0, M5-S', async () => { await inStore(driver, "s.modelName = 'M5-S'"); await choose('.camera-palette', '白热') },
        ['tcp a100', 'tcp a1aa0501420200f4ebaa'], ['伪彩指令执行成功', '伪彩指令执行成功']],
      ['address 010.1.1.1', async () => { await inStore(driver, "s.modelName = 'V820S'"); await setAddress('010.1.1.1') }, ['tcp 8d0a010101'], ['相机IP指令执行成功']],
      ['single range', async () => { await tab('distance'); await click('[data-action="rangeSingle"]') }, ['4/0'], ['单次测距指令执行成功']],
      ['continuous start', () => click('[data-action="rangeStart"]'), ['4/2'], ['开始连续测距指令执行成功', '开始连续测距指令执行成功']],
      ['range stop', () => click('[data-action="rangeStop"]'), ['4/4'], ['停止连续测距指令执行成功']],
    ]
    for (const [label, action, want, lines] of rows) await t.test(label, () => sends('tcp', action, want, lines))
    // With output 3 the periodic zoom query asks for the infrared zoom.
    const since = sim.mark()
    await sim.waitFor(() => heard(sim, 'tcp', since).some((e) => name(e) === 'tcp 721a'), 3000, { since })
    await tab('camera')
  })

  it('TCP: with the writes split, merged and garbled no reply is lost', async () => {
    await sim.command({ cmd: 'v820s_shape', split: true, merge: true, garble: true, seed: 7 })
    const kinds = [
      [{ camera: 112 }, '红外变倍指令执行成功'],
      [{ camera: 113 }, '可见光变倍指令执行成功'],
      [{ camera: 113, tag: 63 }, null],
      [{ set: 5, id: 5, payload: '02' }, '可见光变倍指令执行失败'],
      [{ camera: 141 }, '相机IP指令执行成功'],
      [{ set: 4, id: 5, payload: '01' }, '停止连续测距指令执行成功'],
      [{ camera: 155 }, '视频输出指令执行成功'],
      [{ set: 5, id: 25, payload: '01' }, '停止跟踪指令执行成功'],
      [{ camera: 161 }, '伪彩指令执行成功'],
    ]
    const replies = []
    const want = []
    for (let round = 0; round < 6; round++) {
      for (const [reply, line] of kinds) {
        replies.push(reply)
        if (line) want.push(line)
      }
    }
    const logged = (await logLines(driver)).length
    await sim.command({ cmd: 'v820s_replies', link: 'tcp', replies })
    await driver.wait(async () => (await logLines(driver)).length >= logged + want.length, 10000).catch(() => {})
    await sim.command({ cmd: 'v820s_shape', split: false, merge: false, garble: false })
    // a reply still on its way is in before the marker the simulator sends after it
    await quiet(driver, sim, 'tcp', () => 0)
    assert.deepEqual((await logLines(driver)).slice(logged), want)
  })

  // Sequence 2449 is 0x0991: bytes 91 09 ... inside the reply make a header frame whose sum
  // matches, which must not take the reply's place.
  it('TCP: a range reply at sequence 2449 shows its distance', async () => {
    await tab('distance')
    const logged = (await logLines(driver)).length
    await sim.command({ cmd: 'v820s_replies', link: 'tcp', replies: [{ set: 4, id: 1, payload: '01b800', seq: 2449 }] })
    await driver.wait(async () => (await text('[data-field="distance"]')) === '距离: 18.4 米', 15000)
      .catch(async () => assert.equal(await text('[data-field="distance"]'), '距离: 18.4 米'))
    await quiet(driver, sim, 'tcp', () => 0)
    assert.deepEqual((await logLines(driver)).slice(logged), ['单次测距指令执行成功'])
    await tab('camera')
  })

  it('shows in English; switching TCP off stops the frames', async () => {
    await chooseLanguage(driver, 'en')
    await settled(driver)
    await screenshot(driver, 'v820s-en.png')
    await tab('distance')
    await settled(driver)
    await screenshot(driver, 'v820s-distance-en.png')
    await tab('camera')
    await watchTimers(driver)
    const since = sim.mark()
    await click('.tcp-switch')
    await waitEqual(driver, () => inStore(driver, 'return s.commMode'), '')
    // the link closes: everything written before is in, and nothing can follow on it
    await sim.waitFor((e) => e.event === 'closed' && e.link === 'tcp', 15000, { since })
    await stopped(driver, sim, 'pty', () => heard(sim, 'tcp').length)
  })
})
