import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setLanguage } from '@/i18n'
import { buildFdFrame } from '@/protocol/frames.js'
import { useStateStore } from '@/store'
import {
  createDispatcher,
  createFrameHandlers,
  createReporter,
  formatRecordTime,
} from '@/views/m70s/m70sReplies.js'

const s16 = (v) => [v & 0xff, (v >> 8) & 0xff]
const frame = (group, id, data) => buildFdFrame({ id: [0, group, id], seq: 0, data })
// The log lines without their time prefix.
const lines = (store) => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))

let store, page, dispatch
beforeEach(() => {
  setActivePinia(createPinia())
  setLanguage('zh')
  store = useStateStore()
  page = { firstZoom: true }
  dispatch = createDispatcher(createFrameHandlers(store, page, createReporter(store)))
})

describe('status words', () => {
  const zh = ['成功', '失败', '未知错误', '校验失败', '超时', 'MD5 校验失败', '系统空间不够',
    '数据长度与实际不符', '正在进行中，重复请求', '文件不存在']
  it('0 to 9 give their line; anything else gives none', () => {
    for (let s = -2; s <= 12; s++) dispatch(frame(0, 18, s16(s)))
    expect(lines(store)).toEqual(zh.map((text) => '云台角度设置' + text))
  })

  it('English puts a blank between label and result', () => {
    setLanguage('en')
    dispatch(frame(5, 1, s16(0)))
    dispatch(frame(0, 18, s16(4)))
    expect(lines(store)).toEqual(['Write  Success', 'Gimbal angle setting Timeout'])
  })

  it('a payload too short for a status word reports nothing', () => {
    dispatch(frame(0, 18, []))
    dispatch(frame(0, 18, [0]))
    dispatch([0xfd, 0, 4, 1, 0, 1, 1, 18, 0, 0, 0]) // 11 bytes
    expect(store.messages).toEqual([])
  })
})

describe('replies decoded into the store', () => {
  const cases = [
    {
      name: '0/3 camera state',
      frames: [frame(0, 3, [1, 3, 1, 6, 4, 0, 0, 0, 2])],
      want: (st) => {
        expect([st.isVideo, st.sdErr, st.cameraInfo.videoOutput]).toEqual([true, true, 1])
        expect([st.M70SInfo.RtspResolution, st.M70SInfo.videoEncoding, st.M70SInfo.videoFlow]).toEqual([2, 1, 4])
      },
    },
    {
      name: '0/3 other output and a short report',
      frames: [frame(0, 3, [0, 0, 0, 9])],
      want: (st) => {
        expect([st.isVideo, st.cameraInfo.videoOutput, st.M70SInfo.RtspResolution]).toEqual([false, 2, 1])
        expect([st.M70SInfo.videoFlow, st.sdErr]).toEqual([1, false])
      },
    },
    {
      name: '0/4 with a point only still updates the heat value',
      frames: [frame(0, 4, [...s16(365), ...s16(-12), 0, 0, ...s16(251), ...s16(300)])],
      want: (st) => expect(st.M70SInfo.heatNum).toBe(25.1),
    },
    {
      name: '0/4 fills the first area',
      setup: (st) => (st.temperatureInfo.rangeArr = [{}, {}]),
      frames: [frame(0, 4, [...s16(365), ...s16(-12), 0, 0, ...s16(251), ...s16(300)])],
      want: (st) => expect(st.temperatureInfo.rangeArr).toEqual([{ maxText: 36.5, minText: -1.2, averageText: 30 }, {}]),
    },
    {
      name: '0/5 only the first zoom report counts',
      frames: [frame(0, 5, [1, 0, 0, 70, 0]), frame(0, 5, [0, 0, 0, 35, 0]), frame(0, 5, [0, 0, 0, 70, 0])],
      want: (st) => expect([st.cameraInfo.visibleLight, page.firstZoom]).toEqual([3.5, false]),
    },
    {
      name: '0/16 reports only after a release',
      setup: (st) => (st.controlStop = true),
      frames: [frame(0, 16, [0, 0]), frame(0, 16, [0, 0])],
      want: (st) => expect([st.controlStop, lines(st)]).toEqual([false, ['云台成功']]),
    },
    {
      name: '0/24 and 3/23 versions',
      frames: [frame(0, 24, [0, 0, 1, 2, 3, 4, 5, 16]), frame(3, 23, [0, 0, 7, 8, 9])],
      want: (st) => {
        expect([st.M70SInfo.PTZHardwareVersion, st.M70SInfo.PTZSoftwareVersion]).toEqual(['1.2.3', '4.5.16'])
        expect(st.M70SInfo.cameraVersion).toBe('7.8.9')
      },
    },
    {
      name: '1/0 infrared state',
      frames: [frame(1, 0, [0, 0, 3, 0x11, 0, 0, 40, 50, 0x8c, 0x05, ...Array(11).fill(0), 1])],
      want: (st) => {
        const c = st.cameraInfo
        expect([st.M70SInfo.swatches, st.temperatureSwitch, c.infraredZoom]).toEqual([3, 1, 2])
        expect([c.InfraredBrightness, c.InfraredContrast, c.SuperResolutionData]).toEqual([40, 50, 1])
        expect([c.InfraredDenoisingSwitch, c.InfraredDenoisingNum]).toEqual([true, 12])
        expect([c.InfraredImageEnhancementSwitch, c.InfraredImageEnhancementNum]).toEqual([false, 5])
      },
    },
    {
      name: '1/0 short or failed replies leave the rest alone',
      frames: [frame(1, 0, [0, 0, 4, 0x09]), frame(1, 0, [1, 0, 9, 0, 0, 0, 99])],
      want: (st) => {
        expect([st.M70SInfo.swatches, st.temperatureSwitch, st.cameraInfo.infraredZoom]).toEqual([4, 1, 1])
        expect(st.cameraInfo.InfraredBrightness).toBe(0)
      },
    },
    {
      name: '1/8 clears the measurements and flips the switch on success',
      setup: (st) => {
        st.temperatureInfo.rangeArr = [{}]
        st.temperatureInfo.dotArr = [{}]
      },
      frames: [frame(1, 8, [0, 0]), frame(1, 8, [1, 0])],
      want: (st) => {
        expect([st.temperatureInfo.rangeArr, st.temperatureInfo.dotArr, st.temperatureSwitch]).toEqual([[], [], 1])
        expect(lines(st)).toEqual(['测温开关成功'])
      },
    },
    {
      name: '2/0 media state and watermarks',
      frames: [frame(2, 0, [0, 0, 21, 54, ...Array(11).fill(0), 0b1001_0001, 0b0100_0010])],
      want: (st) => {
        const i = st.M70SInfo
        expect([i.photoResolution, i.VideoResolution]).toEqual([21, 54])
        expect(i.customWatermarkData.map((e) => e.isCheck)).toEqual([true, false, false])
        expect(i.startWatermarkData.map((e) => e.isCheck)).toEqual([false, true, false, false, true])
        expect(i.moreWatermarkData.map((e) => e.isCheck)).toEqual([false, true, false, false, false, false, true])
        expect(i.WatermarkData).toEqual(i.startWatermarkData)
      },
    },
    {
      name: '3/0 flips the mode on success only',
      frames: [frame(3, 0, [0, 0]), frame(3, 0, [2, 0]), frame(3, 0, [0, 0]), frame(3, 0, [0, 0])],
      want: (st) => expect(st.isVideo).toBe(true),
    },
    {
      name: '3/2 photo acknowledgement',
      setup: (st) => (st.aniPhoto = true),
      frames: [frame(3, 2, [0, 0, 0]), frame(3, 2, [0, 0])],
      want: (st) => expect([st.aniPhoto, lines(st)]).toEqual([false, ['拍照成功']]),
    },
    {
      name: '3/3 a running recording, then its end acknowledged',
      frames: [frame(3, 3, [0, 1, 65, 2, 0, 0, 0]), frame(3, 3, [0, 0])],
      want: (st) => {
        expect([st.cameraInfo.nowVideoTime, st.isClick, lines(st)]).toEqual(['00:11:05', false, ['结束录像成功']])
      },
    },
    {
      name: '3/3 start acknowledged, then the report sets the flag',
      frames: [frame(3, 3, [0, 0]), frame(3, 3, [0, 1, 5, 0, 0, 0, 0])],
      want: (st) => expect([st.cameraInfo.nowVideoTime, st.isClick, lines(st)]).toEqual(['00:00:05', true, ['开始录像成功']]),
    },
    {
      name: '3/4 zoom: only an all-zero 2- or 4-byte reply ends the change',
      frames: [frame(3, 4, [0, 0, 0]), frame(3, 4, [0, 0, 0, 0]), frame(3, 4, [0, 0, 1, 0])],
      want: (st) => expect([st.cameraInfo.changeIng, lines(st)]).toEqual([true, ['混合变倍成功']]),
    },
    {
      name: '3/18 camera address',
      frames: [frame(3, 18, [0, 0, 10, 0, 0, 64, 255, 255, 255, 0, 10, 0, 0, 1])],
      want: (st) => {
        const c = st.M70SInfo.camera
        expect([c.ip, c.mask, c.gateway].map((l) => l.map((e) => e.value).join('.'))).toEqual([
          '10.0.0.64', '255.255.255.0', '10.0.0.1'])
      },
    },
    {
      name: '3/24 clears measurements unless the output is 0',
      setup: (st) => {
        st.cameraInfo.videoOutput = 1
        st.temperatureInfo.rangeArr = [{}]
      },
      frames: [frame(3, 24, [3, 0])],
      want: (st) => expect([st.temperatureInfo.rangeArr, lines(st)]).toEqual([[], ['视频输出校验失败']]),
    },
    {
      name: '4/0 and 4/6 range: below 5 m is a failure',
      frames: [frame(4, 0, [0, 0, ...s16(123)]), frame(4, 6, [0, 0, ...s16(49)])],
      want: (st) => expect([st.distance, lines(st)]).toEqual([4.9, ['单次测距成功', '连续测距失败']]),
    },
    {
      name: '5/2 S.BUS read',
      frames: [frame(5, 2, [0, 0, ...s16(1800), ...s16(-200), 1, 2, 3, 4, 5, 6, 7, 0b1100_0011])],
      want: (st) => {
        const i = st.M70SInfo
        expect([i.channelRangeMax.value, i.channelRangeMin.value]).toEqual([1800, -200])
        expect([1, 2, 3, 4, 5, 6, 7, 8].map((k) => i[`subs${k}`])).toEqual([1, 2, 3, 4, 5, 6, 7, 1])
        expect(lines(st)).toEqual(['读取成功'])
      },
    },
  ]
  it.each(cases)('$name', ({ setup, frames, want }) => {
    setup?.(store)
    frames.forEach(dispatch)
    want(store)
  })

  it('pairs without a handler and acknowledgements change nothing', () => {
    const before = JSON.stringify(store.$state)
    for (const [g, i] of [[0, 1], [1, 37], [2, 2], [3, 14], [3, 20], [3, 25], [3, 36], [9, 9]]) {
      dispatch(frame(g, i, [0, 0, 1, 2, 3]))
    }
    expect(JSON.stringify(store.$state)).toBe(before)
  })
})

it.each([
  [undefined, 0, '00:00:00'],
  [-1, 3, '00:00:00'],
  [NaN, 0, '00:00:00'],
  [59.9, 0, '00:00:59'],
  [5, 12, '01:00:05'],
  [0, 400, '33:20:00'],
])('formatRecordTime(%s, %s) is %s', (sec, blocks, want) => {
  expect(formatRecordTime(sec, blocks)).toBe(want)
})
