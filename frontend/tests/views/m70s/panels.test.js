import { describe, expect, it, vi, afterEach, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useStateStore } from '@/store'
import { createPad } from '@/views/m70s/m70sPad.js'
import {
  HOLD_FRAME,
  anglePayload,
  cameraVisibility,
  denoisePayload,
  enhancePayload,
  ipFieldByte,
  ipPayload,
  outputCode,
  outputRefusal,
  padFrame,
  rangePayload,
  recognitionPayload,
  settingTabs,
  subsPayload,
  subsRows,
  valuePayload,
  visibleZoomPayload,
} from '@/views/m70s/m70sPanels.js'

describe('panel payloads', () => {
  it.each([
    ['angles −12, −45', anglePayload(-12, -45), [1, 0xb0, 0x04, 0, 0x94, 0x11, 0]],
    ['angles 0, 0 (azimuth sign 1)', anglePayload(0, 0), [0, 0, 0, 1, 0, 0, 0]],
    ['angles 90, 130', anglePayload(90, 130), [0, 0x28, 0x23, 1, 0xc8, 0x32, 0]],
    ['zoom 1.1', visibleZoomPayload(1.1), [0, 11, 0]],
    ['zoom 160', visibleZoomPayload(160), [0, 0x40, 0x06]],
    ['zoom 2.3 (not 22)', visibleZoomPayload(2.3), [0, 23, 0]],
    ['classes 2 and 9', recognitionPayload(true, [9, 2]), [1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 9, 0]],
    ['tracking off', recognitionPayload(false, []), [2, 0, ...Array(10).fill(0)]],
    ['range 2047..0', rangePayload(2047, 0), [0xff, 0x07, 0, 0, 0]],
    ['brightness 100', valuePayload(100), [100, 0, 0]],
    ['denoise on 70', denoisePayload(true, 70), [1, 70, 0]],
    ['denoise off', denoisePayload(false, 30), [0, 30, 0]],
    ['enhance on 7', enhancePayload(true, 7), [7, 0]],
    ['enhance off', enhancePayload(false, 7), [0, 0]],
    ['subs in field order', subsPayload({ subs1: 16, subs2: 1, subs3: 2, subs4: 3, subs5: 4, subs6: 5, subs7: 6, subs8: 15 }),
      [16, 1, 2, 3, 4, 5, 6, 15]],
  ])('%s', (_, got, want) => expect(got).toEqual(want))

  it('pad cells and their frames', () => {
    const cells = Object.fromEntries(
      (() => {
        setActivePinia(createPinia())
        return useStateStore().getControlList2.filter((c) => c.label).map((c) => [c.label, padFrame(c.value)])
      })(),
    )
    expect(cells).toEqual({
      '↑': [0, 2, 0, 0],
      '↓': [0, 2, 1, 0],
      '←': [0, 0, 2, 0],
      '→': [0, 1, 2, 0],
      回中: [0x10, 0, 0, 0],
    })
  })

  it.each([
    [0, 1, 0],
    [1, 3.4, 5],
    [1, 3.5, 6],
    [2, 10, 7],
  ])('output %i at zoom %f has code %i', (output, zoom, code) => expect(outputCode(output, zoom)).toBe(code))

  it('an output change waits for tracking, then for measurements', () => {
    setActivePinia(createPinia())
    const s = useStateStore()
    expect(outputRefusal(s)).toBeNull()
    s.temperatureInfo.dotArr = [{}]
    expect(outputRefusal(s).zh).toBe('请先关闭测温后再次尝试!')
    s.M70SInfo.TrackSwitch = true
    expect(outputRefusal(s).en).toBe(
      'Please close the box selection tracking and recognition tracking first and try again!',
    )
  })

  it('camera controls by model, output and link', () => {
    const v = (modelName, videoOutput, commMode = 'UDP', videoType = 'videoAdress') =>
      Object.entries(cameraVisibility({ modelName, videoOutput, commMode, videoType }))
        .filter(([, on]) => on)
        .map(([k]) => k)
    expect(v('M70S', 0)).toEqual(['output', 'palette', 'tracking', 'temperature'])
    expect(v('M70S', 1)).toEqual(['output', 'mediaResolution', 'tracking'])
    expect(v('M70S MINI', 0)).toEqual(['output', 'palette', 'infraredImage', 'tracking', 'superResolution', 'temperature'])
    expect(v('M70S MINI', 2)).toEqual(['output', 'palette', 'infraredImage'])
    expect(v('Z5-O2', 0, 'Serial')).toEqual(['palette', 'infraredImage', 'tracking', 'superResolution'])
    expect(v('M5S-V2', 1, 'UDP', 'other')).toEqual(['mediaResolution', 'tracking'])
  })

  it('tabs and S.BUS rows per model', () => {
    expect(settingTabs('M70S')).toEqual(['PTZControl', 'CameraSettings', 'channel', 'ipSetting', 'ranging', 'track'])
    expect(settingTabs('M70S MINI')).toEqual(['PTZControl', 'CameraSettings', 'channel', 'ipSetting', 'ranging'])
    for (const m of ['M5S-V2', 'Z5-O2']) expect(settingTabs(m)).toEqual(['PTZControl', 'CameraSettings', 'channel', 'ipSetting'])
    const fields = (m) => subsRows(m).map(([, f]) => f)
    expect(fields('M70S')).toEqual(['subs1', 'subs5', 'subs2', 'subs6', 'subs3', 'subs7', 'subs4'])
    expect(fields('M70S MINI').at(-1)).toBe('subs8')
    expect(fields('M5S-V2').at(-1)).toBe('subs8')
    expect(fields('Z5-O2')).toHaveLength(7)
  })

  it.each([
    ['', 0],
    [' 7 ', 7],
    ['255', 255],
    [0, 0],
    ['256', null],
    ['300', null],
    ['-1', null],
    ['1.5', null],
    ['1e2', null],
    ['abc', null],
  ])('network field %j gives %j', (text, want) => expect(ipFieldByte(text)).toBe(want))

  it('a network field out of range stops the whole address', () => {
    const rows = (...vals) => vals.map((v) => ({ value: v }))
    const camera = { ip: rows('192', '168', '144', ''), mask: rows(255, 255, 255, 0), gateway: rows('192', '168', '144', '1') }
    expect(ipPayload(camera).payload).toEqual([0, 192, 168, 144, 0, 255, 255, 255, 0, 192, 168, 144, 1])
    camera.ip[3].value = '300'
    expect(ipPayload(camera)).toEqual({ error: { row: 'ip', label: 'M70S.camera_ip_setting', index: 3, text: '300' } })
  })
})

describe('direction pad timing', () => {
  let store, sent, pad
  beforeEach(() => {
    vi.useFakeTimers()
    setActivePinia(createPinia())
    store = useStateStore()
    sent = []
    pad = createPad(store, (frame, gated) => sent.push([frame, gated]))
  })
  afterEach(() => vi.useRealTimers())

  const frames = () => sent.map(([f, g]) => (g === false ? ['hold', f] : f))

  it('first frame at once, then every 300 ms; one hold frame per release', () => {
    pad.press([0, 2, 0, 0])
    expect(store.controlStop).toBe(false)
    vi.advanceTimersByTime(0)
    expect(frames()).toEqual([[0, 2, 0, 0]])
    vi.advanceTimersByTime(299)
    expect(sent).toHaveLength(1)
    vi.advanceTimersByTime(1 + 600)
    expect(sent).toHaveLength(4)
    pad.release()
    pad.release() // the document's mouse-up after the cell's own
    vi.advanceTimersByTime(1000)
    expect(frames().slice(3)).toEqual([[0, 2, 0, 0], ['hold', HOLD_FRAME]])
    expect(store.controlStop).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a click shorter than the zero-delay step sends only the hold frame', () => {
    pad.press([0, 1, 2, 0])
    pad.release()
    vi.advanceTimersByTime(1000)
    expect(frames()).toEqual([['hold', HOLD_FRAME]])
  })
})
