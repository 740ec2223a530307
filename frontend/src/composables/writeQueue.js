// The one path from a device page to `WriteBytes`. Each bound call runs on a native thread of
// its own, so overlapping writes could reach the link out of order; every write starts only
// when the one before it has settled (or has stalled for WRITE_STALL_MS).
export const WRITE_STALL_MS = 1000

export function createWriteQueue(write) {
  let tail = Promise.resolve()
  let inFlight = 0
  const writeOne = (frame) =>
    new Promise((resolve) => {
      const timer = setTimeout(resolve, WRITE_STALL_MS)
      let pending
      try {
        pending = Promise.resolve(write(frame))
      } catch {
        pending = Promise.resolve()
      }
      // The outcome is not reported; a refused write only must not go unhandled.
      pending
        .catch(() => {})
        .finally(() => {
          clearTimeout(timer)
          resolve()
        })
    })
  return function hand(frame) {
    const done = inFlight === 0 ? writeOne(frame) : tail.then(() => writeOne(frame))
    inFlight += 1
    tail = done.finally(() => {
      inFlight -= 1
    })
  }
}
