import { beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import HomePage from '@/views/HomePage.vue'
import { useStateStore } from '@/store/index.js'
import { setLanguage } from '@/i18n/index.js'
import { setupPage } from '../helpers.js'

let router, plugins
beforeEach(async () => {
  ;({ router, plugins } = setupPage())
  router.push('/')
  await router.isReady()
})

const mountHome = () => mount(HomePage, { global: { plugins } })

describe('HomePage', () => {
  it('shows the six tiles in order and the version', () => {
    const w = mountHome()
    expect(w.findAll('.home-tile').map((t) => t.text())).toEqual([
      'M5S-V2', 'Z5-O2', 'Z9R', 'Q-DOCK', 'M70S', 'M70S MINI',
    ])
    expect(w.find('.home-title').text()).toBe('选择产品型号')
    expect(w.find('.home-version').text()).toBe('版本号：1.0.2.3')
  })

  it('switching the language changes its texts', async () => {
    const w = mountHome()
    setLanguage('en')
    await flushPromises()
    expect(w.find('.home-title').text()).toBe('Select product model')
    expect(w.find('.home-version').text()).toBe('Version：1.0.2.3')
  })

  it('clears the stored model when shown', () => {
    localStorage.setItem('modelName', 'Z9R')
    mountHome()
    expect(localStorage.getItem('modelName')).toBe('')
  })

  it.each([
    ['M5S-V2', '/M70S', {}],
    ['Z5-O2', '/M70S', {}],
    ['M70S', '/M70S', {}],
    ['M70S MINI', '/M70S', {}],
    ['Z9R', '/Z9R', { PWM_return2: 0, PTZ_FPV_mode: 0, showVideo: true }],
    ['Q-DOCK', '/Z9R', { PWM_return2: 1, showVideo: false }],
  ])('tile %s stores the model and opens %s', async (name, path, fields) => {
    const store = useStateStore()
    Object.assign(store, { startRead: true, messages: ['old'], showVideo: true, PTZ_FPV_mode: 3 })
    store.accelerometerInfo.startKey = true
    const w = mountHome()
    const tile = w.findAll('.home-tile').find((t) => t.text() === name)
    await tile.trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe(path)
    expect(localStorage.getItem('modelName')).toBe(name)
    expect(store).toMatchObject({ modelName: name, startRead: false, messages: [], ...fields })
    expect(store.accelerometerInfo.startKey).toBe(false)
  })
})
