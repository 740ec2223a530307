import { beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import SetMessages from '@/components/SetMessages.vue'
import { useStateStore } from '@/store/index.js'
import { setLanguage } from '@/i18n/index.js'
import { setupPage } from '../helpers.js'

let plugins
beforeEach(() => {
  ;({ plugins } = setupPage())
})

const settle = async () => {
  await nextTick()
  await nextTick()
}

describe('SetMessages', () => {
  it.each([
    ['zh', '暂无消息'],
    ['en', 'No news at the moment'],
  ])('an empty log in %s shows the no-message text', async (lang, text) => {
    setLanguage(lang)
    const w = mount(SetMessages, { global: { plugins } })
    expect(w.find('.no-message').text()).toBe(text)
    expect(w.findAll('.message-line')).toHaveLength(0)
  })

  it('shows lines in order and Clear empties the log', async () => {
    const store = useStateStore()
    store.messages = ['a', 'b']
    const w = mount(SetMessages, { global: { plugins } })
    expect(w.findAll('.message-line').map((p) => p.text())).toEqual(['a', 'b'])
    await w.find('.messages-clear').trigger('click')
    expect(store.messages).toEqual([])
    expect(w.find('.no-message').text()).toBe('暂无消息')
  })

  it('scrolls back to the newest line when one is appended', async () => {
    const store = useStateStore()
    store.messages = ['a']
    const w = mount(SetMessages, { global: { plugins }, attachTo: document.body })
    const area = w.find('.messages-area').element
    Object.defineProperty(area, 'scrollHeight', { configurable: true, get: () => 900 })
    area.scrollTop = 0
    store.pushMsg('b')
    await settle()
    expect(area.scrollTop).toBe(900)
    expect(area.style.display).toBe('')
    w.unmount()
  })
})
