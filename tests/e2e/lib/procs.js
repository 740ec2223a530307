// Processes of the machine as the tests see them in /proc.
import fs from 'node:fs'

// Processes whose command line names `text` (the relay's transcoder reading a camera).
export function processesWith(text) {
  const found = []
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(text)) found.push(pid)
    } catch {} // gone meanwhile
  }
  return found
}
