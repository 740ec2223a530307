// Message-log timestamps, suggestions for address boxes with history, and history keys kept sane.
const two = (n) => String(n).padStart(2, '0')

// "[YYYY-MM-DD hh:mm:ss] " in local time; prefixes every message-log line.
export function timestampPrefix(now = new Date()) {
  const date = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`
  const time = `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`
  return `[${date} ${time}] `
}

// Suggestion source of the address boxes with history.
export function filterSuggestions(query, callback, list) {
  callback(query ? list.filter((entry) => String(entry.value).includes(query)) : list)
}

// Resets a history key that holds JSON of the wrong kind; text that is not
// JSON at all throws, as JSON.parse does.
export function ensureStoredArray(key) {
  const raw = localStorage.getItem(key)
  if (!raw) return
  if (!Array.isArray(JSON.parse(raw))) localStorage.setItem(key, '[]')
}
