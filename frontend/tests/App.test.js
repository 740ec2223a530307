import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import App from '@/App.vue'
import { useStateStore } from '@/store/index.js'
import * as native from '@/utils/native.js'
import { setupPage } from './helpers.js'

vi.mock('@/utils/native.js', () => ({
  // InitRTC never settles in the real program.
  nativeBindings: { InitRTC: vi.fn(() => new Promise(() => {})), InitCameraType: vi.fn(async () => null) },
  emitEvent: vi.fn(),
  unsubscribeEvent: vi.fn(),
  minimiseWindow: vi.fn(),
  toggleMaximise: vi.fn(),
  quitApp: vi.fn(),
}))

let router, plugins
beforeEach(() => {
  vi.clearAllMocks()
  ;({ router, plugins } = setupPage())
})

async function start(stored) {
  if (stored !== null) localStorage.setItem('modelName', stored)
  const store = useStateStore()
  store.messages = ['kept?']
  router.push('/')
  const w = mount(App, { global: { plugins } })
  await router.isReady()
  await flushPromises()
  return { w, store }
}

describe('App start', () => {
  it('starts the relay, then the camera type, without waiting for the relay', async () => {
    await start(null)
    expect(native.nativeBindings.InitRTC).toHaveBeenCalledOnce()
    expect(native.nativeBindings.InitCameraType).toHaveBeenCalledWith(0)
    expect(native.nativeBindings.InitRTC.mock.invocationCallOrder[0]).toBeLessThan(
      native.nativeBindings.InitCameraType.mock.invocationCallOrder[0],
    )
  })

  it.each([
    ['Z9R', '/Z9R', ['kept?']],
    ['M70S MINI', '/M70S', []],
    ['M70S', '/M70S', []],
    ['M5S-V2', '/M70S', []],
    ['Z5-O2', '/M70S', []],
    ['V820S', '/V820sAndM5s', []],
    ['M5-S', '/V820sAndM5s', []],
    ['Q-DOCK', '/', []],
    ['', '/', []],
    [null, '/', []],
  ])('stored model %j opens %s', async (stored, path, messages) => {
    const { store } = await start(stored)
    expect(router.currentRoute.value.path).toBe(path)
    expect(store.modelName).toBe(stored ?? '')
    expect(store.messages).toEqual(messages)
  })

  it('opening the home page clears the stored model, so the next start stays home', async () => {
    const { w } = await start('Q-DOCK')
    expect(w.find('.home-page').exists()).toBe(true)
    expect(localStorage.getItem('modelName')).toBe('')
  })

  it('a device page opened at start keeps the stored model', async () => {
    await start('M70S')
    expect(localStorage.getItem('modelName')).toBe('M70S')
  })
})
