// The V820S reply tables: V1 and TCP replies into the store and the log, and the upload replies
// with this page's differences.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setLanguage } from '@/i18n'
import { buildTcpFrame, buildV0Frame, buildV1Frame } from '@/protocol/frames.js'
import { useStateStore } from '@/store'
import { createTimers } from '@/composables/timers.js'
import { createUpgrade } from '@/views/z9r/upgrade.js'
import { createDispatcher } from '@/views/z9r/z9rLink.js'
import { v820sUpgradeOptions } from '@/views/v820s/adapter.js'
import {
  createFrameHandlers,
  createReporter,
  createTcpDispatcher,
  createTcpReplyHandlers,
} from '@/views/v820s/v820sReplies.js'

const lines = (store) => store.messages.map((m) => m.replace(/^\[[^\]]+\] /, ''))
const s16 = (v) => [v & 0xff, (v >> 8) & 0xff]
const v1 = (set, id, data = [], seq = 0) => buildV1Frame({ set, id, data, SEQ: seq, SENDER: 8, RECEIVER: 16 })
const camera = (cmd, data = []) => buildTcpFrame([1, cmd, ...data], false)

let store, sent, onDeviceFrame, onTcpReply, page, upgrade
function setup() {
  setActivePinia(createPinia())
  store = useStateStore()
  sent = []
  page = { firstZoom: { visibleLight: true, infrared: true } }
  const reportResult = createReporter(store)
  const timers = createTimers()
  upgrade = createUpgrade(
    store,
    { send: (f) => sent.push(f), log: (t) => store.pushMsg(t), toast: vi.fn(), emit: vi.fn(), ...timers },
    v820sUpgradeOptions,
  )
  onDeviceFrame = createDispatcher(createFrameHandlers(store, { reportResult, upgrade, page }), upgrade.continueUpgrade)
  onTcpReply = createTcpDispatcher(createTcpReplyHandlers(store, { reportResult, page }))
}

beforeEach(() => {
  vi.useFakeTimers()
  setLanguage('zh')
  setup()
  return () => vi.useRealTimers()
})

// [name, frame in, store values after (path → value), log lines]
const V1_CASES = [
  ['palette ok', v1(3, 1, [1]), {}, ['伪彩指令执行成功']],
  ['palette failed', v1(3, 1, [2]), {}, ['伪彩指令执行失败']],
  ['palette other', v1(3, 1, [3]), {}, []],
  ['single range', v1(4, 1, [1, ...s16(1234)]), { distance: 123.4, distanceRes: true }, ['单次测距指令执行成功']],
  ['single range, no reading', v1(4, 1, [1, ...s16(-1)]), { distance: 0, distanceRes: false }, ['单次测距指令执行成功']],
  ['continuous start', v1(4, 3, [0, ...s16(55)]), { distance: 5.5 }, ['开始连续测距指令执行成功']],
  ['continuous valid', v1(4, 3, [1, ...s16(-1)]), { distanceRes: true, distance: 0 }, []],
  ['continuous invalid', v1(4, 3, [2, ...s16(70)]), { distanceRes: false, distance: 7 }, []],
  ['range stop', v1(4, 5, [1]), {}, ['停止连续测距指令执行成功']],
  ['photo', v1(5, 1, [1]), { aniPhoto: false }, ['拍照指令执行成功']],
  ['photo failed', v1(5, 1, [2]), { aniPhoto: true }, []],
  ['record', v1(5, 3, [1]), { isClick: true }, ['开始录像指令执行成功']],
  ['visible zoom', v1(5, 5, [1]), {}, ['可见光变倍指令执行成功']],
  ['infrared zoom', v1(5, 7, [2]), {}, ['红外变倍指令执行失败']],
  ['output', v1(5, 9, [1]), {}, ['视频输出指令执行成功']],
  ['address', v1(5, 11, [1]), {}, ['相机IP指令执行成功']],
  ['infrared zoom report', v1(5, 13, [0, ...s16(35)]), { 'cameraInfo.infrared': 3.5 }, []],
  ['visible zoom report', v1(5, 15, [0, ...s16(62)]), { 'cameraInfo.visibleLight': 6.2 }, []],
  ['SD card missing', v1(5, 17, [0, ...s16(0)]), { sdErr: true }, []],
  ['SD card present', v1(5, 17, [0, ...s16(1)]), { sdErr: false }, []],
  ['output report', v1(5, 21, [0, ...s16(3)]), { 'cameraInfo.videoOutput': 3 }, []],
  ['tracking start', v1(5, 23, [0]), { 'track.isClick': false, 'track.moveIng': false }, []],
  ['tracking started', v1(5, 23, [1]), { 'track.isClick': true }, ['开始跟踪指令执行成功']],
  ['tracking stop', v1(5, 25, [1]), {}, ['停止跟踪指令执行成功']],
  ['firmware version', v1(0, 2, [0, 0, 0, 0, 56, 0, 0, 1]), { firmwareVersion: 0 }, ['版本号: 01000038']],
  ['state report', v1(1, 0, [...s16(1234), ...s16(-567), ...s16(8900), 0, 0, 0, 0, ...s16(-4500), ...s16(300), ...s16(2100)]),
    { 'PTZInfo.IMUInfo.pitch': 12.34, 'PTZInfo.IMUInfo.yaw': 89, 'PTZInfo.hallInfo.yaw': -45, 'PTZInfo.hallInfo.pitch': 21 }, []],
  ['S.BUS written', buildV0Frame({ id: 134, data: [160] }), {}, ['写入SBUS成功']],
  ['photo channels written', buildV0Frame({ id: 134, data: [166] }), {}, ['写入拍照录像通道成功']],
  ['other acknowledgement', buildV0Frame({ id: 134, data: [161] }), {}, []],
  ['V0 132 dropped', buildV0Frame({ id: 132, data: [1] }), {}, []],
  ['short reply keeps the fields', v1(4, 1, [1]), { distance: 0, distanceRes: false }, ['单次测距指令执行成功']],
]

const TCP_CASES = [
  ['infrared zoom', camera(26, s16(42)), { 'cameraInfo.infrared': 4.2 }, []],
  ['visible zoom', camera(27, s16(25)), { 'cameraInfo.visibleLight': 2.5 }, []],
  ['output', camera(28, s16(2)), { 'cameraInfo.videoOutput': 2 }, []],
  ['SD card', camera(30, s16(0)), { sdErr: true }, []],
  ['infrared zoom set', camera(112), {}, ['红外变倍指令执行成功']],
  ['visible zoom set', camera(113), {}, ['可见光变倍指令执行成功']],
  ['address set', camera(141), {}, ['相机IP指令执行成功']],
  ['record', camera(148), {}, ['停止录像指令执行成功']],
  ['output set', camera(155, [1]), {}, ['视频输出指令执行成功']],
  ['palette set', camera(161), {}, ['伪彩指令执行成功']],
  ['no handler', camera(99), {}, []],
]

const valueAt = (path) => path.split('.').reduce((o, k) => o[k], store)

describe('reply tables', () => {
  it.each([...V1_CASES.map((c) => ['V1', ...c]), ...TCP_CASES.map((c) => ['TCP', ...c])])(
    '%s %s',
    (kind, _, frame, want, log) => {
      store.aniPhoto = true
      store.track.isClick = true
      store.track.moveIng = true
      ;(kind === 'V1' ? onDeviceFrame : onTcpReply)(frame)
      for (const [path, value] of Object.entries(want)) expect(valueAt(path), path).toBe(value)
      expect(lines(store)).toEqual(log)
    },
  )

  it('a parameter block fills the mapping, photo channels above 16 become 0', () => {
    const block = [3, 4, 5, 1, 2, 3, 1, 0, 1, 45, 60, 2, 6, 30, 7, 1, 0, 0, 0, 0, 0, 0, 17, 9]
    onDeviceFrame(buildV0Frame({ id: 193, data: block }))
    expect([store.SBUS_pitch, store.SBUS_roll, store.SBUS_lock, store.PTZ_roll_max, store.PWM_return2]).toEqual([3, 6, 7, 30, 1])
    expect([store.Photograph_pictures, store.Photograph_video]).toEqual([0, 9])
    expect(lines(store)).toEqual(['读取参数成功'])
  })

  it('only the first report of each zoom after the page opens sets it', () => {
    onDeviceFrame(v1(5, 15, [0, ...s16(20)]))
    onTcpReply(camera(27, s16(30)))
    onDeviceFrame(v1(5, 13, [0, ...s16(40)]))
    onTcpReply(camera(26, s16(50)))
    expect([store.cameraInfo.visibleLight, store.cameraInfo.infrared]).toEqual([2, 4])
  })

  it('a record acknowledgement flips the recording state each time', () => {
    onDeviceFrame(v1(5, 3, [1]))
    onDeviceFrame(v1(5, 3, [1]))
    expect(lines(store)).toEqual(['开始录像指令执行成功', '停止录像指令执行成功'])
    expect(store.isClick).toBe(false)
  })
})

describe('upgrade replies on this page', () => {
  const ids = () => sent.map((f) => f[10])

  it('without chunks prepared nothing is answered', () => {
    onDeviceFrame(v1(0, 12, [0]))
    onDeviceFrame(v1(0, 14, [0]))
    onDeviceFrame(v1(0, 16, [3]))
    vi.advanceTimersByTime(3000)
    expect(sent).toEqual([])
    expect(store.upgrading).toBe(false)
  })

  it('marks the upload, and closes it a second after a successful finish only', () => {
    store.startRead = true
    upgrade.start(new Uint8Array(100))
    onDeviceFrame(v1(0, 12, [0]))
    expect(store.upgrading).toBe(true)
    onDeviceFrame(v1(0, 14, [0], 0))
    onDeviceFrame(v1(0, 14, [0], 1))
    expect(ids()).toEqual([11, 13, 13, 15])
    onDeviceFrame(v1(0, 16, [2]))
    vi.advanceTimersByTime(1500)
    expect(ids()).toEqual([11, 13, 13, 15])
    onDeviceFrame(v1(0, 16, [3]))
    vi.advanceTimersByTime(999)
    expect(store.upgrading).toBe(true)
    vi.advanceTimersByTime(1)
    expect(store.upgrading).toBe(false)
    expect(ids()).toEqual([11, 13, 13, 15, 0])
    expect(lines(store)).toEqual(['升级成功'])
  })

  it('a gimbal that stops answering keeps the upload until it is stopped, then the control frame goes on', () => {
    store.startRead = true
    upgrade.start(new Uint8Array(100))
    onDeviceFrame(v1(0, 12, [0]))
    vi.advanceTimersByTime(10000)
    expect(ids()).toEqual([11, 13])
    expect(store.upgrading).toBe(true)
    upgrade.abort()
    expect(store.upgrading).toBe(false)
    expect(store.upgradeChunks).toEqual([])
  })
})
