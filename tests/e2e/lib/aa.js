// 0xAA frames (V0/V1) written for the tests from the frame tables, apart from the page's code.
function crcModbus(bytes) {
  let crc = 0xffff
  for (const b of bytes) {
    crc ^= b
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1
  }
  return [crc & 0xff, crc >>> 8]
}

function finish(version, body) {
  const length = 4 + body.length + 2
  const word = (version << 10) | length
  const head = [0xaa, word & 0xff, word >> 8, (0xaa + (word & 0xff) + (word >> 8)) & 0xff]
  const frame = [...head, ...body]
  return Buffer.from([...frame, ...crcModbus(frame)]).toString('hex')
}

export const v0Hex = (id, payload = []) => finish(0, [id, ...payload])

export function v1Hex({ set, id, payload = [], seq = 0, status = 0, sender = 16, receiver = 8 }) {
  return finish(1, [seq & 0xff, seq >> 8, status, sender, receiver, set, id, ...payload])
}

export const s16 = (v) => [v & 0xff, (v >> 8) & 0xff]
