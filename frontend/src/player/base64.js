// Pictures reach the player as byte buffers of up to several megabytes. Engines cap the number
// of arguments of one call (WebKit near 65536), so the bytes become text in slices.
const SLICE = 0x8000

export function bytesToBase64(data) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data)
  const parts = []
  for (let i = 0; i < bytes.length; i += SLICE) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE)))
  }
  return btoa(parts.join(''))
}
