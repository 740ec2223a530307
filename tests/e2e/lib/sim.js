// The gimbal simulator (tests/fixtures/gimbal_sim/sim.py) as a child process with a JSON-lines
// channel: every line it prints is kept as an event; waitFor() finds one, past or future.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const SIM_PATH = path.resolve(here, '../../fixtures/gimbal_sim/sim.py')

export class Sim {
  constructor(child) {
    this.child = child
    this.events = []
    this.ready = null // {udp, tcp, pty}
    this.stderr = ''
    this.exited = false
    this._waiters = new Set()
    child.stderr.on('data', (d) => { this.stderr += d })
    child.on('exit', () => {
      this.exited = true
      for (const w of this._waiters) w.fail(new Error(`simulator exited\n${this.stderr}`))
    })
    createInterface({ input: child.stdout }).on('line', (line) => {
      let ev
      try {
        ev = JSON.parse(line)
      } catch {
        ev = { event: 'text', text: line }
      }
      this.events.push(ev)
      for (const w of this._waiters) w.check(ev)
    })
  }

  // Index of the next event; pass it as `since` to wait only for what comes later.
  mark() {
    return this.events.length
  }

  // Resolves with the first event from index `since` on that satisfies `predicate`.
  waitFor(predicate, timeout = 15000, { since = 0 } = {}) {
    const seen = this.events.slice(since).find(predicate)
    if (seen) return Promise.resolve(seen)
    if (this.exited) return Promise.reject(new Error(`simulator exited\n${this.stderr}`))
    return new Promise((resolve, reject) => {
      const w = {
        check: (ev) => { if (predicate(ev)) done(null, ev) },
        fail: (err) => done(err),
      }
      const timer = setTimeout(() => done(new Error(`simulator: no matching event in ${timeout} ms; got ${JSON.stringify(this.events.slice(since))}`)), timeout)
      const done = (err, ev) => {
        clearTimeout(timer)
        this._waiters.delete(w)
        err ? reject(err) : resolve(ev)
      }
      this._waiters.add(w)
    })
  }

  // All bytes received on `link` (from index `since`) as one hex text.
  received(link, since = 0) {
    return this.events.slice(since).filter((e) => e.event === 'rx' && e.link === link).map((e) => e.hex).join('')
  }

  // Waits until the bytes received on `link` since `since` reach `hex.length` characters.
  async waitForBytes(link, hex, timeout = 15000, { since = 0 } = {}) {
    const enough = () => this.received(link, since).length >= hex.length
    if (!enough()) await this.waitFor(() => enough(), timeout, { since })
    return this.received(link, since)
  }

  // Sends a command and waits for its answer; rejects with the simulator's error text.
  async command(cmd, timeout = 15000) {
    const since = this.mark()
    this.child.stdin.write(JSON.stringify(cmd) + '\n')
    const ev = await this.waitFor((e) => (e.event === 'done' || e.event === 'error') && e.cmd === cmd.cmd, timeout, { since })
    if (ev.event === 'error') throw new Error(`simulator: ${ev.error}`)
    return ev
  }

  send(link, hex) {
    return this.command({ cmd: 'send', link, hex })
  }

  // Resolves once the simulator has read whatever had reached it on its links before the call:
  // it reads every link in one loop, so two turns of that loop (two commands) are enough.
  async drain(link) {
    await this.send(link, '')
    await this.send(link, '')
  }

  udpPeer(host, port) {
    return this.command({ cmd: 'udp_peer', host, port })
  }

  close(link) {
    return this.command({ cmd: 'close', link })
  }

  async stop() {
    if (this.exited) return
    const gone = new Promise((resolve) => this.child.once('exit', resolve))
    try {
      this.child.stdin.write(JSON.stringify({ cmd: 'quit' }) + '\n')
      this.child.stdin.end()
    } catch {}
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000)
    await gone
    clearTimeout(timer)
  }
}

// Starts the simulator with the given links (default all three) and extra switches (such as
// '--m70s'), and waits for "ready".
export async function startSim({ links = ['udp', 'tcp', 'pty'], args = [], python = process.env.PYTHON || 'python3', timeout = 10000 } = {}) {
  const argv = ['-B', SIM_PATH, ...links.map((l) => `--${l}`), ...args]
  const child = spawn(python, argv, { stdio: ['pipe', 'pipe', 'pipe'] })
  const sim = new Sim(child)
  const ready = await sim.waitFor((e) => e.event === 'ready', timeout)
  sim.ready = { udp: ready.udp, tcp: ready.tcp, pty: ready.pty }
  return sim
}

export const start = startSim
