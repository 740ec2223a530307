// The M70S page in the real window: start-up queries, replies into the view and the message
// log, sequence numbers and address history, against the simulator in M70S mode.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { By, until } from 'selenium-webdriver'

import { startApp } from '../lib/app.js'
import { clickWhenReady, inStore, startM70sSim, typeField, withElement } from '../lib/page.js'
import { chooseModel, fdEvents, logLines, waitForFd, waitForLine } from './helpers.js'

const STARTUP = ['3/14', '3/20', '0/24', '3/23', '3/36', '3/25', '1/0', '2/0', '5/2', '3/25']
const M70S_SHIFT_MS = 57_600_000

const bytes = (hex) => Buffer.from(hex, 'hex')

// Values the panels show as text carry data-field; the rest is read from the store, shown as text.
const STORE_FIELDS = {
  swatches: 'i.swatches',
  infraredZoom: 'c.infraredZoom',
  InfraredBrightness: 'c.InfraredBrightness',
  InfraredContrast: 'c.InfraredContrast',
  InfraredDenoising: '`${c.InfraredDenoisingSwitch}/${c.InfraredDenoisingNum}`',
  InfraredImageEnhancement: '`${c.InfraredImageEnhancementSwitch}/${c.InfraredImageEnhancementNum}`',
  SuperResolutionData: 'c.SuperResolutionData',
  temperatureSwitch: 's.temperatureSwitch',
  photoResolution: 'i.photoResolution',
  VideoResolution: 'i.VideoResolution',
  channelRange: '`${i.channelRangeMin.value}~${i.channelRangeMax.value}`',
  subs: '[1, 2, 3, 4, 5, 6, 7, 8].map((k) => i[`subs${k}`]).join(",")',
  videoOutput: 'c.videoOutput',
  videoEncoding: 'i.videoEncoding',
  videoFlow: 'i.videoFlow',
  heatNum: 'i.heatNum',
  visibleLight: 'c.visibleLight',
  cameraIp: 'i.camera.ip.map((e) => e.value).join(".")',
  isClick: 's.isClick',
  nowVideoTime: 'c.nowVideoTime',
}

async function field(driver, name) {
  const expr = STORE_FIELDS[name]
  // textContent: the panel may sit on a tab that is not shown
  if (!expr) return driver.executeScript('return document.querySelector(arguments[0])?.textContent.trim()', `[data-field="${name}"]`)
  return inStore(driver, `const i = s.M70SInfo, c = s.cameraInfo; return String(${expr})`)
}

async function waitForField(driver, name, want, timeout = 15000) {
  await driver.wait(async () => (await field(driver, name)) === want, timeout, `${name} is not ${want}`)
}

// 3/14: u64 milliseconds, s32 zone offset in minutes, 4 zero bytes.
function checkTime(payloadHex, shiftMs) {
  const p = bytes(payloadHex)
  assert.equal(p.length, 16)
  const sent = Number(p.readBigUInt64LE(0)) - shiftMs
  assert.ok(Math.abs(sent - Date.now()) < 60_000, `clock ${sent} is far from ${Date.now()}`)
  assert.equal(p.readInt32LE(8), -480) // the app runs with TZ Asia/Shanghai
  assert.deepEqual([...p.subarray(12)], [0, 0, 0, 0])
}

describe('M70S page', () => {
  let app, driver, sim

  before(async () => {
    sim = await startM70sSim()
    app = await startApp({ env: { TZ: 'Asia/Shanghai' } })
    driver = app.driver
  })

  after(async () => {
    await app?.stop()
    await sim?.stop()
  })

  it('keeps ten UDP addresses, newest last, and loads the newest after a reload', async () => {
    await chooseModel(driver, 'M70S')
    await driver.wait(until.elementLocated(By.css('.udp-ip input')), 15000)
    const typed = Array.from({ length: 11 }, (_, i) => `127.0.0.${i + 2}`)
    typed.push('127.0.0.5', '127.0.0.1') // a stored one moves to the end
    for (const ip of typed) await typeField(driver, '.udp-ip input', ip)
    await typeField(driver, '.udp-port input', sim.ready.udp)

    const stored = JSON.parse(await driver.executeScript("return localStorage.getItem('formaludpIp')"))
    assert.deepEqual(
      stored.map((e) => e.value),
      ['127.0.0.4', '127.0.0.6', '127.0.0.7', '127.0.0.8', '127.0.0.9', '127.0.0.10', '127.0.0.11',
        '127.0.0.12', '127.0.0.5', '127.0.0.1'],
    )
    const ports = JSON.parse(await driver.executeScript("return localStorage.getItem('formalUdpPort1')"))
    // the default went in as a number; what the operator enters is saved as text
    assert.deepEqual(ports.map((e) => e.value), [1030, String(sim.ready.udp)])

    await driver.navigate().refresh()
    await driver.wait(until.elementLocated(By.css('.udp-ip input')), 10000)
    await driver.wait(async () => (await withElement(driver, '.udp-ip input', (e) => e.getAttribute('value'))) === '127.0.0.1', 15000)
    await driver.wait(async () => (await withElement(driver, '.udp-port input', (e) => e.getAttribute('value'))) === String(sim.ready.udp), 15000)
  })

  it('over UDP: start-up queries in order, replies in the view and the log', async () => {
    // Never reach for the 192.168.x defaults: the target must be the simulator.
    assert.deepEqual(await inStore(driver, 'return [s.UDPIP, String(s.UDPPORT)]'), ['127.0.0.1', String(sim.ready.udp)])
    const since = sim.mark()
    await clickWhenReady(driver, '.udp-switch')
    const fds = await waitForFd(sim, 'udp', 10, since)
    assert.deepEqual(fds.slice(0, 10).map((e) => `${e.group}/${e.id}`), STARTUP)
    assert.deepEqual(fds.slice(0, 10).map((e) => e.seq), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9])
    checkTime(fds[0].payload, M70S_SHIFT_MS)
    assert.deepEqual(fds.slice(1).map((e) => e.payload), [
      '010000', '0100', '0100', '02' + '00'.repeat(9), '02' + '00'.repeat(11), '0100', '0100', '0100',
      '02' + '00'.repeat(11)])

    await waitForLine(driver, '读取成功') // the S.BUS read reply
    const want = {
      PTZHardwareVersion: '1.2.3',
      PTZSoftwareVersion: '4.5.6',
      cameraVersion: '7.8.9',
      swatches: '3',
      infraredZoom: '2',
      InfraredBrightness: '40',
      InfraredContrast: '50',
      InfraredDenoising: 'true/12',
      InfraredImageEnhancement: 'true/5',
      SuperResolutionData: '1',
      temperatureSwitch: '1',
      photoResolution: '21',
      VideoResolution: '54',
      channelRange: '200~1800',
      subs: '1,2,3,4,5,6,7,8',
      // periodic reports
      videoOutput: '1',
      videoEncoding: '1',
      videoFlow: '3',
      heatNum: '25.1',
      visibleLight: '3.5',
    }
    for (const [name, value] of Object.entries(want)) await waitForField(driver, name, value)
    assert.deepEqual((await logLines(driver)).slice(0, 2), ['连接成功', '读取成功'])
    const lists = await inStore(driver, 'return [s.M70SInfo.PhotoResolutionList, s.M70SInfo.VideoResolutionList].map((l) => l.map((e) => e.value))')
    assert.deepEqual(lists, [[20, 21], [54, 38, 8]])
  })

  it('over UDP: each reply gives its view value and its exact log line', async () => {
    const cases = [
      { group: 4, id: 0, payload: '00007b00', line: '单次测距成功', field: ['distance', '12.3'] },
      { group: 4, id: 6, payload: '00003100', line: '连续测距失败', field: ['distance', '4.9'] },
      { group: 3, id: 18, payload: '00000a000040ffffff000a000001', line: 'IP获取成功', field: ['cameraIp', '10.0.0.64'] },
      { group: 0, id: 18, payload: '0500', line: '云台角度设置MD5 校验失败' },
      { group: 1, id: 6, payload: '0900', line: '伪彩文件不存在' },
      { group: 5, id: 1, payload: '0100', line: '写入失败' },
      { group: 3, id: 3, payload: '0000', line: '开始录像成功', field: ['isClick', 'false'] },
      { group: 3, id: 3, payload: '00014102000000', field: ['nowVideoTime', '00:11:05'] },
    ]
    for (const c of cases) {
      const before = (await logLines(driver)).length
      await sim.command({ cmd: 'm70s_send', link: 'udp', group: c.group, id: c.id, payload: c.payload })
      if (c.field) await waitForField(driver, ...c.field)
      if (c.line) {
        await driver.wait(async () => (await logLines(driver)).length > before, 15000, `no line for ${c.group}/${c.id}`)
        assert.equal((await logLines(driver)).at(-1), c.line)
      }
    }
    await waitForField(driver, 'isClick', 'true')
  })

  it('a status word outside 0 to 9 writes no line', async () => {
    const before = await logLines(driver)
    for (const status of ['0a00', 'ffff', '0c00']) {
      await sim.command({ cmd: 'm70s_send', link: 'udp', group: 0, id: 18, payload: status })
    }
    await sim.command({ cmd: 'm70s_send', link: 'udp', group: 0, id: 18, payload: '0300' })
    // The page handles the frames in the order sent: once the last one's line is there, any line
    // of the three before it would be too.
    await driver.wait(async () => (await logLines(driver)).length > before.length, 15000)
    assert.deepEqual((await logLines(driver)).slice(before.length), ['云台角度设置校验失败'])
  })

  it('SEQ2 runs 0 to 254 and wraps to 0', async () => {
    // Every connect sends ten frames; reconnect until more than 255 have gone out.
    let sent = fdEvents(sim, 'udp').length
    while (sent < 260) {
      const since = sim.mark()
      await clickWhenReady(driver, '.udp-switch') // off
      await clickWhenReady(driver, '.udp-switch') // on: ten more
      await waitForFd(sim, 'udp', 10, since)
      sent = fdEvents(sim, 'udp').length
    }
    const seqs = fdEvents(sim, 'udp').map((e) => e.seq)
    const want = Array.from({ length: seqs.length }, (_, i) => i % 255)
    assert.deepEqual(seqs, want)
    await clickWhenReady(driver, '.udp-switch') // off
  })

  it('over a pseudo-terminal: cut, merged, garbled and delayed replies still decode', async () => {
    await clickWhenReady(driver, '.home-icon')
    await chooseModel(driver, 'M70S MINI')
    await sim.command({ cmd: 'm70s_shape', split: true, merge: true, garble: true, delay_ms: 5, seed: 3 })
    await sim.command({ cmd: 'm70s_reply', group: 0, id: 24, payload: '0000090807060504' })
    await sim.command({ cmd: 'm70s_reply', group: 3, id: 23, payload: '0000030201' })

    await clickWhenReady(driver, '#tab-Serial')
    // Pseudo-terminals are not in the system's serial-port list; offer the simulator's.
    await inStore(driver, 's.portList = [{ value: arguments[0], label: arguments[0] }]; s.portName = arguments[0]', sim.ready.pty)
    const since = sim.mark()
    await driver.wait(until.elementLocated(By.css('.serial-switch')), 15000)
    await clickWhenReady(driver, '.serial-switch')

    const fds = await waitForFd(sim, 'pty', 10, since)
    assert.deepEqual(fds.slice(0, 10).map((e) => `${e.group}/${e.id}`), STARTUP)
    checkTime(fds[0].payload, 0)
    await waitForField(driver, 'PTZHardwareVersion', '9.8.7', 10000)
    await waitForField(driver, 'PTZSoftwareVersion', '6.5.4')
    await waitForField(driver, 'cameraVersion', '3.2.1')
    await waitForLine(driver, '读取成功', 10000)
    assert.equal(await inStore(driver, 'return s.commMode'), 'Serial')
    const lists = await inStore(driver, 'return s.M70SInfo.PhotoResolutionList.map((e) => e.value)')
    assert.deepEqual(lists, [128, 134])

    // A frame with a bad check byte is dropped; the next good one still gets through.
    const before = (await logLines(driver)).length
    await sim.command({ cmd: 'm70s_raw', link: 'pty', data: 'fd020401000101120000050000ff' })
    await sim.command({ cmd: 'm70s_send', link: 'pty', group: 0, id: 18, payload: '0100' })
    await driver.wait(async () => (await logLines(driver)).length > before, 10000)
    assert.deepEqual((await logLines(driver)).slice(before), ['云台角度设置失败'])
  })
})
