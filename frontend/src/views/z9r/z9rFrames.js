// Configuration frames of the Z9R family panels: V0 133 with a sub-command first.
import { channelWithDirection, u16le, u32le } from '@/utils/bytes.js'
import { writeFrame } from '@/protocol/sbus.js'

export const SUB = {
  stop: 128,
  hall: 141,
  zero: 142,
  accelerometer: 143,
  activate: 144,
  restart: 145,
  pwm: 161,
  camera: 162,
  speeds: 163,
  fpv: 164,
  torque: 165,
}

const n = (v) => Number(v) || 0
const cwd = (channel, direction) => Array.from(channelWithDirection(n(channel), n(direction)))
const zeros = (count) => Array(count).fill(0)

export const commandFrame = (sub) => writeFrame([sub])

export function pwmFrame(s, newFormat) {
  const pitch = newFormat ? cwd(s.PWM_pitch, s.PWM_pitch_Direction) : u32le(n(s.PWM_pitch))
  const yaw = newFormat ? cwd(s.PWM_yaw, s.PWM_yaw_Direction) : u32le(n(s.PWM_yaw))
  return writeFrame([SUB.pwm, ...pitch, ...yaw, ...u32le(n(s.PWM_return)), ...u16le(n(s.PWM_mode)), ...u16le(n(s.PWM_return2))])
}

export const cameraFrame = (s) => writeFrame([SUB.camera, ...u32le(n(s.Camera_mode))])

export const fpvFrame = (s) => writeFrame([SUB.fpv, ...u32le(n(s.PTZ_FPV_mode)), ...zeros(12)])

export const speedsFrame = (s) =>
  writeFrame([SUB.speeds, ...u32le(n(s.PTZ_pitch_max)), ...u32le(n(s.PTZ_yaw_max)), ...u32le(n(s.PTZ_roll_max)), ...zeros(4)])

export const torqueFrame = (s) =>
  writeFrame([
    SUB.torque,
    ...u32le(n(s.Torque_yaw_max)),
    ...u32le(n(s.Torque_roll_max)),
    ...u32le(n(s.Torque_pitch_max)),
    ...zeros(4),
  ])
