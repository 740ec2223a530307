// The Z9R page in the real window: connect-time queries and the control frame with their
// exact bytes, replies into the view and the log, S.BUS writes, and firmware uploads (whole,
// against a gimbal that answers late and twice, and against one that stops answering), against
// the simulator.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { By, until } from 'selenium-webdriver'

import { startApp } from '../lib/app.js'
import { s16, v0Hex, v1Hex } from '../lib/aa.js'
import { chooseLanguage, clickWhenReady, inStore, settled, withElement } from '../lib/page.js'
import { quiet } from '../lib/quiet.js'
import { SIM_PATH, Sim } from '../lib/sim.js'
import { spawn } from 'node:child_process'

const LINE = /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)$/
const hex = (bytes) => Buffer.from(bytes).toString('hex')
const zeros = (n) => Array(n).fill(0)

async function startZ9rSim() {
  const child = spawn(process.env.PYTHON || 'python3', ['-B', SIM_PATH, '--pty', '--z9r'], {
    stdio: ['pipe', 'pipe', 'pipe'],
  })
  const sim = new Sim(child)
  const ready = await sim.waitFor((e) => e.event === 'ready', 10000)
  sim.ready = { pty: ready.pty }
  return sim
}

const aaEvents = (sim, since = 0, key) =>
  sim.events.slice(since).filter((e) => e.event === 'aa' && (!key || e.key === key))

async function waitForAa(sim, key, count = 1, since = 0, timeout = 10000) {
  await sim.waitFor(() => aaEvents(sim, since, key).length >= count, timeout, { since })
  return aaEvents(sim, since, key)
}

async function logLines(driver) {
  const lines = await inStore(driver, 'return s.messages.slice()')
  return lines.map((l) => {
    const m = LINE.exec(l)
    assert.ok(m, `message without its time prefix: ${l}`)
    return m[1]
  })
}

async function waitForLine(driver, text, timeout = 15000) {
  await driver.wait(async () => (await logLines(driver)).includes(text), timeout, `no log line ${text}`)
}

async function screenshot(driver, name) {
  const dir = process.env.TILTARA_SHOT_DIR
  if (!dir) return
  fs.writeFileSync(path.join(dir, name), await driver.takeScreenshot(), 'base64')
}

// Hands a file to the upload panel's file input, as choosing it in the dialog does.
async function chooseFile(driver, name, bytes) {
  await driver.executeScript(
    `const input = document.querySelector('.upgrade-select input[type=file]')
     const data = Uint8Array.from(atob(arguments[1]), (c) => c.charCodeAt(0))
     const dt = new DataTransfer()
     dt.items.add(new File([data], arguments[0]))
     input.files = dt.files
     input.dispatchEvent(new Event('change', { bubbles: true }))`,
    name,
    Buffer.from(bytes).toString('base64'),
  )
  await driver.wait(async () => (await withElement(driver, '[data-field="upgradeFile"]', (e) => e.getText())) === name, 15000)
}

// Starts an upload with the given bytes through the page's upgrade controller, for the cases
// that need no chosen file.
function startUpload(driver, bytes) {
  return driver.executeScript(
    `const find = (vnode) => {
       if (!vnode) return null
       const c = vnode.component
       if (c) return c.type.name === 'Z9R' ? c : find(c.subTree)
       return Array.isArray(vnode.children) ? vnode.children.map(find).find(Boolean) ?? null : null
     }
     const page = find(document.querySelector('#app')._vnode)
     return page.exposed.upgrade.start(Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0)))`,
    Buffer.from(bytes).toString('base64'),
  )
}

const progress = (driver) => inStore(driver, 'return s.upgradeChunks.length ? Math.round(s.chunksIndex / s.upgradeChunks.length * 10000) / 100 : 0')

async function upload(driver, sim, tmp, size, timeout = 180000) {
  const file = randomBytes(size)
  await chooseFile(driver, `fw-${size}.bin`, file)
  const since = sim.mark()
  // The Start button reads the chosen file, as an operator's click does.
  await driver.findElement(By.css('[data-action="upgradeStart"]')).click()
  await sim.waitFor((e) => e.event === 'aa' && e.key === '0/11', 15000, { since }).catch(async () => {
    throw new Error(`no start frame; the log says ${JSON.stringify(await logLines(driver))}`)
  })
  await sim.waitFor((e) => e.event === 'z9r_upgraded', timeout, { since }).catch(async () => {
    const keys = aaEvents(sim, since).map((e) => e.key).filter((k) => k !== '2/0')
    throw new Error(`upload unfinished after ${keys.length} frames (last ${keys.slice(-5)}); log ${JSON.stringify(await logLines(driver))}`)
  })
  const image = path.join(tmp, `image-${size}.bin`)
  await sim.command({ cmd: 'z9r_image', path: image })
  assert.ok(fs.readFileSync(image).equals(file), 'the image the gimbal kept differs from the file')
  return since
}

describe('Z9R page', () => {
  let app, driver, sim, tmp

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tiltara-z9r-'))
    sim = await startZ9rSim()
    app = await startApp()
    driver = app.driver
    // The live view starts when its panel shows: point it at loopback, never at the camera default.
    await driver.executeScript("localStorage.setItem('formalUrl', JSON.stringify([{ value: 'rtsp://127.0.0.1:9/none' }]))")
    const tile = await driver.wait(
      until.elementLocated(By.xpath("//div[contains(@class,'home-tile') and normalize-space()='Z9R']")),
      10000,
    )
    await tile.click()
    await driver.wait(until.elementLocated(By.css('.z9r-page')), 10000)
  })

  after(async () => {
    await app?.stop()
    await sim?.stop()
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true })
  })

  it('connects: queries and the 100 ms control frame with their exact bytes', async () => {
    // Pseudo-terminals are not in the system's serial-port list; offer the simulator's.
    await inStore(driver, 's.portList = [{ value: arguments[0], label: arguments[0] }]; s.portName = arguments[0]', sim.ready.pty)
    await screenshot(driver, 'z9r-zh.png')
    const since = sim.mark()
    await driver.wait(until.elementLocated(By.css('.serial-switch')), 15000)
    await driver.findElement(By.css('.serial-switch')).click()
    const frames = await waitForAa(sim, null, 8, since)
    assert.equal(frames[0].raw, v0Hex(192))
    assert.equal(frames[1].raw, v1Hex({ set: 0, id: 1, seq: 1 }))
    const controls = frames.slice(2)
    controls.forEach((f, i) => assert.equal(f.raw, v1Hex({ set: 2, id: 0, seq: 2 + i, payload: zeros(37) })))

    // Ten control frames take about a second.
    const t0 = Date.now()
    const mark = sim.mark()
    await waitForAa(sim, '2/0', 10, mark)
    const took = Date.now() - t0
    // Timers never fire early; on a busy machine they may fire late, so only the low bound is tight.
    assert.ok(took > 700 && took < 10000, `ten control frames in ${took} ms`)

    // A gimbal position goes out × 100 as s16 LE: angles in mode 2, speeds in mode 1.
    await inStore(driver, 'Object.assign(s.PTZInfo.angle, { pitch: -90, roll: 1.5, yaw: 120 }); s.PTZInfo.speed.yaw = -30; s.PTZInfo.mode = 2')
    const moved = await sim.waitFor((e) => e.event === 'aa' && e.key === '2/0' && e.payload.slice(28, 30) === '02', 15000, { since: sim.mark() })
    assert.equal(moved.payload, hex([...zeros(14), 2, ...s16(-9000), ...s16(150), ...s16(12000), ...zeros(16)]))
    await inStore(driver, 's.PTZInfo.mode = 1')
    const speed = await sim.waitFor((e) => e.event === 'aa' && e.key === '2/0' && e.payload.slice(28, 30) === '01', 15000, { since: sim.mark() })
    assert.equal(speed.payload, hex([...zeros(14), 1, ...s16(0), ...s16(0), ...s16(-3000), ...zeros(16)]))
    await inStore(driver, 's.PTZInfo.mode = 0; Object.assign(s.PTZInfo.angle, { pitch: 0, roll: 0, yaw: 0 }); s.PTZInfo.speed.yaw = 0')
  })

  it('replies fill the view and log their exact lines', async () => {
    await waitForLine(driver, '读取参数成功')
    await waitForLine(driver, '版本号: 10056')
    assert.deepEqual((await logLines(driver)).slice(0, 3), ['连接成功', '读取参数成功', '版本号: 10056'])
    const values = await inStore(driver, `return [s.SBUS_pitch, s.SBUS_yaw, s.SBUS_return, s.SBUS_mode, s.PWM_pitch,
      s.PTZ_pitch_max, s.PTZ_yaw_max, s.PTZ_FPV_mode, s.SBUS_roll, s.PTZ_roll_max, s.SBUS_lock, s.PWM_return2,
      s.Torque_yaw_max, s.Torque_roll_max, s.Torque_pitch_max, s.Photograph_pictures, s.Photograph_video,
      s.SBUS_pitch_Direction, s.SBUS_roll_Direction, s.PWM_yaw_Direction, s.firmwareVersion]`)
    assert.deepEqual(values, [3, 4, 5, 1, 2, 45, 60, 2, 6, 30, 7, 1, 1200, 2300, 3400, 9, 10, 0, 1, 0, '10056'])
    // The S.BUS panel shows what the block holds.
    const pitch = await driver.findElement(By.css('[data-row="SBUS_pitch"] .sbus-channel')).getText()
    assert.equal(pitch, 'CH3')

    const acks = [
      ['a0', '写入SBUS成功'],
      ['a1', '写入PWM成功'],
      ['a5', '写入力矩设置成功'],
      ['80', '电机已停止'],
      ['91', '重启成功'],
    ]
    for (const [payload, line] of acks) {
      const before = (await logLines(driver)).length
      await sim.command({ cmd: 'z9r_v0', link: 'pty', id: 134, payload })
      await driver.wait(async () => (await logLines(driver)).length > before, 15000, `no line for ${payload}`)
      assert.equal((await logLines(driver)).at(-1), line)
    }

    // State reports show in the video view.
    await sim.command({ cmd: 'z9r_state', interval_ms: 200 })
    await driver.findElement(By.css('[data-action="showVideo"]')).click()
    const want = { 'IMUInfo.pitch': '12.34', 'IMUInfo.roll': '-5.67', 'IMUInfo.yaw': '89.00', 'hallInfo.yaw': '-45.00', 'hallInfo.roll': '3.00', 'hallInfo.pitch': '21.00' }
    for (const [name, value] of Object.entries(want)) {
      await driver.wait(async () => (await withElement(driver, `[data-field="${name}"]`, (e) => e.getText())) === value, 15000, `${name} is not ${value}`)
    }
    assert.deepEqual(await inStore(driver, 'return [s.SBUS_pitch_Value, s.PWM_return_Value]'), [1001, 1503])
    await sim.command({ cmd: 'z9r_state', interval_ms: 0 })
    await driver.findElement(By.css('[data-action="showConfiguration"]')).click()
    await driver.wait(until.elementLocated(By.css('[data-action="sbusWrite"]')), 15000)
  })

  it('S.BUS old and new format write the example bytes', async () => {
    await inStore(driver, `Object.assign(s, { firmwareVersion: '10055', SBUS_pitch: 1, SBUS_yaw: 2, SBUS_lock: 3,
      SBUS_return: 4, SBUS_mode: 1, SBUS_roll: 5, Photograph_pictures: 6, Photograph_video: 7 })`)
    let since = sim.mark()
    await driver.findElement(By.css('[data-action="sbusWrite"]')).click()
    let writes = await waitForAa(sim, 'v0/133', 2, since)
    assert.deepEqual(writes.map((f) => f.payload), [
      'a0' + '01000000' + '02000000' + '0300' + '0400' + '0100' + '0500',
      'a6' + '06000000' + '07000000',
    ])
    await waitForLine(driver, '写入拍照录像通道成功')

    await inStore(driver, `Object.assign(s, { firmwareVersion: '10056', SBUS_pitch: 3, SBUS_pitch_Direction: 0,
      SBUS_roll: 5, SBUS_roll_Direction: 1, SBUS_yaw: 2, SBUS_yaw_Direction: 1 })`)
    since = sim.mark()
    const clicked = Date.now()
    await driver.findElement(By.css('[data-action="sbusWrite"]')).click()
    writes = await waitForAa(sim, 'v0/133', 1, since)
    assert.equal(writes[0].payload, 'a0' + '03000000' + '02800000' + '0300' + '0400' + '0100' + '05800000')
    writes = await waitForAa(sim, 'v0/133', 2, since)
    const gap = Date.now() - clicked
    assert.equal(writes[1].payload, '91')
    assert.ok(gap >= 450, `restart after ${gap} ms`)
    // no photo channel frame in the new format (the marker goes straight to the link, so that
    // the frame counter stays the page's own)
    await quiet(driver, sim, 'pty', () => aaEvents(sim, since, 'v0/133').length, { keys: [] })
    assert.equal(aaEvents(sim, since, 'v0/133').length, 2)
  })

  it('uploads 100 KiB of firmware: the gimbal keeps the same bytes, progress 100, the toast', async () => {
    const since = await upload(driver, sim, tmp, 100 * 1024)
    const starts = aaEvents(sim, since, '0/11')
    assert.equal(starts[0].payload, '00' + hex([0, 0x90, 0x01, 0]))
    // Each chunk goes out once, in order, however late its acknowledgement (every core busy).
    const chunks = aaEvents(sim, since, '0/13')
    assert.deepEqual(chunks.map((c) => c.seq), Array.from({ length: 1600 }, (_, i) => i))
    assert.deepEqual([chunks[0].seq, chunks.at(-1).seq, chunks[0].status, chunks[0].sender], [0, 1599, 18, 0])
    // in one look at the page: a toast is taken out of it as it fades
    const toast = await driver.wait(() => driver.executeScript(
      "return document.querySelector('.el-message--success')?.textContent.trim()"), 15000, 'no success toast')
    assert.equal(toast, '升级已完成!')
    const reset = await sim.waitFor((e) => e.event === 'aa' && e.key === '0/0', 15000, { since })
    assert.equal(reset.seq, 1601)
    await waitForLine(driver, '升级成功')
    // A second after the toast the panel is back to idle.
    await driver.wait(async () => (await progress(driver)) === 0, 15000)
    assert.equal(await driver.findElement(By.css('[data-field="upgradeFile"]')).getText(), '')
  })

  it('a gimbal that answers late and twice gets each frame once and exactly one finish', async () => {
    // The go-ahead after 7 s of flash erasing; chunk 2 and the last chunk acknowledged twice.
    const size = 64 * 5 + 3
    await sim.command({ cmd: 'z9r_fault', late: { '0/12': 7000 }, twice: ['0/14:2', '0/14:5'] })
    const logged = (await logLines(driver)).length
    const since = await upload(driver, sim, tmp, size, 60000)
    await waitForLine(driver, '升级成功')
    const closing = () => aaEvents(sim, since).filter((e) => ['0/11', '0/13', '0/15', '0/0'].includes(e.key)).length
    await quiet(driver, sim, 'pty', closing, { keys: ['sendMessage'] })
    const frames = aaEvents(sim, since).filter((e) => e.key !== '2/0').map((e) => [e.key, e.seq])
    assert.deepEqual(frames.slice(1), [0, 1, 2, 3, 4, 5].map((k) => ['0/13', k]).concat([['0/15', 5], ['0/0', 7]]))
    const lines = (await logLines(driver)).slice(logged)
    assert.ok(lines.includes('云台尚未应答：可继续等待，或停止升级'), 'the slow go-ahead was not told')
    assert.equal(lines.filter((l) => l === '升级成功').length, 1)
    await sim.command({ cmd: 'z9r_fault' })
    await driver.wait(async () => (await progress(driver)) === 0, 15000)
  })

  it('with an acknowledgement lost nothing is resent; the operator stops the upload and home works again', async () => {
    await sim.command({ cmd: 'z9r_fault', drop: ['0/14:3'] })
    const since = sim.mark()
    await startUpload(driver, randomBytes(1000))
    await waitForAa(sim, '0/13', 4, since)
    await waitForLine(driver, '云台尚未应答：可继续等待，或停止升级', 30000)
    await driver.wait(until.elementLocated(By.css('[data-action="upgradeStop"]')), 15000)
    await screenshot(driver, 'z9r-upgrade-silent-zh.png')
    assert.deepEqual(aaEvents(sim, since, '0/13').map((f) => f.seq), [0, 1, 2, 3])
    assert.ok(await progress(driver) > 0)
    await clickWhenReady(driver, '[data-action="upgradeStop"]')
    await waitForLine(driver, '升级已停止')
    assert.equal(await progress(driver), 0)
    await driver.wait(async () => (await driver.findElements(By.css('[data-action="upgradeStop"]'))).length === 0, 15000)
    await sim.command({ cmd: 'z9r_fault' })

    await chooseLanguage(driver, 'en')
    await screenshot(driver, 'z9r-en.png')
    await driver.findElement(By.css('[data-action="showVideo"]')).click()
    await driver.wait(until.elementLocated(By.css('.video-related')), 15000)
    await settled(driver)
    await screenshot(driver, 'z9r-video-en.png')

    await driver.findElement(By.css('.home-icon')).click()
    await driver.wait(until.elementLocated(By.css('.home-tile')), 15000)
    assert.equal(await driver.executeScript('return location.hash'), '#/')
  })
})
