// The window's `video-stream` element: the player core shared with the relay's pages, in the
// window's variant, plus the "videoready" event and the size functions the live-view overlay is
// laid out with.
import { VideoRTC, WINDOW_PLAYER } from '@relay-www/video-rtc.js'

const READY_DELAY_MS = 1000
const FALLBACK = { width: 1920, height: 1080 }

export class VideoStream extends VideoRTC {
  constructor() {
    super(WINDOW_PLAYER)
  }

  // The close step runs first (with no address yet it only schedules an attempt that does
  // nothing); the picture is fitted into the element, uncropped and centred.
  oninit() {
    this.onclose()
    super.oninit()
    this.video.id = 'newVideo'
    this.video.style.objectFit = 'contain'
    this.video.style.objectPosition = 'center'
  }

  connectedCallback() {
    super.connectedCallback()
    setTimeout(() => this.triggerVideoReady(), READY_DELAY_MS)
  }

  onopen(ws) {
    const modes = super.onopen(ws)
    if (ws !== this.ws) return modes
    this.onmessage.stream = (msg) => {
      switch (msg.type) {
        case 'error':
          this.lastError = msg.value
          this.reportStatus(String(msg.value ?? ''))
          break
        case 'mse':
        case 'hls':
        case 'mp4':
        case 'mjpeg':
          this.reportStatus('')
          setTimeout(() => this.triggerVideoReady(), READY_DELAY_MS)
      }
    }
    return modes
  }

  onpcvideo(scratch) {
    super.onpcvideo(scratch)
    if (this.pcState === 'open') setTimeout(() => this.triggerVideoReady(), READY_DELAY_MS)
  }

  // "streamstatus": the relay's last error for this stream, or an empty text once it delivers.
  reportStatus(error) {
    this.dispatchEvent(new CustomEvent('streamstatus', { bubbles: true, composed: true, detail: { error } }))
  }

  triggerVideoReady(width = FALLBACK.width, height = FALLBACK.height) {
    this.dispatchEvent(
      new CustomEvent('videoready', {
        bubbles: true,
        composed: true,
        detail: {
          videoWidth: width,
          videoHeight: height,
          element: this,
          videoElement: this.video,
          isRealSize: width > 0 && height > 0,
          timestamp: Date.now(),
        },
      }),
    )
  }

  getFallbackSize() {
    return { videoWidth: FALLBACK.width, videoHeight: FALLBACK.height, isFallback: true }
  }

  // The picture as it is drawn inside the element: fitted without cropping.
  getEffectiveSize() {
    const video = this.video
    if (!video) return this.getFallbackSize()
    // A poster (MJPEG) gives no size of its own.
    const videoWidth = video.videoWidth || video.naturalWidth || FALLBACK.width
    const videoHeight = video.videoHeight || video.naturalHeight || FALLBACK.height
    const containerWidth = this.clientWidth || this.offsetWidth || 800
    const containerHeight = this.clientHeight || this.offsetHeight || 600
    const scaleRatio = Math.min(containerWidth / videoWidth, containerHeight / videoHeight)
    return {
      effectiveWidth: videoWidth * scaleRatio,
      effectiveHeight: videoHeight * scaleRatio,
      videoWidth,
      videoHeight,
      containerWidth,
      containerHeight,
      scaleRatio,
    }
  }
}

export function registerVideoStream() {
  if (!customElements.get('video-stream')) customElements.define('video-stream', VideoStream)
}
