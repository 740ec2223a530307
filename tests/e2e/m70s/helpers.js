// Shared by the M70S page tests: frames the simulator heard, the message log, model choice.
import assert from 'node:assert/strict'
import { By, Key, until } from 'selenium-webdriver'

import { clickWhenReady, inStore, typeInto } from '../lib/page.js'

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
  const tile = await driver.wait(
    until.elementLocated(By.xpath(`//div[contains(@class,'home-tile') and normalize-space()='${name}']`)),
    10000,
  )
  await clickWhenReady(driver, tile)
  await driver.wait(until.elementLocated(By.css('.m70s-page')), 10000)
}

// typeInto for the link panel's address fields: their suggestion list opens over the field
// below, so it is closed and waited out before anything else is clicked.
export async function typeField(driver, css, text) {
  await typeInto(driver, css, text)
  await driver.findElement(By.css(css)).sendKeys(Key.ESCAPE)
  // in one look at the page: a list may be taken out of it while it is being looked at
  await driver.wait(() => driver.executeScript(`return [...document.querySelectorAll('.el-autocomplete__popper')]
    .every((p) => !p.getClientRects().length || getComputedStyle(p).display === 'none' || getComputedStyle(p).visibility === 'hidden')`),
  15000, `the suggestions of ${css} stay open`)
}
