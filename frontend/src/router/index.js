// Routes: home and one page per device family (V820S/M5-S, Z9R, M70S), the latter loaded lazily.
import { createRouter, createWebHashHistory } from 'vue-router'
import HomePage from '@/views/HomePage.vue'

export const routes = [
  { path: '/', name: 'home', component: HomePage },
  {
    path: '/V820sAndM5s',
    name: 'V820sAndM5s',
    component: () => import('@/views/v820s/V820sAndM5sPage.vue'),
  },
  { path: '/Z9R', name: 'Z9R', component: () => import('@/views/z9r/Z9RPage.vue') },
  { path: '/M70S', name: 'M70S', component: () => import('@/views/m70s/M70SPage.vue') },
]

export function createAppRouter(history = createWebHashHistory()) {
  return createRouter({ history, routes })
}
