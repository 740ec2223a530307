// Timers of one component that all end with it: `later` and `every` are setTimeout and
// setInterval whose ids are kept until they fire or are cancelled; the component's unmount
// cancels the rest.
import { getCurrentInstance, onBeforeUnmount } from 'vue'

export function createTimers() {
  const timeouts = new Set()
  const intervals = new Set()
  function later(ms, fn) {
    const id = setTimeout(() => {
      timeouts.delete(id)
      fn()
    }, ms)
    timeouts.add(id)
    return id
  }
  function every(ms, fn) {
    const id = setInterval(fn, ms)
    intervals.add(id)
    return id
  }
  function cancel(id) {
    if (!id) return
    if (timeouts.delete(id)) clearTimeout(id)
    if (intervals.delete(id)) clearInterval(id)
  }
  function cancelAll() {
    timeouts.forEach((id) => clearTimeout(id))
    intervals.forEach((id) => clearInterval(id))
    timeouts.clear()
    intervals.clear()
  }
  return { later, every, cancel, cancelAll }
}

export function useTimers() {
  const timers = createTimers()
  if (getCurrentInstance()) onBeforeUnmount(timers.cancelAll)
  return timers
}
