// Shared by the M70S page tests: frames the simulator heard, the message log, model choice.
import assert from 'node:assert/strict'
import { By, until } from 'selenium-webdriver'

import { clickWhenReady, inStore } from '../lib/page.js'

const LINE = /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)$/

export const fdEvents = (sim, link, since = 0) =>
  sim.events.slice(since).filter((e) => e.event === 'fd' && e.link === link)

export async function waitForFd(sim, link, count, since = 0, timeout = 10000) {
  await sim.waitFor(() => fdEvents(sim, link, since).length >= count, timeout, { since })
  return fdEvents(sim, link, since)
}

export async function logLines(driver) {
  const lines = await inStore(driver, 'return s.messages.slice()')
  return lines.map((l) => {
    const m = LINE.exec(l)
    assert.ok(m, `message without its time prefix: ${l}`)
    return m[1]
  })
}

export async function waitForLine(driver, text, timeout = 15000) {
  await driver.wait(async () => (await logLines(driver)).includes(text), timeout, `no log line ${text}`)
}

export async function chooseModel(driver, name) {
  // The page's live view starts on open: point it at loopback, never at the camera default.
  await driver.executeScript("localStorage.setItem('formalUrl', JSON.stringify([{ value: 'rtsp://127.0.0.1:9/none' }]))")
  await clickWhenReady(driver, By.xpath(`//div[contains(@class,'home-tile') and normalize-space()='${name}']`))
  await driver.wait(until.elementLocated(By.css('.m70s-page')), 10000)
}
