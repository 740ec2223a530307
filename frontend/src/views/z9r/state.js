// State of the Z9R family page (Z9R, Q-DOCK), merged into the one store `state`: the
// parameter block's fields and the choices of its panels.
import { t } from '@/i18n/index.js'

const option = (value, label) => ({ value, label })
const labelled = (entries) => entries.map(([value, key]) => option(value, t(key)))

export function z9rState() {
  return {
    accelerometerInfo: { startKey: false, current: undefined, success: [] },
    SBUS_pitch: 1,
    SBUS_roll: 1,
    SBUS_yaw: 1,
    SBUS_pitch_Value: 0,
    SBUS_roll_Value: 0,
    SBUS_yaw_Value: 0,
    SBUS_pitch_Direction: 1,
    SBUS_roll_Direction: 1,
    SBUS_yaw_Direction: 1,
    SBUS_return: 1,
    SBUS_lock: 1,
    SBUS_return_Value: 0,
    SBUS_lock_Value: 0,
    SBUS_mode: 1,
    SBUS_options: [
      option(0, 'NONE'),
      ...Array.from({ length: 16 }, (_, i) => option(i + 1, `CH${i + 1}`)),
    ],
    PWM_pitch: 1,
    PWM_yaw: 1,
    PWM_return: 1,
    PWM_pitch_Value: 0,
    PWM_yaw_Value: 0,
    PWM_return_Value: 0,
    PWM_pitch_Direction: 1,
    PWM_yaw_Direction: 1,
    PWM_return2: 1,
    PWM_mode: 1,
    PWM_options: [option(0, 'NONE'), option(1, 'PWM3'), option(2, 'PWM2'), option(3, 'PWM1')],
    PTZ_FPV_mode: 0,
    PTZ_FPV_mode_options: [
      option(0, 'YAW'),
      option(1, 'YAW ROLL'),
      option(2, 'YAW ROLL PITCH'),
      option(3, 'YAW PITCH'),
      option(4, 'ROLL'),
      option(5, 'ROLL PITCH'),
      option(6, 'PITCH'),
    ],
    PTZ_pitch_max: undefined,
    PTZ_roll_max: undefined,
    PTZ_yaw_max: undefined,
    Camera_mode: undefined,
    Photograph_pictures: 0,
    Photograph_video: 0,
    Torque_pitch_max: undefined,
    Torque_roll_max: undefined,
    Torque_yaw_max: undefined,
  }
}

export const z9rGetters = {
  get_PTZ_FPV_mode_options_2: (state) => [
    ...state.PTZ_FPV_mode_options.map((o) => option(o.value, o.label)),
    option(7, t('PTZ.triaxial')),
  ],
  get_mode_options: () =>
    labelled([
      [0, 'SBUS.SpeedMode'],
      [1, 'SBUS.AngleMode'],
    ]),
  get_camera_mode_options: () =>
    labelled([
      [0, 'cameraDownward'],
      [1, 'cameraUpward'],
    ]),
  get_PWM_options3: () =>
    labelled([
      [0, 'PWM.FPV'],
      [1, 'PWM.HeadLock'],
    ]),
  get_PWM_options3_2: () => [
    option(255, 'NONE'),
    ...labelled([
      [0, 'PWM.FPV'],
      [1, 'PWM.HeadLock'],
    ]),
  ],
}
