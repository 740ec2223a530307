import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  // Relative asset paths: the built files are served from the app's own scheme.
  base: './',
  plugins: [
    vue({
      template: {
        // The player element is a custom element, not a Vue component.
        compilerOptions: { isCustomElement: (tag) => tag === 'video-stream' },
      },
    }),
  ],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    setupFiles: ['tests/setup.js'],
    // Mounting the device pages with their widget kit takes tens of seconds on a loaded
    // two-core machine; these bound hangs, they measure nothing.
    testTimeout: 120000,
    hookTimeout: 120000,
  },
})
