// The page-side bridge against the real program: bound calls, native events, the event bus and
// the page's own files.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startApp, inPage } from '../lib/app.js'

let app
before(async () => { app = await startApp() })
after(async () => { await app?.stop() })

test('bound calls resolve with the result or reject with the error text', async () => {
  const got = await inPage(app.driver, `
    const b = window.tiltara.bound
    const settle = (p) => p.then((v) => ({ v }), (e) => ({ e, type: typeof e }))
    return {
      objects: Object.keys(b),
      greet: await settle(b.App.Greet('操作员')),
      badGreet: await settle(b.App.Greet(42)),
      fail: await settle(b.TiltaraTest.Fail('创建TCP管道失败: connection refused')),
    }`)
  assert.deepEqual(got.objects.slice(0, 3), ['App', 'QuvoCamera', 'VIDARO'])
  assert.deepEqual(got.greet, { v: "Hello 操作员, It's show time!" })
  assert.deepEqual(got.badGreet, { e: 'Greet: name must be a text', type: 'string' })
  assert.deepEqual(got.fail, { e: '创建TCP管道失败: connection refused', type: 'string' })
})

test('calls overlap: each runs on a thread of its own', async () => {
  // Wait blocks its thread until Release opens the gate; serialised calls would time out.
  const got = await inPage(app.driver, `
    const t = window.tiltara.bound.TiltaraTest
    const waiting = t.Wait('g1')
    return await Promise.all([waiting, t.Release('g1')])`)
  assert.deepEqual(got, [true, null])
})

test('native events arrive in the order emitted, before the call that emitted them settles', async () => {
  const got = await inPage(app.driver, `
    const t = window.tiltara
    const seen = []
    const cancel = t.events.on('seq', (i) => seen.push(i))
    const count = await t.bound.TiltaraTest.Emit('seq', 500)
    cancel()
    return { count, seen }`)
  assert.equal(got.count, 500)
  assert.deepEqual(got.seen, Array.from({ length: 500 }, (_, i) => i))
})

test('event bus: on with a limit, cancel, off, emit with several arguments', async () => {
  const got = await inPage(app.driver, `
    const ev = window.tiltara.events
    const log = []
    ev.on('x', (...d) => log.push(['always', ...d]))
    ev.on('x', () => log.push(['twice']), 2)
    const cancel = ev.on('x', () => log.push(['cancelled']))
    ev.on('x', () => { throw new Error('a failing listener does not stop the others') })
    ev.on('y', () => log.push(['y']))
    ev.on('z', () => log.push(['z']))
    ev.emit('x', 1, 'a')
    cancel()
    ev.emit('x', 2)
    ev.emit('x', 3)
    ev.off('x', 'y')
    ev.emit('x', 4)
    ev.emit('y')
    ev.emit('z')
    ev.off('z')
    return log`)
  assert.deepEqual(got, [
    ['always', 1, 'a'], ['twice'], ['cancelled'],
    ['always', 2], ['twice'],
    ['always', 3],
    ['z'],
  ])
})

test('page files: entry, MIME types and 404', async () => {
  const got = await inPage(app.driver, `
    const probe = async (u) => {
      const r = await fetch(u)
      return [r.status, (r.headers.get('content-type') || '').split(';')[0]]
    }
    const script = document.querySelector('script[type=module][src]')
    const style = document.querySelector('link[rel=stylesheet][href]')
    return {
      href: location.origin + location.pathname,
      title: document.title,
      app: !!document.getElementById('app'),
      root: await probe('/'),
      script: script && await probe(script.src),
      style: style && await probe(style.href),
      missing: await probe('/no-such-file.js'),
      escape: await probe('/%2e%2e/%2e%2e/etc/passwd'),
    }`)
  assert.equal(got.href, 'tiltara://localhost/index.html')
  assert.equal(got.title, 'Tiltara')
  assert.ok(got.app)
  assert.deepEqual(got.root, [200, 'text/html'])
  assert.deepEqual(got.script, [200, 'text/javascript'])
  assert.deepEqual(got.style, [200, 'text/css'])
  assert.equal(got.missing[0], 404)
  assert.equal(got.escape[0], 404)
})
