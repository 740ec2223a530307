import { afterEach, describe, expect, it } from 'vitest'
import zh from '@/i18n/zh.js'
import en from '@/i18n/en.js'
import { composeText, setLanguage, t } from '@/i18n/index.js'

const flatKeys = (table, prefix = '') =>
  Object.entries(table).flatMap(([name, value]) =>
    typeof value === 'object' ? flatKeys(value, `${prefix}${name}.`) : [`${prefix}${name}`],
  )

afterEach(() => setLanguage('zh'))

describe('message tables', () => {
  it('differ only in the entries that one language lacks', () => {
    const zhKeys = new Set(flatKeys(zh))
    const enKeys = new Set(flatKeys(en))
    expect([...zhKeys].filter((k) => !enKeys.has(k)).sort()).toEqual(['startVideo', 'stopVideo'])
    expect([...enKeys].filter((k) => !zhKeys.has(k)).sort()).toEqual([
      'Video',
      'VideoRelated.DistributedAddress',
    ])
  })

  it.each([
    ['en', 'startVideo', '开始录像'],
    ['en', 'stopVideo', '停止录像'],
    ['zh', 'Video', 'Video'],
    ['zh', 'no.such.key', 'no.such.key'],
    ['en', 'no.such.key', 'no.such.key'],
    ['zh', 'homeText.title', '选择产品型号'],
    ['en', 'homeText.title', 'Select product model'],
    ['en', 'CameraText.colorList.19', 'Warning Blue'],
  ])('%s %s gives %j', (lang, key, expected) => {
    setLanguage(lang)
    expect(t(key)).toBe(expected)
  })

  it.each([
    ['zh', ['Write', 'Space', 'SBUS.name2', 'Space', 'success'], '写入SBUS成功'],
    ['en', ['Write', 'Space', 'SBUS.name2', 'Space', 'success'], 'Write SBUS Setting Success'],
    ['zh', ['Photograph', 'command2'], '拍照指令执行成功'],
    ['en', ['Photograph', 'command2'], 'pictures command was executed successfully'],
    ['en', ['Write', 'Space', { text: 'SBUS' }, 'Space', 'fail'], 'Write SBUS Fail'],
  ])('%s composes %j', (lang, parts, expected) => {
    setLanguage(lang)
    expect(composeText(...parts)).toBe(expected)
  })
})
