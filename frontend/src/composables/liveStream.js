// The live-view panel's stream life cycle: the relay makes the stream from the camera address,
// the player element connects to it, the relay's error for it is kept for the panel to show,
// and leaving the panel ends both. `prepare` runs on mount before the first start (it loads the
// address the start uses).
import { onBeforeUnmount, onMounted, ref } from 'vue'
import { t } from '@/i18n'
import { createRelayQueue, isCameraAddress, liveSource, playerAddress } from '@/player/liveView.js'
import { useStateStore } from '@/store'
import { useTimers } from '@/composables/timers.js'
import { nativeBindings } from '@/utils/native.js'

export function useLiveStream(player, { prepare = () => {} } = {}) {
  const store = useStateStore()
  const relay = createRelayQueue(nativeBindings)
  const { later } = useTimers()
  // The relay's error for the stream while it delivers no picture (a camera that does not answer).
  const streamError = ref('')
  let generation = 0

  // Starts live view from the current address; a newer start supersedes an older one.
  async function startStream(type) {
    store.videoType = type
    store.playing = true
    const url = store.rtspUrl
    if (!isCameraAddress(url)) {
      store.pushMsg(`${t('VideoRelated.badAddress')}: ${JSON.stringify(String(url ?? ''))}`)
      return
    }
    const mine = ++generation
    streamError.value = ''
    await relay.stop()
    player.value?.ondisconnect()
    await relay.start(liveSource(url))
    later(1000, async () => {
      const config = await relay.apiConfig()
      if (mine !== generation || !player.value) return
      // An empty address: the relay's API has not started, there is nothing to connect to.
      if (!config?.api_listen_addr) return
      player.value.src = playerAddress(window.location.hostname, config.api_listen_addr)
    })
  }

  function restartStream() {
    relay.stop()
    startStream(store.videoType)
  }

  const onStreamStatus = (ev) => (streamError.value = ev.detail?.error ?? '')

  onMounted(() => {
    const el = player.value
    el.background = true
    el.mode = 'mjpeg'
    // The pictures are posters: the video element's play control would do nothing.
    if (el.video) el.video.controls = false
    el.addEventListener('streamstatus', onStreamStatus)
    prepare()
    startStream('videoAdress')
  })

  onBeforeUnmount(() => {
    player.value?.removeEventListener('streamstatus', onStreamStatus)
    generation += 1
    // The player plays in the background, so it would stay connected (and the relay would keep
    // pulling the camera) after the page has gone.
    player.value?.release()
    relay.stop()
  })

  return { streamError, startStream, restartStream }
}
