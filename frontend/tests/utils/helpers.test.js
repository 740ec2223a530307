import { describe, expect, it, vi } from 'vitest'
import { ensureStoredArray, filterSuggestions, timestampPrefix } from '@/utils/helpers.js'

describe('timestampPrefix', () => {
  it.each([
    [new Date(2025, 1, 3, 9, 5, 7), '[2025-02-03 09:05:07] '],
    [new Date(2025, 11, 31, 23, 59, 59), '[2025-12-31 23:59:59] '],
  ])('%s', (date, expected) => {
    vi.useFakeTimers({ now: date })
    try {
      expect(timestampPrefix()).toBe(expected)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('filterSuggestions', () => {
  const list = [{ value: 'rtsp://a/1' }, { value: 'rtsp://b/2' }, { value: 1030 }]
  it.each([
    ['', list],
    ['b/', [list[1]]],
    ['103', [list[2]]],
    ['zzz', []],
  ])('query %j', (query, expected) => {
    const callback = vi.fn()
    filterSuggestions(query, callback, list)
    expect(callback).toHaveBeenCalledWith(expected)
  })
})

describe('ensureStoredArray', () => {
  it.each([
    ['a record is reset', '{"a":1}', '[]'],
    ['a number is reset', '5', '[]'],
    ['a list is kept', '[{"value":"x"}]', '[{"value":"x"}]'],
    ['an empty text is kept', '', ''],
    ['a missing key stays missing', null, null],
  ])('%s', (_, stored, expected) => {
    if (stored !== null) localStorage.setItem('formalUrl', stored)
    ensureStoredArray('formalUrl')
    expect(localStorage.getItem('formalUrl')).toBe(expected)
  })

  it('throws on text that is not JSON', () => {
    localStorage.setItem('formalUrl', 'not json')
    expect(() => ensureStoredArray('formalUrl')).toThrow()
  })
})
