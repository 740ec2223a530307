import { defineStore } from 'pinia'
import { t } from '@/i18n/index.js'
import { timestampPrefix } from '@/utils/helpers.js'

// Keys of the values that outlive a restart (the store itself lives in memory).
export const storageKeys = {
  modelName: 'modelName',
  formalUrl: 'formalUrl',
  mainstreamUrl: 'mainstreamUrl',
  distributedUrl: 'distributedUrl',
  formaludpIp: 'formaludpIp',
  formalUdpPort1: 'formalUdpPort1',
}

const option = (value, label) => ({ value, label })
const axes = () => ({ pitch: 0, roll: 0, yaw: 0 })

const watermark = (value, label) => ({ label, isCheck: false, value, position: 1, color: 1 })
const customWatermark = () => ({ oldValue: '', value: '', isSave: false })
const ipFields = () => [{ value: '' }, { value: '' }, { value: '' }, { value: '' }]

export const initialTrack = () => ({
  isClick: false,
  moveIng: false,
  sendX: 0,
  sendY: 0,
  sendW: 0,
  sendH: 0,
  startX: 0,
  startY: 0,
  imgT: 0,
  imgL: 0,
})

function initialM70SInfo() {
  return {
    photoResolution: 20,
    VideoResolution: 20,
    ptzSpeed: 0,
    ptzPitch: 0,
    ptzAzimuth: 0,
    swatches: 1,
    channelRangeMin: { value: 0, isEdit: false },
    channelRangeMax: { value: 0, isEdit: false },
    PTZHardwareVersion: undefined,
    PTZSoftwareVersion: undefined,
    cameraVersion: undefined,
    isVideoIng: false,
    subs1: 0,
    subs2: 0,
    subs3: 0,
    subs4: 0,
    subs5: 0,
    subs6: 0,
    subs7: 0,
    subs8: 0,
    heatNum: 0,
    temperatureType: 'point',
    camera: { ip: ipFields(), mask: ipFields(), gateway: ipFields() },
    OpenRecognition: false,
    OpenBoxSelection: false,
    OpenBoxSelectionData: { BoxSelectionX: 0, BoxSelectionY: 0, BoxSelectionH: 0, BoxSelectionW: 0 },
    WatermarkSwitch: true,
    WatermarkConfiguration: [],
    WatermarkData: [],
    customWatermarkData: [
      watermark(1, '自定义字符串1'),
      watermark(2, '自定义字符串2'),
      watermark(3, '自定义字符串3'),
    ],
    startWatermarkData: [
      watermark(4, '时间戳'),
      watermark(5, '视场角和倍数'),
      watermark(6, '测距距离'),
      watermark(7, '拍照、录像提示'),
      watermark(8, '飞机航向角'),
    ],
    moreWatermarkData: [
      watermark(9, '云台航向、俯仰角'),
      watermark(10, 'TF卡剩余容量'),
      watermark(11, '最高温度'),
      watermark(12, '最低温度'),
      watermark(13, '平均温度'),
      watermark(14, '飞机经纬度、海拔高度'),
      watermark(15, '目标经纬度'),
    ],
    videoFlow: 1,
    flowList: [
      option(1, '1M'),
      option(2, '1.5M'),
      option(3, '2M'),
      option(4, '4M'),
      option(5, '8M'),
      option(6, '12M'),
    ],
    RtspResolution: 1,
    RtspResolutionList: [option(1, '1080P30fps'), option(2, '720P30fps')],
    PhotoResolutionList: [],
    VideoResolutionList: [],
    videoEncoding: 0,
    encodingList: [option(0, 'H264'), option(1, 'H265')],
    CustomWatermark1: customWatermark(),
    CustomWatermark2: customWatermark(),
    CustomWatermark3: customWatermark(),
    TrackSwitch: false,
  }
}

export function initialState() {
  return {
    // Shell and link
    lang: 'zh',
    modelName: '',
    commMode: 'Serial',
    startRead: false,
    portSwitch: false,
    TCPSwitch: false,
    UDPSwitch: false,
    portName: '',
    portList: '',
    baudrate: 115200,
    baudrateList: [option(115200, 115200), option(921600, 921600)],
    TCPIP: '192.168.144.119',
    TCPPort: 2000,
    UDPIP: '192.168.144.64',
    UDPPORT: 1030,
    udpIpList: {
      Z9R: '192.168.144.64',
      M70S: '192.168.144.64',
      'M70S MINI': '192.168.144.119',
      'M5S-V2': '192.168.144.119',
      'Z5-O2': '192.168.144.119',
    },
    SEQ: 0,
    SEQ2: 0,
    SENDER: 16,
    SENDER2: 0,
    RECEIVER: 8,
    tabName: 'camera',
    messages: [],
    newFirmware: '1.0.2.3',
    firmwareVersion: 0,
    showVideo: false,

    // Live view
    rtspUrl: 'rtsp://192.168.144.119/chn0',
    MainstreamRtspUrl: 'rtsp://192.168.144.119:8600/live1',
    rtspUrlList: {
      Z9R: 'rtsp://192.168.144.64',
      M70S: 'rtsp://192.168.144.64:558/live/single',
      'M70S MINI': 'rtsp://192.168.144.119:8600/videoh264_chn0',
      'M5S-V2': 'rtsp://192.168.144.119:8600/live0',
      'Z5-O2': 'rtsp://192.168.144.119:8600/live0',
    },
    videoType: 'videoAdress',
    playing: false,
    isVideo: false,
    isClick: false,
    aniPhoto: false,
    sdErr: false,
    track: initialTrack(),
    temperatureKey: false,
    temperatureSwitch: 0,
    temperatureType: undefined,
    temperatureInfo: {
      intervalDotId: undefined,
      dotArr: [],
      dotObj: { sendX: 0, sendY: 0, receiveText: '' },
      isClick: false,
      moveIng: false,
      intervalRangeId: undefined,
      rangeArr: [],
      rangeObj: { startX: 0, startY: 0, sendX: 0, sendY: 0, sendW: 0, sendH: 0, receiveText: '' },
      imgT: 0,
      imgL: 0,
    },

    // Device values
    cameraInfo: {
      visibleLight: 1,
      infrared: 1,
      changeIng: false,
      videoOutput: 0,
      swatches: 0,
      ip: undefined,
      continuous: false,
      SuperResolutionData: 0,
      InfraredBrightness: 0,
      InfraredContrast: 0,
      InfraredDenoisingSwitch: false,
      InfraredDenoisingNum: 0,
      InfraredImageEnhancementSwitch: false,
      InfraredImageEnhancementNum: 1,
      nowVideoTime: '00:00:00',
    },
    PTZInfo: { IMUInfo: axes(), hallInfo: axes(), angle: axes(), speed: axes(), mode: 0 },
    controlStop: false,
    distance: 0,
    distanceRes: false,
    upgrading: false,
    upgradeChunks: [],
    chunksIndex: 0,
    accelerometerInfo: { startKey: false, current: undefined, success: [] },

    // Z9R family configuration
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

    // M70S family
    M70SInfo: initialM70SInfo(),
  }
}

const labelled = (entries) => entries.map(([value, key]) => option(value, t(key)))

export const useStateStore = defineStore('state', {
  state: initialState,
  getters: {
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
    getVideoOutputList: () => labelled([0, 1, 2, 3].map((i) => [i, `CameraText.outputList.${i}`])),
    getM70SVideoOutputList: () =>
      labelled([
        [0, 'CameraText.outputList2.0'],
        [1, 'CameraText.outputList2.1'],
        [2, 'CameraText.outputList2.3'],
      ]),
    getSuperResolutionList: () =>
      labelled([
        [1, 'CameraText.open'],
        [0, 'CameraText.close'],
      ]),
    getSwatchesList: () =>
      labelled([0, 1, 2, 4, 12, 5].map((entry, value) => [value, `CameraText.colorList.${entry}`])),
    getM70SSwatchesList: () =>
      labelled(Array.from({ length: 20 }, (_, i) => [i + 1, `CameraText.colorList.${i}`])),
    getM70SMiniSwatchesList: () =>
      labelled(
        [1, 2, 3, 4, 5, 11, 9, 14, 17].map((value) => [value, `CameraText.colorList.${value - 1}`]),
      ),
    // Direction pad, row by row; `value` holds the arguments of the move (null: empty cell).
    getControlList2: () => [
      option(null, ''),
      option(['pitch', -1], '↑'),
      option(null, ''),
      option(['yaw', -1], '←'),
      option(['home'], t('SBUS.Home')),
      option(['yaw', 1], '→'),
      option(null, ''),
      option(['pitch', 1], '↓'),
      option(null, ''),
    ],
  },
  actions: {
    pushMsg(text) {
      this.messages.push(timestampPrefix() + text)
    },
  },
})
