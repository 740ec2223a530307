// Start-up and shut-down of the real program: its log, quitting from the page, and local
// storage kept across two runs.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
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
