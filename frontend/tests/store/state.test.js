import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useStateStore } from '@/store/index.js'
import { setLanguage } from '@/i18n/index.js'

beforeEach(() => {
  setActivePinia(createPinia())
  setLanguage('zh')
})

describe('state store', () => {
  it('starts from the defaults', () => {
    const s = useStateStore()
    expect(s.$id).toBe('state')
    expect(s).toMatchObject({
      lang: 'zh',
      modelName: '',
      commMode: 'Serial',
      portList: '',
      baudrate: 115200,
      TCPIP: '192.168.144.119',
      TCPPort: 2000,
      UDPIP: '192.168.144.64',
      UDPPORT: 1030,
      SEQ: 0,
      SEQ2: 0,
      SENDER: 16,
      SENDER2: 0,
      RECEIVER: 8,
      tabName: 'camera',
      messages: [],
      newFirmware: '1.0.2.3',
      rtspUrl: 'rtsp://192.168.144.119/chn0',
      videoType: 'videoAdress',
      chunksIndex: 0,
      upgradeChunks: [],
      PWM_return2: 1,
      SBUS_mode: 1,
    })
    expect(s.rtspUrlList['M70S MINI']).toBe('rtsp://192.168.144.119:8600/videoh264_chn0')
    expect(s.udpIpList['Z5-O2']).toBe('192.168.144.119')
    expect(s.SBUS_options).toHaveLength(17)
    expect(s.SBUS_options[0]).toEqual({ value: 0, label: 'NONE' })
    expect(s.SBUS_options[16]).toEqual({ value: 16, label: 'CH16' })
    expect(s.cameraInfo.nowVideoTime).toBe('00:00:00')
    expect(s.M70SInfo.moreWatermarkData.map((w) => w.value)).toEqual([9, 10, 11, 12, 13, 14, 15])
    expect(s.M70SInfo.camera.gateway).toHaveLength(4)
  })

  it('gives each store its own nested defaults', () => {
    const first = useStateStore()
    first.track.sendX = 50
    first.M70SInfo.camera.ip[0].value = '10'
    setActivePinia(createPinia())
    const second = useStateStore()
    expect(second.track.sendX).toBe(0)
    expect(second.M70SInfo.camera.ip[0].value).toBe('')
  })

  it('pushMsg appends the time prefix and the text', () => {
    vi.useFakeTimers({ now: new Date(2025, 4, 1, 14, 3, 9) })
    try {
      const s = useStateStore()
      s.pushMsg('x')
      expect(s.messages).toEqual(['[2025-05-01 14:03:09] x'])
    } finally {
      vi.useRealTimers()
    }
  })

  it('getters follow the language without changing values', () => {
    const s = useStateStore()
    expect(s.get_mode_options).toEqual([
      { value: 0, label: '速度模式' },
      { value: 1, label: '角度模式' },
    ])
    setLanguage('en')
    expect(s.get_mode_options).toEqual([
      { value: 0, label: 'Speed Mode' },
      { value: 1, label: 'Angle Mode' },
    ])
    expect(s.get_PTZ_FPV_mode_options_2.at(-1)).toEqual({ value: 7, label: 'Triaxial' })
    expect(s.getControlList2[4]).toEqual({ value: ['home'], label: 'Centering' })
  })

  it.each([
    ['getSwatchesList', [0, 1, 2, 3, 4, 5], ['White Hot', 'Black Hot', 'Rainbow', 'Lava', 'Hot Iron', 'Arctic']],
    ['get_PWM_options3_2', [255, 0, 1], ['NONE', 'FPV', 'Head Lock']],
    ['getM70SVideoOutputList', [0, 1, 2], ['Infrared Only', 'Visible Only', 'Split Screen']],
    ['getSuperResolutionList', [1, 0], ['On', 'Off']],
  ])('%s', (getter, values, labels) => {
    setLanguage('en')
    const list = useStateStore()[getter]
    expect(list.map((o) => o.value)).toEqual(values)
    expect(list.map((o) => o.label)).toEqual(labels)
  })

  it('palette lists map codes to their entries', () => {
    setLanguage('en')
    const s = useStateStore()
    expect(s.getM70SSwatchesList).toHaveLength(20)
    expect(s.getM70SSwatchesList.at(-1)).toEqual({ value: 20, label: 'Warning Blue' })
    expect(s.getM70SMiniSwatchesList.map((o) => o.value)).toEqual([1, 2, 3, 4, 5, 11, 9, 14, 17])
    expect(s.getM70SMiniSwatchesList[5].label).toBe('Magenta')
  })
})
