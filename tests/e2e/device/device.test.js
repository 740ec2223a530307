// The device object through the real page: links to the gimbal simulator over UDP, TCP and a
// pseudo-terminal, frames written from page JS, bytes back as "DataTransmission" events.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import net from 'node:net'

import { startApp } from '../lib/app.js'
import { startSim } from '../lib/sim.js'

// Calls tiltara.bound.QuvoCamera[method](...args) in the page: {ok, value} or {ok:false, error}.
function call(driver, method, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1]
     const [method, args] = [arguments[0], arguments[1]]
     window.tiltara.bound.QuvoCamera[method](...args).then(
       (value) => done({ ok: true, value }),
       (e) => done({ ok: false, error: typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e) }))`,
    method,
    args,
  )
}

async function ok(driver, method, ...args) {
  const r = await call(driver, method, ...args)
  assert.ok(r.ok, `${method}(${JSON.stringify(args)}) rejected: ${r.error}`)
  return r.value
}

async function rejected(driver, method, ...args) {
  const r = await call(driver, method, ...args)
  assert.equal(r.ok, false, `${method}(${JSON.stringify(args)}) resolved with ${JSON.stringify(r.value)}`)
  return r.error
}

// The hex texts of the events received so far, in order.
function received(driver) {
  return driver.executeScript('return window.__dataEvents.slice()')
}

async function waitForEvents(driver, count, timeout = 15000) {
  await driver.wait(async () => (await received(driver)).length >= count, timeout, `fewer than ${count} DataTransmission events`)
  return received(driver)
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

const FRAME = [170, 13, 4, 260, -1, 1.9]
const FRAME_HEX = 'aa0d0404ff01'

describe('QuvoCamera links', () => {
  let app, sim, driver

  before(async () => {
    sim = await startSim()
    app = await startApp()
    driver = app.driver
    await driver.executeScript(
      `window.__dataEvents = []
       window.tiltara.events.on('DataTransmission', (hex) => window.__dataEvents.push(hex))`,
    )
    await ok(driver, 'InitCameraType', 0)
  })

  after(async () => {
    await app?.stop()
    await sim?.stop()
  })

  // Opens a link, writes the frame and has the simulator answer with two chunks.
  async function exchange(link, open) {
    const since = sim.mark()
    assert.equal(await open(), true)
    if (link === 'tcp') await sim.waitFor((e) => e.event === 'accept', 15000, { since })
    assert.equal(await ok(driver, 'WriteBytes', FRAME), true)
    assert.equal(await sim.waitForBytes(link, FRAME_HEX, 15000, { since }), FRAME_HEX)

    const before = (await received(driver)).length
    await sim.send(link, 'aa0102')
    await waitForEvents(driver, before + 1)
    await sim.send(link, '0304ff')
    await driver.wait(async () => (await received(driver)).slice(before).join('').length >= 12, 15000)
    assert.equal((await received(driver)).slice(before).join(''), 'aa01020304ff')
  }

  it('UDP link carries frames both ways', async () => {
    await exchange('udp', () => ok(driver, 'InitUDPPipeline', '127.0.0.1', sim.ready.udp, 0))
    // One datagram, one event.
    const before = (await received(driver)).length
    await sim.send('udp', '01')
    await sim.send('udp', '0203')
    const events = await waitForEvents(driver, before + 2)
    assert.deepEqual(events.slice(before), ['01', '0203'])
  })

  it('TCP link carries frames both ways', async () => {
    await exchange('tcp', () => ok(driver, 'InitTCPPipeline', '127.0.0.1', sim.ready.tcp))
  })

  it('serial link on a pseudo-terminal carries frames both ways', async () => {
    await exchange('pty', () => ok(driver, 'InitUartPipeline', sim.ready.pty, 115200))
  })

  it('DeInitPipeline stops delivery', async () => {
    assert.equal(await ok(driver, 'DeInitPipeline'), true)
    const before = (await received(driver)).length
    await sim.send('pty', 'ee')  // nobody reads the closed serial link
    assert.equal(await rejected(driver, 'WriteBytes', [1]), '未建立通信')

    // The next link's bytes are the only ones that arrive.
    const since = sim.mark()
    assert.equal(await ok(driver, 'InitTCPPipeline', '127.0.0.1', sim.ready.tcp), true)
    await sim.waitFor((e) => e.event === 'accept', 15000, { since })
    await sim.send('tcp', 'dd')
    const events = await waitForEvents(driver, before + 1)
    assert.deepEqual(events.slice(before), ['dd'])
  })

  it('a failed open gives the exact error and leaves no link', async () => {
    const closed = await freePort()
    assert.equal(await rejected(driver, 'InitTCPPipeline', '127.0.0.1', closed), '创建TCP管道失败: Connection refused')
    assert.equal(await rejected(driver, 'WriteBytes', [1]), '未建立通信')

    assert.equal(await ok(driver, 'InitUDPPipeline', '127.0.0.1', sim.ready.udp, 0), true)
    assert.equal(
      await rejected(driver, 'InitUartPipeline', '/dev/tiltara-no-such-tty', 115200),
      '创建UART管道失败: 打开串口失败: No such file or directory',
    )
    assert.equal(await rejected(driver, 'WriteBytes', [1]), '未建立通信')
  })

  it('WriteBytes refuses what is not a list of numbers and texts', async () => {
    assert.equal(await rejected(driver, 'WriteBytes', 'aa'), '数据格式异常')
    assert.equal(await rejected(driver, 'WriteBytes', [1, null]), '数据格式异常: unsupported type: <nil>')
  })
})
