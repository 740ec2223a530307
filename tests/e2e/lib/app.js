// Starts the real program under an X server of its own and drives its page through
// WebKitWebDriver:
//
//   const app = await startApp({ env, dataHome, wm })
//   app.driver            selenium driver on the program's page (tiltara://localhost/index.html)
//   app.workdir           the program's fresh working folder (app.log lands here)
//   app.dataHome          XDG_DATA_HOME of the run; pass it to a second start to keep local storage
//   app.display           ":N", for xdotool/xprop
//   await app.exitStatus(ms)  the program's exit status once it has ended (null if still running)
//   await app.stop({ keepData })  ends the program, the driver and the X server within a few
//                         seconds and removes the folders (the data folder stays with keepData)
//
// `wm: true` runs a window manager (openbox) too, for minimise/maximise/move checks.
// `screen: '1366x768'` sizes the X server's screen (1920x1080 by default).
import { spawn, execFile } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { Capabilities, WebDriver } from 'selenium-webdriver'
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js'

const run = promisify(execFile)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function until(what, fn, ms = 15000, every = 100) {
  const end = Date.now() + ms
  let last
  for (;;) {
    try {
      const v = await fn()
      if (v) return v
    } catch (e) {
      if (e.fatal) throw e
      last = e
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ''}`)
    await sleep(every)
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1')
    s.on('connect', () => { s.destroy(); resolve(true) })
    s.on('error', () => resolve(false))
  })
}

// Xvfb picks a free display itself and tells us which on fd 3.
function startXvfb(screen) {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${err}`)), 15000)
    x.stderr.on('data', (d) => { err += d })
    x.on('error', (e) => { clearTimeout(timer); reject(e) })
    x.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited ${code}: ${err}`)) })
    x.stdio[3].on('data', (d) => {
      out += d
      if (out.includes('\n')) {
        clearTimeout(timer)
        x.removeAllListeners('exit')
        resolve({ proc: x, display: `:${out.trim()}` })
      }
    })
  })
}

// Ends a child process: SIGTERM, then SIGKILL after `ms`.
async function end(proc, ms = 3000) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return
  const gone = new Promise((r) => proc.once('exit', r))
  proc.kill('SIGTERM')
  const t = setTimeout(() => proc.kill('SIGKILL'), ms)
  await gone
  clearTimeout(t)
}

function alive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

export async function startApp({ env = {}, dataHome, wm = false, screen = '1920x1080' } = {}) {
  const bin = process.env.TILTARA_BIN
  if (!bin) throw new Error('TILTARA_BIN is not set')
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'tiltara-e2e-'))
  dataHome = dataHome || fs.mkdtempSync(path.join(os.tmpdir(), 'tiltara-data-'))
  const statusFile = path.join(workdir, '.exit-status')
  const pidFile = path.join(workdir, '.pid')

  // The driver starts this wrapper as the browser; it keeps the program's pid and exit status.
  const wrapper = path.join(workdir, '.run-app.sh')
  fs.writeFileSync(wrapper, [
    '#!/bin/sh',
    `"$TILTARA_E2E_BIN" "$@" &`,
    'child=$!',
    `echo $child > "$TILTARA_E2E_PID"`,
    'trap \'kill -TERM $child 2>/dev/null\' TERM INT',
    'wait $child',
    'status=$?',
    // A trapped signal interrupts the first wait; wait again for the real status.
    'if kill -0 $child 2>/dev/null; then wait $child; status=$?; fi',
    `echo $status > "$TILTARA_E2E_STATUS"`,
    '',
  ].join('\n'), { mode: 0o755 })

  const procs = []
  let driver = null
  let stopped = false
  // Removes the working folder and, unless keepData, the data folder (set
  // TILTARA_E2E_KEEP=1 to keep both for a look after a failure).
  const stop = async ({ keepData = false } = {}) => {
    if (stopped) return
    stopped = true
    if (driver) {
      await Promise.race([driver.quit().catch(() => {}), sleep(5000)])
    }
    let pid = NaN
    try { pid = Number(fs.readFileSync(pidFile, 'utf8')) } catch {}
    if (pid > 0 && alive(pid)) {
      process.kill(pid, 'SIGTERM')
      await until('the program to end', () => !alive(pid), 5000).catch(() => {
        if (alive(pid)) process.kill(pid, 'SIGKILL')
      })
    }
    for (const p of procs.reverse()) await end(p)
    if (process.env.TILTARA_E2E_KEEP !== '1') {
      // The web view's helper processes may still be writing their caches for a moment.
      const rm = (dir) => {
        try {
          fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 })
        } catch {}  // best effort: a helper may still be writing; the folder is under tmp
      }
      rm(workdir)
      if (!keepData) rm(dataHome)
    }
  }

  try {
    const x = await startXvfb(screen)
    procs.push(x.proc)
    const display = x.display
    const baseEnv = {
      ...process.env,
      DISPLAY: display,
      XDG_DATA_HOME: dataHome,
      XDG_CACHE_HOME: path.join(workdir, '.cache'),
      XDG_RUNTIME_DIR: workdir,
      NO_AT_BRIDGE: '1',
      MESA_SHADER_CACHE_DISABLE: 'true',
    }
    delete baseEnv.WAYLAND_DISPLAY

    if (wm) {
      const ob = spawn('openbox', ['--sm-disable'], { env: baseEnv, stdio: ['ignore', 'ignore', 'pipe'] })
      let obErr = ''
      ob.stderr.on('data', (d) => { obErr += d })
      procs.push(ob)
      // A busy machine can take a while to start it; one that has ended is a failure at once.
      await until('the window manager', async () => {
        if (ob.exitCode !== null || ob.signalCode !== null) {
          throw Object.assign(new Error(`openbox ended (${ob.exitCode ?? ob.signalCode})`), { fatal: true })
        }
        const { stdout } = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: baseEnv })
        return stdout.includes('window id')
      }, 60000).catch((e) => { throw new Error(`${e.message}\n${obErr}`) })
    }

    const port = await freePort()
    const wd = spawn('WebKitWebDriver', [`--port=${port}`], {
      cwd: workdir,
      env: {
        ...baseEnv,
        TILTARA_TEST_HOOKS: '1',
        ...env,
        TILTARA_E2E_BIN: bin,
        TILTARA_E2E_PID: pidFile,
        TILTARA_E2E_STATUS: statusFile,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    })
    let wdErr = ''
    wd.stderr.on('data', (d) => { wdErr += d })
    procs.push(wd)
    await until('WebKitWebDriver', () => portOpen(port))

    const caps = new Capabilities({
      'webkitgtk:browserOptions': { binary: wrapper, args: [] },
    })
    const executor = new Executor(new HttpClient(`http://127.0.0.1:${port}`))
    driver = WebDriver.createSession(executor, caps)
    await until('the session', () => driver.getSession(), 30000).catch((e) => {
      throw new Error(`${e.message}\n${wdErr}`)
    })
    await until('the page runtime', () =>
      driver.executeScript('return !!window.tiltara && document.readyState === "complete"'))

    return {
      driver,
      workdir,
      dataHome,
      display,
      env: baseEnv,
      stop,
      async exitStatus(ms = 10000) {
        try {
          const text = await until('the exit status', () => {
            try { return fs.readFileSync(statusFile, 'utf8').trim() } catch { return '' }
          }, ms)
          return Number(text)
        } catch {
          return null
        }
      },
    }
  } catch (e) {
    await stop()
    throw e
  }
}

// Runs a small script in the page that calls `done(value)` when finished (value must be JSON).
export function inPage(driver, body, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
       .then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String(e) }));`,
    ...args,
  ).then((r) => {
    if (!r.ok) throw new Error(`in page: ${r.v}`)
    return r.v
  })
}

export { until, sleep }
