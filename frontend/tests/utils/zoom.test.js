import { describe, expect, it } from 'vitest'
import { blockZoom } from '@/utils/zoom.js'

const target = new EventTarget()
blockZoom(target)

function cancelled(event) {
  target.dispatchEvent(event)
  return event.defaultPrevented
}

describe('blockZoom', () => {
  it.each([
    [{ key: '+', ctrlKey: true }, true],
    [{ key: '-', ctrlKey: true }, true],
    [{ key: '0', ctrlKey: true }, true],
    [{ key: '=', ctrlKey: true }, true],
    [{ key: '+', metaKey: true }, true],
    [{ key: '+' }, false],
    [{ key: 'c', ctrlKey: true }, false],
    [{ key: '1', ctrlKey: true }, false],
  ])('keydown %j cancelled: %s', (init, expected) => {
    expect(cancelled(new KeyboardEvent('keydown', { ...init, cancelable: true }))).toBe(expected)
  })

  it.each([
    [{ ctrlKey: true }, true],
    [{}, false],
  ])('wheel %j cancelled: %s', (init, expected) => {
    // happy-dom's WheelEvent drops the modifier keys of its init record; MouseEvent keeps them.
    expect(cancelled(new MouseEvent('wheel', { ...init, cancelable: true }))).toBe(expected)
  })
})
