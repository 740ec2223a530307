// The `video-stream` element of the relay's pages: the player with a status overlay that shows
// the delivery mode in use on the right and the last error on the left.
import { VideoRTC } from './video-rtc.js'

class VideoStream extends VideoRTC {
  constructor() {
    super()
    this.overlay = null
    this.statusText = null
    this.modeText = null
  }

  set divMode(value) {
    this.modeText.textContent = value
    this.statusText.textContent = ''
  }

  get divMode() {
    return this.modeText.textContent
  }

  set divError(value) {
    if (this.divMode !== 'loading') return
    this.modeText.textContent = 'error'
    this.statusText.textContent = value
  }

  oninit() {
    super.oninit()
    this.style.position = 'relative'
    const overlay = document.createElement('div')
    overlay.style.cssText = 'position:absolute;top:0;left:0;right:0;padding:12px;display:flex;' +
      'justify-content:space-between;color:white;pointer-events:none;font:14px sans-serif;' +
      'text-shadow:0 0 3px black'
    this.statusText = document.createElement('span')
    this.modeText = document.createElement('span')
    overlay.append(this.statusText, this.modeText)
    this.overlay = overlay
    this.appendChild(overlay)
  }

  onconnect() {
    const started = super.onconnect()
    if (started) this.divMode = 'loading'
    return started
  }

  onopen(ws) {
    const modes = super.onopen(ws)
    if (ws !== this.ws) return modes
    this.onmessage.stream = (msg) => {
      switch (msg.type) {
        case 'error':
          this.divError = String(msg.value)
          break
        case 'mse':
        case 'hls':
        case 'mp4':
        case 'mjpeg':
          this.divMode = msg.type.toUpperCase()
          break
      }
    }
    return modes
  }

  onpcvideo(scratch) {
    super.onpcvideo(scratch)
    if (this.pcState === 'open') this.divMode = 'RTC'
  }
}

if (!customElements.get('video-stream')) customElements.define('video-stream', VideoStream)
