// The page's translations: Chinese and English tables, the current language, composed status lines.
import { createI18n } from 'vue-i18n'
import zh from './zh.js'
import en from './en.js'

// Lookup order: current language, then Chinese, then the key itself.
export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: 'zh',
  fallbackLocale: 'zh',
  messages: { zh, en },
  missingWarn: false,
  fallbackWarn: false,
})

export const t = (...args) => i18n.global.t(...args)

export function setLanguage(lang) {
  i18n.global.locale.value = lang
}

// Builds a status line from table entries: each part is a key, or { text }
// for a literal. Callers put the `Space` key where the parts need a gap (a
// blank in English, nothing in Chinese).
export function composeText(...parts) {
  return parts.map((part) => (typeof part === 'string' ? t(part) : part.text)).join('')
}
