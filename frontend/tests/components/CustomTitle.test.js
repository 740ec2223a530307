import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { ElDropdown, ElMessage } from 'element-plus'
import CustomTitle from '@/components/CustomTitle.vue'
import { useStateStore } from '@/store/index.js'
import { i18n } from '@/i18n/index.js'
import * as native from '@/utils/native.js'
import { setupPage } from '../helpers.js'

vi.mock('@/utils/native.js', () => ({
  nativeBindings: { DeInitPipeline: vi.fn(async () => null) },
  emitEvent: vi.fn(),
  unsubscribeEvent: vi.fn(),
  minimiseWindow: vi.fn(),
  toggleMaximise: vi.fn(),
  quitApp: vi.fn(),
}))

let router, plugins
beforeEach(async () => {
  vi.clearAllMocks()
  ;({ router, plugins } = setupPage())
  router.push('/Z9R')
  await router.isReady()
})

const mountTitle = () => mount(CustomTitle, { global: { plugins } })

describe('goHome', () => {
  it('is refused during an upload', async () => {
    const warning = vi.spyOn(ElMessage, 'warning').mockImplementation(() => {})
    const store = useStateStore()
    store.upgradeChunks = Array.from({ length: 100 }, () => [])
    store.chunksIndex = 5
    store.modelName = 'Z9R'
    await mountTitle().find('.home-icon').trigger('click')
    await flushPromises()
    expect(warning).toHaveBeenCalledWith('系统正在升级中！无法退出')
    expect(router.currentRoute.value.path).toBe('/Z9R')
    expect(store.modelName).toBe('Z9R')
    expect(native.emitEvent).not.toHaveBeenCalled()
  })

  it('is refused when chunks are gone but the index is not 0', async () => {
    const warning = vi.spyOn(ElMessage, 'warning').mockImplementation(() => {})
    useStateStore().chunksIndex = 3
    await mountTitle().find('.home-icon').trigger('click')
    expect(warning).toHaveBeenCalledOnce()
    expect(router.currentRoute.value.path).toBe('/Z9R')
  })

  it.each([
    ['after a finished upload', { upgradeChunks: Array(100).fill([]), chunksIndex: 100 }],
    ['with no upload', {}],
  ])('goes home %s and closes serial and TCP links', async (_, fields) => {
    const store = useStateStore()
    Object.assign(store, { modelName: 'Z9R', playing: true, TCPSwitch: true, portSwitch: true, UDPSwitch: true }, fields)
    localStorage.setItem('formalUrl', '[{"value":"rtsp://x"}]')
    await mountTitle().find('.home-icon').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/')
    expect(native.emitEvent).toHaveBeenCalledWith('clearUpData')
    expect(native.nativeBindings.DeInitPipeline).toHaveBeenCalledTimes(2)
    expect(native.unsubscribeEvent).toHaveBeenCalledWith('DataTransmission')
    expect(store).toMatchObject({ modelName: '', playing: false, TCPSwitch: false, portSwitch: false, UDPSwitch: false })
    for (const key of ['formalUrl', 'formalUdpPort1', 'formaludpIp']) {
      expect(localStorage.getItem(key)).toBe('[]')
    }
  })

  it('leaves a UDP link open', async () => {
    const store = useStateStore()
    store.UDPSwitch = true
    await mountTitle().find('.home-icon').trigger('click')
    expect(native.nativeBindings.DeInitPipeline).not.toHaveBeenCalled()
    expect(store.UDPSwitch).toBe(false)
  })
})

describe('title bar', () => {
  it('is a drag region whose controls are not', () => {
    const w = mountTitle()
    expect(w.find('.custom-title').attributes()).toHaveProperty('data-tiltara-drag')
    for (const sel of ['.home-icon', '.el-dropdown', '.minimise', '.maximise', '.close']) {
      expect(w.find(sel).attributes()).toHaveProperty('data-tiltara-nodrag')
    }
  })

  it('window buttons call the shell', async () => {
    const w = mountTitle()
    await w.find('.minimise').trigger('click')
    await w.find('.maximise').trigger('click')
    await w.find('.close').trigger('click')
    expect(native.minimiseWindow).toHaveBeenCalledOnce()
    expect(native.toggleMaximise).toHaveBeenCalledOnce()
    expect(native.quitApp).toHaveBeenCalledOnce()
  })

  it('the language menu sets the tables and the store', async () => {
    const w = mountTitle()
    const store = useStateStore()
    store.modelName = 'M70S'
    w.findComponent(ElDropdown).vm.$emit('command', 'en')
    await flushPromises()
    expect(i18n.global.locale.value).toBe('en')
    expect(store.lang).toBe('en')
    w.findComponent(ElDropdown).vm.$emit('command', 'zh')
    expect(i18n.global.locale.value).toBe('zh')
    expect(store.lang).toBe('zh')
    expect(w.find('.model-name').text()).toBe('M70S')
  })
})
