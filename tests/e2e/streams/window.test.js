// VIDARO in the real window: the page starts the relay, puts "Quvo" on it and takes it off again,
// as "api/streams" on the port that GetAPIConfig reports shows.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { execFileSync } from 'node:child_process'
import { startApp, inPage } from '../lib/app.js'

let app
before(async () => { app = await startApp() })
after(async () => { await app?.stop() })

const listing = (port) => JSON.parse(execFileSync('curl', ['-s', '--max-time', '10',
  `http://127.0.0.1:${port}/api/streams`], { encoding: 'utf8' }))

test('the page creates and removes the stream Quvo', async () => {
  const addr = await inPage(app.driver, `
    const v = window.tiltara.bound.VIDARO
    v.InitRTC()  // never answers while the relay runs
    for (let i = 0; i < 200; i++) {
      const { api_listen_addr } = await v.GetAPIConfig()
      if (api_listen_addr) return api_listen_addr
      await new Promise((r) => setTimeout(r, 50))
    }
    return ''`)
  assert.match(addr, /^:\d+$/)
  const port = Number(addr.slice(1))
  assert.deepEqual(listing(port), {})  // the port reported is the port served

  const source = 'ffmpeg:rtsp://op:pw@127.0.0.1:9/live#video=mjpeg#input=myinput'
  const again = await inPage(app.driver, `
    const v = window.tiltara.bound.VIDARO
    const second = await v.InitRTC()  // a reloaded page: the relay already runs
    await v.StopStream()
    await v.StartStream(encodeURIComponent(arguments[0]))
    return second`, source)
  assert.equal(again, null)
  assert.deepEqual(listing(port).Quvo,
    { producers: [{ url: 'ffmpeg:rtsp://op:***@127.0.0.1:9/live#video=mjpeg#input=myinput' }], consumers: [] })

  await inPage(app.driver, 'await window.tiltara.bound.VIDARO.StopStream()')
  assert.deepEqual(listing(port), {})

  const log = fs.readFileSync(path.join(app.workdir, 'app.log'), 'utf8')
  assert.match(log, /\[VIDARO\] 流 'Quvo' 添加成功/)
  assert.match(log, /\[VIDARO\] 流删除成功: 状态码=400, 响应=config file disabled/)
  assert.doesNotMatch(log, /pw(@|%40)/, 'a password reached the log')
})
