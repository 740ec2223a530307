// SIGTERM and SIGINT to the running program end it as closing its window does: the signal is
// named on standard error, the exit status is 0 and the FFmpeg the relay runs does not outlive it.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startApp, inPage, until } from '../lib/app.js'
import { startCamera, stopCamera } from '../lib/camera.js'

// The pids of the living processes whose parent is `ppid` and whose command line holds `text`.
function children(ppid, text) {
  const out = []
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    let stat, cmdline
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8')
      cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8')
    } catch { continue }
    // "pid (comm) state ppid ...": the name may hold blanks and brackets.
    const [state, parent] = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    if (Number(parent) === ppid && state !== 'Z' && cmdline.includes(text)) out.push(Number(name))
  }
  return out
}

// Ended: gone, or a zombie that nobody has reaped yet.
function ended(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')
  } catch {
    return true
  }
}

// The process catches SIGINT and SIGTERM (its relay waits for them).
function catchesStopSignals(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^SigCgt:\s*([0-9a-f]+)$/m)
  const mask = BigInt(`0x${line[1]}`)
  return (mask & (1n << 1n)) !== 0n && (mask & (1n << 14n)) !== 0n
}

for (const [signal, name] of [['SIGTERM', 'terminated'], ['SIGINT', 'interrupt']]) {
  test(`${signal} ends the program with status 0 and no FFmpeg left`, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tiltara-signal-'))
    const errFile = path.join(dir, 'stderr')
    const realBin = process.env.TILTARA_BIN
    const q = (s) => `'${s.replaceAll("'", "'\\''")}'`
    const wrapper = path.join(dir, 'tiltara.sh')
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${q(realBin)} "$@" 2>>${q(errFile)}\n`, { mode: 0o755 })

    const camera = await startCamera()
    let app
    let pull
    process.env.TILTARA_BIN = wrapper
    try {
      app = await startApp()
    } finally {
      process.env.TILTARA_BIN = realBin
    }
    try {
      const pid = Number(fs.readFileSync(path.join(app.workdir, '.pid'), 'utf8'))
      const addr = await inPage(app.driver, `
        const v = window.tiltara.bound.VIDARO
        v.InitRTC()
        for (let i = 0; i < 600; i++) {
          const { api_listen_addr } = await v.GetAPIConfig()
          if (api_listen_addr) return api_listen_addr
          await new Promise((r) => setTimeout(r, 50))
        }
        return ''`)
      assert.match(addr, /^:\d+$/)
      const api = `http://127.0.0.1${addr}/api`
      execFileSync('curl', ['-sf', '--max-time', '30', '-X', 'PUT',
        `${api}/streams?name=sig&src=${encodeURIComponent(`ffmpeg:${camera.url}#video=mjpeg`)}`])

      // A viewer makes the relay start the stream's FFmpeg and keeps it running.
      pull = spawn('curl', ['-sN', '-o', '/dev/null', `${api}/stream.mjpeg?src=sig`], { stdio: 'ignore' })
      const [ffmpeg] = await until('the FFmpeg child', () => {
        const found = children(pid, camera.url)
        return found.length ? found : null
      }, 30000)
      await until('the stop signals to be caught', () => catchesStopSignals(pid), 30000)

      process.kill(pid, signal)
      assert.equal(await app.exitStatus(20000), 0)
      const stderr = fs.readFileSync(errFile, 'utf8')
      assert.match(stderr, new RegExp(`^exit with signal: ${name}$`, 'm'))
      await until('FFmpeg to end', () => ended(ffmpeg), 10000)
    } finally {
      pull?.kill('SIGKILL')
      await app.stop()
      await stopCamera(camera)
      fs.rmSync(dir, { recursive: true, force: true })
    }
  })
}
