import { afterEach, describe, expect, it, vi } from 'vitest'
import * as native from '@/utils/native.js'

const { nativeBindings } = native

function installRuntime() {
  const bound = { QuvoCamera: {}, VIDARO: {} }
  for (const name of ['DeInitPipeline', 'GetAvailablePorts', 'InitCameraType', 'InitTCPPipeline',
    'InitUDPPipeline', 'InitUartPipeline', 'WriteBytes']) {
    bound.QuvoCamera[name] = vi.fn(async (...args) => ['QuvoCamera', name, args])
  }
  for (const name of ['GetAPIConfig', 'InitRTC', 'StartStream', 'StopStream']) {
    bound.VIDARO[name] = vi.fn(async (...args) => ['VIDARO', name, args])
  }
  const cancel = () => {}
  window.tiltara = {
    bound,
    events: { on: vi.fn(() => cancel), off: vi.fn(), emit: vi.fn() },
    window: { minimise: vi.fn(), toggleMaximise: vi.fn(), quit: vi.fn() },
  }
  return { cancel }
}

afterEach(() => {
  delete window.tiltara
})

describe('nativeBindings', () => {
  it.each([
    ['DeInitPipeline', 'QuvoCamera', []],
    ['GetAvailablePorts', 'QuvoCamera', []],
    ['InitCameraType', 'QuvoCamera', [0]],
    ['InitTCPPipeline', 'QuvoCamera', ['127.0.0.1', 2000]],
    ['InitUDPPipeline', 'QuvoCamera', ['127.0.0.1', 1030, 1031]],
    ['InitUartPipeline', 'QuvoCamera', ['/dev/pts/3', 115200]],
    ['WriteBytes', 'QuvoCamera', [[0xaa, 0x55]]],
    ['GetAPIConfig', 'VIDARO', []],
    ['InitRTC', 'VIDARO', []],
    ['StartStream', 'VIDARO', ['rtsp://127.0.0.1/chn0']],
    ['StopStream', 'VIDARO', []],
  ])('%s reaches %s with its arguments', async (name, object, args) => {
    installRuntime()
    await expect(nativeBindings[name](...args)).resolves.toEqual([object, name, args])
  })

  it('passes a rejection through unchanged', async () => {
    installRuntime()
    window.tiltara.bound.QuvoCamera.WriteBytes = () => Promise.reject('port closed')
    await expect(nativeBindings.WriteBytes([1])).rejects.toBe('port closed')
  })

  it('rejects instead of throwing without the runtime', async () => {
    await expect(nativeBindings.InitRTC()).rejects.toMatch('VIDARO.InitRTC')
  })
})

describe('shell wrappers', () => {
  it('forward to the event bus and the window', () => {
    const { cancel } = installRuntime()
    const { events, window: win } = window.tiltara
    const cb = () => {}
    expect(native.subscribeEvent('DataTransmission', cb)).toBe(cancel)
    expect(events.on).toHaveBeenLastCalledWith('DataTransmission', cb, -1)
    native.subscribeEventTimes('videoready', cb, 2)
    expect(events.on).toHaveBeenLastCalledWith('videoready', cb, 2)
    native.unsubscribeEvent('a', 'b')
    expect(events.off).toHaveBeenCalledWith('a', 'b')
    native.emitEvent('clearUpData', 1, 'x')
    expect(events.emit).toHaveBeenCalledWith('clearUpData', 1, 'x')
    native.minimiseWindow()
    native.toggleMaximise()
    native.quitApp()
    expect(win.minimise).toHaveBeenCalledOnce()
    expect(win.toggleMaximise).toHaveBeenCalledOnce()
    expect(win.quit).toHaveBeenCalledOnce()
  })
})
