// Vite builds the page into the files the window embeds; Vitest runs the page tests.
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const relayWww = fileURLToPath(new URL('../src/relay/www', import.meta.url))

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
    alias: {
      '@': fileURLToPath(new URL('./src', import.meta.url)),
      // The player core is the relay pages' own script, shared as it is.
      '@relay-www': relayWww,
    },
  },
  server: { fs: { allow: ['.', relayWww] } },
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
