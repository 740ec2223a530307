import { h } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import ElementPlus from 'element-plus'
import { i18n, setLanguage } from '@/i18n/index.js'
import { routes } from '@/router/index.js'

// The app's own route table with device pages stubbed, so frame tests do not
// depend on what the device pages do when mounted.
export function makeRouter() {
  const stubbed = routes.map((route) =>
    route.name === 'home' ? route : { ...route, component: { render: () => h('div', { class: `page-${route.name}` }) } },
  )
  return createRouter({ history: createMemoryHistory(), routes: stubbed })
}

export function setupPage() {
  setLanguage('zh')
  const pinia = createPinia()
  setActivePinia(pinia)
  const router = makeRouter()
  return { pinia, router, plugins: [pinia, router, i18n, ElementPlus] }
}
