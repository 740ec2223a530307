// Start-up and shut-down of the real program: its log, quitting from the page, and local
// storage kept across two runs.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startApp, inPage } from '../lib/app.js'

const quit = (app) => app.driver.executeScript('setTimeout(() => window.tiltara.window.quit(), 50)')

test('a fresh working folder gets app.log; quitting from the page exits with status 0', async () => {
  const app = await startApp()
  try {
    const log = fs.readFileSync(path.join(app.workdir, 'app.log'), 'utf8')
    const first = log.split('\n')[0]
    assert.match(first, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} main\.cpp:\d+: 应用程序启动\.\.\.$/)
    await quit(app)
    assert.equal(await app.exitStatus(15000), 0)
  } finally {
    await app.stop()
  }
})

test('local storage survives a restart', async () => {
  const first = await startApp()
  const { dataHome } = first
  try {
    await inPage(first.driver, `localStorage.setItem('modelName', 'M70S MINI')`)
    await quit(first)
    assert.equal(await first.exitStatus(15000), 0)
  } finally {
    await first.stop({ keepData: true })
  }
  const second = await startApp({ dataHome })
  try {
    assert.equal(await inPage(second.driver, `return localStorage.getItem('modelName')`), 'M70S MINI')
  } finally {
    await second.stop()
  }
})

// Started under a desktop's usual limits (soft below hard), it raises the soft open-files
// limit to the hard one and says so right after its first line.
test('without a display the run fails with "Error: " on standard error, after logging', () => {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'tiltara-nodisplay-'))
  try {
    const env = { ...process.env }
    delete env.DISPLAY
    delete env.WAYLAND_DISPLAY
    const r = spawnSync('prlimit', ['--nofile=1024:4096', process.env.TILTARA_BIN],
      { cwd, env, encoding: 'utf8', timeout: 30000 })
    assert.equal(r.stdout, 'main start')
    assert.match(r.stderr, /^Error: cannot open the display$/m)
    assert.equal(r.status, 1)
    assert.match(fs.readFileSync(path.join(cwd, 'app.log'), 'utf8'),
      /^[^\n]* main\.cpp:\d+: 应用程序启动\.\.\.\n[^\n]* fd_limit\.cpp:\d+: 打开文件数上限: 1024 -> 4096 \(硬上限 4096\)\n$/)
  } finally {
    fs.rmSync(cwd, { recursive: true, force: true })
  }
})
