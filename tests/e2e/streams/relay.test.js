// The relay's stream API, its graph and its WebSocket API, driven by real clients: curl,
// Graphviz's dot and the ws package. The relay runs in relay_streams_host on a loopback port.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync, spawnSync } from 'node:child_process'
import { createInterface } from 'node:readline'
import WebSocket from 'ws'

let host, port, lines

before(async () => {
  host = spawn(process.env.RELAY_HOST_BIN, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  lines = createInterface({ input: host.stdout })[Symbol.asyncIterator]()
  for (;;) {
    const { value, done } = await lines.next()
    assert.ok(!done, 'relay host ended before it served')
    if (value.startsWith('port=')) {
      port = Number(value.slice(5))
      break
    }
  }
})

after(() => host.kill('SIGKILL'))

// One curl request: { status, body }.
function curl(method, query, path = '/api/streams') {
  const out = execFileSync('curl', ['-s', '-g', '-X', method, '-o', '-', '-w', '\n%{http_code}',
    '--max-time', '10', `http://127.0.0.1:${port}${path}${query}`], { encoding: 'utf8' })
  const at = out.lastIndexOf('\n')
  return { status: Number(out.slice(at + 1)), body: out.slice(0, at) }
}

const listing = () => JSON.parse(curl('GET', '').body)

async function command(line) {
  host.stdin.write(line + '\n')
  const { value } = await lines.next()
  assert.equal(value, 'done')
}

async function until(check, what) {
  for (let i = 0; i < 100; i++) {
    if (check()) return
    await new Promise((r) => setTimeout(r, 50))
  }
  assert.fail('timed out waiting for ' + what)
}

function open(query, headers = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws${query}`, { headers })
  const inbox = []
  let wake = () => {}
  ws.on('message', (data) => { inbox.push(JSON.parse(data.toString())); wake() })
  ws.next = (ms = 5000) => new Promise((resolve, reject) => {
    const take = () => { if (inbox.length) { clearTimeout(t); resolve(inbox.shift()) } }
    const t = setTimeout(() => reject(new Error('no message')), ms)
    wake = take
    take()
  })
  ws.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)))
  ws.opened = new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject) })
  return ws
}

test('api/streams: method by case', () => {
  curl('PUT', '?name=cam&src=test:cam')
  const cases = [
    // [method, query, status, body]
    ['PUT', '?name=Quvo&src=ffmpeg:rtsp://192.0.2.1/s%23video=mjpeg', 200, ''],
    ['PUT', '?src=a%20b&name=blank', 400, 'streams: invalid dynamic source'],
    ['PUT', '?src=ok&src=a%09b&name=blank', 400, 'streams: invalid dynamic source'],
    ['PUT', '?src=exec:ffmpeg%0A-i&name=blank', 400, 'streams: invalid dynamic source'],
    ['GET', '?src=missing', 404, ''],
    ['GET', '?src=cam&audio', 500, 'streams: codecs not matched: video:JPEG => audio:ANY'],
    ['PATCH', '?src=cam&name=x', 200, ''],
    ['PATCH', '?src=cam', 400, ''],
    ['POST', '?src=cam', 400, ''],
    ['POST', '?src=cam&dst=rtsp://192.0.2.1/out', 500, 'streams: unsupported scheme: rtsp://192.0.2.1/out'],
    ['POST', '?src=missing&dst=nowhere', 404, ''],
    ['POST', '?src=a%20b&dst=cam', 400, 'streams: invalid dynamic source'],
    ['POST', '?src=test:unknown&dst=cam', 500, "can't find consumer"],
    ['OPTIONS', '?src=cam', 200, ''],
    ['DELETE', '?src=Quvo', 400, 'config file disabled'],
  ]
  for (const [method, query, status, body] of cases) {
    const got = curl(method, query)
    assert.deepEqual({ status: got.status, body: got.body.trim() }, { status, body }, `${method} ${query}`)
  }
  const names = Object.keys(listing())
  assert.ok(!names.includes('Quvo'), 'deleted stream still listed')
  assert.ok(!names.includes('blank'), 'refused stream was created')
})

test('api/streams: listing, replacing and inspecting', () => {
  assert.equal(curl('PUT', '?name=Quvo&src=ffmpeg:rtsp://admin:secret@192.0.2.1/a').status, 200)
  assert.deepEqual(listing().Quvo, { producers: [{ url: 'ffmpeg:rtsp://admin:***@192.0.2.1/a' }], consumers: [] })
  assert.equal(curl('PUT', '?name=Quvo&src=ffmpeg:rtsp://192.0.2.1/b').status, 200)
  assert.equal(listing().Quvo.producers[0].url, 'ffmpeg:rtsp://192.0.2.1/b')
  const plain = curl('GET', '?src=Quvo')
  assert.equal(plain.status, 200)
  assert.match(plain.body, /^{\n  "producers"/)  // indented

  // A probe with media keys dials the source, lists itself with its track, and leaves again.
  const probed = curl('GET', '?src=cam&video')
  assert.equal(probed.status, 200)
  const cam = JSON.parse(probed.body)
  assert.equal(cam.consumers.length, 1)
  assert.equal(cam.consumers[0].format_name, 'probe')
  assert.equal(cam.consumers[0].senders.length, 1)
  assert.equal(cam.producers[0].receivers[0].codec.codec_name, 'mjpeg')
  assert.deepEqual(listing().cam, { producers: [{ url: 'test:cam' }], consumers: [] })
  curl('DELETE', '?src=Quvo')
})

test('api/ws: message cases', async () => {
  const ws = open('?src=cam')
  await ws.opened
  ws.send(JSON.stringify({ type: 'nothing' }))  // no handler: ignored, the connection stays
  ws.send(JSON.stringify({ type: 'test/echo', value: 42 }))
  assert.deepEqual(await ws.next(), { type: 'test/echo', value: 42 })
  ws.send(JSON.stringify({ type: 'test/fail' }))
  assert.deepEqual(await ws.next(), { type: 'error', value: 'test/fail: boom' })
  ws.send('this is not json')
  assert.ok(await ws.closed)
})

test('api/ws: origins', async () => {
  const page = open('', { Origin: 'tiltara://localhost' })
  await page.opened
  page.close()
  const own = open('', { Origin: `http://127.0.0.1:${port}` })
  await own.opened
  own.close()
  const foreign = open('', { Origin: 'http://evil.example' })
  await assert.rejects(foreign.opened, /403/)
})

test('api/ws: closing removes the consumer and stops the producer; the graph renders', async () => {
  curl('PUT', '?name=cam&src=test:cam')
  const ws = open('?src=cam')
  await ws.opened
  ws.send(JSON.stringify({ type: 'test/consume' }))
  assert.deepEqual(await ws.next(), { type: 'test/consume', value: 'attached' })
  const running = listing().cam
  assert.equal(running.consumers.length, 1)
  assert.equal(running.consumers[0].protocol, 'ws')
  assert.ok(running.producers[0].id, 'producer not dialed')
  await until(() => listing().cam.producers[0].receivers[0].bytes > 0, 'packets')

  const dot = curl('GET', '?src=cam', '/api/streams.dot')
  assert.equal(dot.status, 200)
  assert.match(dot.body, /^digraph {\n/)
  assert.match(dot.body, /\[group="producer", label="test"/)
  assert.match(dot.body, /\[group="consumer", label="counter"/)
  assert.match(dot.body, /"127.0.0.1" \[group="host"\];/)
  const rendered = spawnSync('dot', ['-Tsvg'], { input: dot.body, encoding: 'utf8' })
  assert.equal(rendered.status, 0, rendered.stderr)
  assert.equal(rendered.stderr, '')
  assert.match(rendered.stdout, /<svg/)
  assert.match(dot.body, /\[group="node", label="mjpeg"/)

  ws.close()
  await ws.closed
  await until(() => listing().cam.consumers.length === 0 && !listing().cam.producers[0].id, 'removal')
  assert.deepEqual(listing().cam, { producers: [{ url: 'test:cam' }], consumers: [] })
})

test('VIDARO: StartStream and StopStream through the API', async () => {
  await command('start ' + encodeURIComponent('ffmpeg:rtsp://u:pw@192.0.2.7/s#video=mjpeg#input=myinput'))
  assert.deepEqual(listing().Quvo.producers, [{ url: 'ffmpeg:rtsp://u:***@192.0.2.7/s#video=mjpeg#input=myinput' }])
  // A raw "&" cannot add a parameter: it stays part of the source.
  await command('start ffmpeg:a&name=Other')
  assert.equal(listing().Quvo.producers[0].url, 'ffmpeg:a&name=Other')
  assert.ok(!('Other' in listing()))
  await command('stop')
  assert.ok(!('Quvo' in listing()))
})

test('api/stream.mjpeg: a live upload by FFmpeg reaches a WebSocket client while it goes on', async () => {
  assert.equal(curl('PUT', '?name=up&src=up').status, 200)
  // 30 s of pictures at 10 per second: the client must see pictures long before the end.
  const ffmpeg = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-re', '-f', 'lavfi',
    '-i', 'testsrc=size=320x240:rate=10', '-t', '30', '-c:v', 'mjpeg', '-f', 'mpjpeg',
    `http://127.0.0.1:${port}/api/stream.mjpeg?dst=up`], { stdio: ['ignore', 'ignore', 'inherit'] })
  const exited = new Promise((resolve) => ffmpeg.on('exit', resolve))
  try {
    await until(() => (listing().up.producers || []).some((p) => p.format_name === 'mpjpeg'), 'the upload')
    const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws?src=up`)
    const pictures = []
    ws.on('message', (data, binary) => { if (binary) pictures.push(data) })
    await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject) })
    ws.send(JSON.stringify({ type: 'mjpeg' }))
    await until(() => pictures.length >= 5, 'pictures over the WebSocket')
    assert.equal(ffmpeg.exitCode, null, 'the upload should still be going on')
    for (const p of pictures) assert.deepEqual([...p.subarray(0, 2)], [0xff, 0xd8])
    ws.close()
  } finally {
    ffmpeg.kill('SIGKILL')
    await exited
  }
  await until(() => !(listing().up.producers || []).some((p) => p.format_name === 'mpjpeg'), 'the upload to leave')
})
