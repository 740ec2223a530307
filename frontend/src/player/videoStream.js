// Stand-in for the live player element until the player itself lands: it
// keeps the properties the live-view panel sets and answers the size query
// with the fallback size, so pages that embed it work without a stream.
export class VideoStream extends HTMLElement {
  constructor() {
    super()
    this.mode = 'webrtc,mse,hls,mjpeg'
    this.media = 'video,audio'
    this.background = false
    this.visibilityThreshold = 0
    this.visibilityCheck = true
    this.wsURL = ''
  }

  set src(value) {
    this.wsURL = String(value)
  }

  ondisconnect() {}

  getFallbackSize() {
    return { videoWidth: 1920, videoHeight: 1080, isFallback: true }
  }

  getEffectiveSize() {
    return this.getFallbackSize()
  }
}

export function registerVideoStream() {
  if (!customElements.get('video-stream')) customElements.define('video-stream', VideoStream)
}
