// The one store of the page: shared fields, each family's state, and the keys kept across restarts.
import { defineStore } from 'pinia'
import { t } from '@/i18n/index.js'
import { timestampPrefix } from '@/utils/helpers.js'
import { m70sState } from '@/views/m70s/state.js'
import { z9rGetters, z9rState } from '@/views/z9r/state.js'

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

function sharedState() {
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

  }
}

// The one store's state: the fields every page shares, then each family's own.
export function initialState() {
  return { ...sharedState(), ...z9rState(), ...m70sState() }
}

const labelled = (entries) => entries.map(([value, key]) => option(value, t(key)))

export const useStateStore = defineStore('state', {
  state: initialState,
  getters: {
    ...z9rGetters,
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
