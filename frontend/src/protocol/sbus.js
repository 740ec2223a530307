// S.BUS channel mapping frames (V0 192 read, V0 133 write with a sub-command), shared by the
// Z9R and V820S family pages. A field with no value yet is written as 0.
import { buildV0Frame } from './frames.js'
import { channelWithDirection, u16le, u32le } from '../utils/bytes.js'

export const NEW_FORMAT_FIRMWARE = 10056
export const SUB_SBUS = 160
export const SUB_PHOTO_CHANNELS = 166
export const SUB_RESTART = 145

const n = (v) => Number(v) || 0
const cwd = (channel, direction) => Array.from(channelWithDirection(n(channel), n(direction)))

// The newer mapping layouts apply from firmware 10056 on.
export const isNewFormat = (firmwareVersion) => n(firmwareVersion) >= NEW_FORMAT_FIRMWARE

export const readFrame = () => buildV0Frame({ id: 192, data: [] })
export const writeFrame = (data) => buildV0Frame({ id: 133, data })
export const restartFrame = () => writeFrame([SUB_RESTART])

export function sbusWriteFrame(s, newFormat) {
  const common = [...u16le(n(s.SBUS_lock)), ...u16le(n(s.SBUS_return)), ...u16le(n(s.SBUS_mode))]
  if (newFormat) {
    return writeFrame([
      SUB_SBUS,
      ...cwd(s.SBUS_pitch, s.SBUS_pitch_Direction),
      ...cwd(s.SBUS_yaw, s.SBUS_yaw_Direction),
      ...common,
      ...cwd(s.SBUS_roll, s.SBUS_roll_Direction),
    ])
  }
  return writeFrame([SUB_SBUS, ...u32le(n(s.SBUS_pitch)), ...u32le(n(s.SBUS_yaw)), ...common, ...u16le(n(s.SBUS_roll))])
}

export function photoChannelsFrame(s) {
  return writeFrame([SUB_PHOTO_CHANNELS, ...u32le(n(s.Photograph_pictures)), ...u32le(n(s.Photograph_video))])
}
