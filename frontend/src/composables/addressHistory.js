// Address histories in local storage: lists of {value}, oldest first, at most HISTORY_LIMIT
// entries; the newest entry is the one loaded next time.
import { ref } from 'vue'
import { filterSuggestions } from '@/utils/helpers.js'

export const HISTORY_LIMIT = 10

export function readHistory(key) {
  try {
    const list = JSON.parse(localStorage.getItem(key) ?? '[]')
    return Array.isArray(list) ? list : []
  } catch {
    return []
  }
}

export function storeHistory(key, list) {
  localStorage.setItem(key, JSON.stringify(list))
}

// The list after saving `value`: the same text moves to the end, the oldest drops past the limit.
export function addToHistory(list, value) {
  const text = String(value ?? '').trim()
  if (!text) return null
  const next = list.filter((entry) => String(entry.value) !== text)
  next.push({ value: text })
  while (next.length > HISTORY_LIMIT) next.shift()
  return next
}

// A stored value that is not a list (or not JSON at all) starts afresh as an empty list.
export function ensureHistory(key) {
  const raw = localStorage.getItem(key)
  if (!raw) return
  try {
    if (Array.isArray(JSON.parse(raw))) return
  } catch {
    // not JSON: reset below
  }
  localStorage.setItem(key, '[]')
}

// One address box's history: `load(fallback)` gives the newest stored value, or stores and
// gives `fallback` when the list is empty; `save(value)` records what the operator entered.
export function useAddressHistory(key) {
  const list = ref([])
  function load(fallback) {
    ensureHistory(key)
    const stored = readHistory(key)
    if (stored.length > 0) {
      list.value = stored
      return stored[stored.length - 1].value
    }
    list.value = [{ value: fallback }]
    storeHistory(key, list.value)
    return fallback
  }
  function save(value) {
    const next = addToHistory(list.value, value)
    if (!next) return
    list.value = next
    storeHistory(key, next)
  }
  const suggest = (query, callback) => filterSuggestions(query, callback, list.value)
  return { list, load, save, suggest }
}
