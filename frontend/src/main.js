// Page entry: registers the video-stream element, mounts the app with its plugins, blocks zoom.
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import 'element-plus/dist/index.css'
import './styles/common.css'
import App from './App.vue'
import { i18n } from './i18n/index.js'
import { createAppRouter } from './router/index.js'
import { registerVideoStream } from './player/videoStream.js'
import { blockZoom } from './utils/zoom.js'

registerVideoStream()

createApp(App)
  .use(i18n)
  .use(createAppRouter())
  .use(ElementPlus, { locale: zhCn })
  .use(createPinia())
  .mount('#app')

blockZoom()
