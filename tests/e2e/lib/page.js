// Helpers shared by the end-to-end tests that drive the device pages.
import { spawn } from 'node:child_process'
import { By, Key } from 'selenium-webdriver'

import { SIM_PATH, Sim } from './sim.js'

// The simulator in M70S mode on the given links ('--udp', '--pty'); resolves once it is ready.
export async function startM70sSim(links = ['--udp', '--pty']) {
  const child = spawn(process.env.PYTHON || 'python3', ['-B', SIM_PATH, ...links, '--m70s'], {
    stdio: ['pipe', 'pipe', 'pipe'],
  })
  const sim = new Sim(child)
  const ready = await sim.waitFor((e) => e.event === 'ready', 10000)
  sim.ready = { udp: ready.udp, pty: ready.pty }
  return sim
}

// Runs `body` in the page with `s` bound to the store (the root element carries the app, the
// app its Pinia).
export function inStore(driver, body, ...args) {
  return driver.executeScript(
    `const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('state');
     ${body}`,
    ...args,
  )
}

// Replaces the text of an input and presses Enter.
export async function typeInto(driver, css, text) {
  const input = await driver.findElement(By.css(css))
  await input.click()
  // One key group per call: the driver drops what follows a chord in the same call.
  await input.sendKeys(Key.chord(Key.CONTROL, 'a'))
  await input.sendKeys(Key.BACK_SPACE)
  await input.sendKeys(String(text))
  await input.sendKeys(Key.ENTER)
}
