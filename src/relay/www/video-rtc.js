// The one player core, used by the relay's own pages (loaded as it is) and by the window's
// live view (built in by Vite): one WebSocket to the relay, reconnection, and the delivery modes
// the relay offers on it (MSE, HLS, MP4 pictures, WebRTC, MJPEG). Modes the engine lacks are
// skipped. What the two players do differently is a variant, below. It stays one file past
// 600 lines: the relay's pages carry their player as this file and video-stream.js only.

export const CONNECTING = 'connecting'
export const OPEN = 'open'
export const CLOSED = 'closed'

const MSE_WAITING_BYTES = 2 * 1024 * 1024
const MSE_MIN_RATE = 0.1

// The relay's pages: a short live window that playback speeds up to keep up with, a peer
// connection that gives up in silence, and a player disconnected on purpose stays so.
export const RELAY_PLAYER = {
  MSE_WINDOW: 5, // seconds of media kept
  MSE_CATCH_UP: true, // the playback rate follows the distance to the live edge
  STALL_TIMEOUT: 0, // MJPEG silence watch (0: none)
  // A peer connection not playing this long after the relay's answer has failed: with no usable
  // address from either side the exchange ends in silence, not in an error (0: no limit).
  PC_TIMEOUT: 10000,
  // The relay answers once it has dialled the camera, and its own limits on that dial (up to
  // 30 s) end in an error message; a relay silent past this has failed too (0: no limit).
  ANSWER_TIMEOUT: 40000,
  REOPEN_AFTER_DISCONNECT: false,
  warn: () => {},
}

// The window's live view: a longer window at normal speed, and MJPEG silence watched (see
// onmjpeg); it reconnects after ondisconnect too, until the panel releases it.
export const WINDOW_PLAYER = {
  MSE_WINDOW: 15,
  MSE_CATCH_UP: false,
  STALL_TIMEOUT: 10000,
  PC_TIMEOUT: 0,
  ANSWER_TIMEOUT: 0,
  REOPEN_AFTER_DISCONNECT: true,
  warn: (er) => console.warn(er),
}

// Pictures reach the player as byte buffers of up to several megabytes. Engines cap the number
// of arguments of one call (WebKit near 65536), so the bytes become text in slices.
const SLICE = 0x8000

export function bytesToBase64(data) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data)
  const parts = []
  for (let i = 0; i < bytes.length; i += SLICE) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE)))
  }
  return btoa(parts.join(''))
}

// Safari's MSE cannot take the codecs from this one on, by version. Versions are compared as
// numbers: as texts "9" would come after "14" and an old Safari would be offered what it lacks.
export function trimCodecsForSafari(codecs, userAgent) {
  const m = /Version\/(\d+).+Safari/.exec(userAgent ?? '')
  if (!m) return codecs
  const version = Number(m[1])
  const first = version < 13 ? 'mp4a.40.2' : version < 14 ? 'flac' : 'opus'
  const at = codecs.indexOf(first)
  return at < 0 ? codecs : codecs.slice(0, at)
}

// "http…" becomes "ws…" (so "https" becomes "wss"); "/path" is completed with the page origin.
export function toWebSocketURL(value, origin = globalThis.location?.origin ?? '') {
  const url = String(value)
  if (url.startsWith('http')) return 'ws' + url.substring(4)
  if (url.startsWith('/')) return 'ws' + origin.substring(4) + url
  return url
}

// Trickled candidates name no section: they go with the first section the answer took, since a
// refused one (port 0) has no transport.
export function takenMid(sdp) {
  for (const section of String(sdp ?? '').split(/\r?\nm=/).slice(1)) {
    const mid = /\r?\na=mid:([^\r\n]+)/.exec(section)
    if (mid && !/^\S+ 0 /.test(section)) return mid[1]
  }
  return '0'
}

export class VideoRTC extends HTMLElement {
  constructor(variant = RELAY_PLAYER) {
    super()
    this.DISCONNECT_TIMEOUT = 5000
    this.RECONNECT_TIMEOUT = 15000
    Object.assign(this, variant)
    this.stallTID = 0
    this.CODECS = [
      'avc1.640029',
      'avc1.64002A',
      'avc1.640033',
      'hvc1.1.6.L153.B0',
      'mp4a.40.2',
      'mp4a.40.5',
      'flac',
      'opus',
    ]
    this.mode = 'webrtc,mse,hls,mjpeg'
    this.media = 'video,audio'
    this.background = false
    this.visibilityThreshold = 0
    this.visibilityCheck = true
    this.pcConfig = {
      bundlePolicy: 'max-bundle',
      iceServers: [{ urls: 'stun:stun.l.google.com:19302' }],
      sdpSemantics: 'unified-plan',
    }
    this.wsState = CLOSED
    this.pcState = CLOSED
    this.video = null
    this.ws = null
    this.wsURL = ''
    this.pc = null
    this.connectTS = 0
    this.mseCodecs = ''
    this.disconnectTID = 0
    this.reconnectTID = 0
    this.ondata = null
    this.onmessage = null
  }

  set src(value) {
    this.wsURL = toWebSocketURL(value)
    this.onconnect()
  }

  // Starts the video; a refused autoplay is retried once, muted.
  play() {
    this.video.play().catch(() => {
      if (this.video.muted) return
      this.video.muted = true
      this.video.play().catch((er) => this.warn(er))
    })
  }

  send(value) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(value))
  }

  // Hands a message of the player's own making to the page's handlers, as the relay's are.
  tell(msg, except) {
    for (const [name, handler] of Object.entries(this.onmessage ?? {})) {
      if (name !== except) handler(msg)
    }
  }

  codecs(isSupported) {
    return this.CODECS.filter(
      (codec) =>
        this.media.includes(codec.indexOf('vc1') > 0 ? 'video' : 'audio') && isSupported(`video/mp4; codecs="${codec}"`),
    ).join()
  }

  connectedCallback() {
    if (this.disconnectTID) {
      clearTimeout(this.disconnectTID)
      this.disconnectTID = 0
    }
    if (this.video) {
      const seekable = this.video.seekable
      if (seekable && seekable.length > 0) this.video.currentTime = seekable.end(seekable.length - 1)
      this.play()
    } else {
      this.oninit()
    }
    this.onconnect()
  }

  disconnectedCallback() {
    if (this.background || this.disconnectTID) return
    if (this.wsState === CLOSED && this.pcState === CLOSED) return
    this.disconnectTID = setTimeout(() => {
      if (this.reconnectTID) {
        clearTimeout(this.reconnectTID)
        this.reconnectTID = 0
      }
      this.disconnectTID = 0
      this.ondisconnect()
    }, this.DISCONNECT_TIMEOUT)
  }

  oninit() {
    const video = document.createElement('video')
    video.controls = true
    video.playsInline = true
    video.preload = 'auto'
    video.style.display = 'block'
    video.style.width = '100%'
    video.style.height = '100%'
    video.addEventListener('error', () => this.ws?.close())
    this.video = video
    this.appendChild(video)
    this.CODECS = trimCodecsForSafari(this.CODECS, navigator.userAgent)

    if (this.background) return
    if (this.visibilityCheck && 'hidden' in document) {
      document.addEventListener('visibilitychange', () => {
        if (document.hidden) this.disconnectedCallback()
        else if (this.isConnected) this.connectedCallback()
      })
    }
    if (this.visibilityThreshold > 0 && 'IntersectionObserver' in window) {
      const observer = new IntersectionObserver(
        (entries) => {
          for (const entry of entries) {
            if (!entry.isIntersecting) this.disconnectedCallback()
            else if (this.isConnected) this.connectedCallback()
          }
        },
        { threshold: this.visibilityThreshold },
      )
      observer.observe(this)
    }
  }

  onconnect() {
    if (!this.isConnected || !this.wsURL || this.ws || this.pc) return false
    this.wsState = CONNECTING
    this.connectTS = Date.now()
    const ws = new WebSocket(this.wsURL)
    ws.binaryType = 'arraybuffer'
    ws.addEventListener('open', () => this.onopen(ws))
    ws.addEventListener('close', () => this.onclose(ws))
    this.ws = ws
    return true
  }

  // Ends the player for good, as when its page goes: the connection closes and no reconnect
  // follows until a new `src` is set.
  release() {
    clearTimeout(this.reconnectTID)
    clearTimeout(this.disconnectTID)
    this.reconnectTID = 0
    this.disconnectTID = 0
    this.wsURL = ''
    this.ondisconnect()
  }

  ondisconnect() {
    clearTimeout(this.stallTID)
    this.stallTID = 0
    this.wsState = CLOSED
    if (this.ws) {
      this.ws.close()
      this.ws = null
    }
    this.pcState = CLOSED
    if (this.pc) {
      for (const sender of this.pc.getSenders()) sender.track?.stop()
      this.pc.close()
      this.pc = null
    }
    const video = this.video
    if (video && (video.getAttribute('src') || video.srcObject)) {
      video.removeAttribute('src')
      video.srcObject = null
      video.load()
    }
  }

  // Returns the modes started on this connection.
  onopen(ws) {
    if (ws !== this.ws) return []
    this.wsState = OPEN
    ws.addEventListener('message', (ev) => {
      if (ws !== this.ws) return
      if (typeof ev.data === 'string') {
        let msg
        try {
          msg = JSON.parse(ev.data)
        } catch {
          return
        }
        for (const handler of Object.values(this.onmessage)) handler(msg)
      } else {
        this.ondata?.(ev.data)
      }
    })
    this.ondata = null
    this.onmessage = {}

    const modes = []
    if (this.mode.includes('mse') && ('ManagedMediaSource' in window || 'MediaSource' in window)) {
      modes.push('mse')
      this.onmse()
    } else if (this.mode.includes('hls') && this.video.canPlayType('application/vnd.apple.mpegurl')) {
      modes.push('hls')
      this.onhls()
    } else if (this.mode.includes('mp4')) {
      modes.push('mp4')
      this.onmp4()
    }
    if (this.mode.includes('webrtc') && 'RTCPeerConnection' in window) {
      modes.push('webrtc')
      this.onwebrtc()
    }
    if (this.mode.includes('mjpeg')) {
      if (modes.length > 0) {
        const first = modes[0]
        this.onmessage.mjpeg = (msg) => {
          if (msg.type === 'error' && String(msg.value).startsWith(first)) this.onmjpeg()
        }
      } else {
        modes.push('mjpeg')
        this.onmjpeg()
      }
    }
    return modes
  }

  // `ws` is the socket that closed; a reconnect follows no sooner than RECONNECT_TIMEOUT after
  // the previous attempt.
  onclose(ws) {
    if (this.REOPEN_AFTER_DISCONNECT) {
      // A socket replaced by a newer one is no longer ours; one that closes while a reconnect
      // is pending is dropped so that the pending attempt can run.
      if (ws && this.ws && ws !== this.ws) return
      this.ws = null
      if (this.reconnectTID) return
    } else {
      // A player disconnected on purpose stays so until it is inserted or shown again.
      if (ws && ws !== this.ws) return
      if (this.wsState === CLOSED) return
      this.ws = null
      clearTimeout(this.reconnectTID)
    }
    this.wsState = CONNECTING
    const delay = Math.max(this.RECONNECT_TIMEOUT - (Date.now() - this.connectTS), 0)
    this.reconnectTID = setTimeout(() => {
      this.reconnectTID = 0
      this.onconnect()
    }, delay)
  }

  onmse() {
    let ms
    if ('ManagedMediaSource' in window) {
      const MediaSourceType = window.ManagedMediaSource
      ms = new MediaSourceType()
      ms.addEventListener(
        'sourceopen',
        () => this.send({ type: 'mse', value: this.codecs((t) => MediaSourceType.isTypeSupported(t)) }),
        { once: true },
      )
      this.video.disableRemotePlayback = true
      this.video.srcObject = ms
    } else {
      ms = new MediaSource()
      ms.addEventListener(
        'sourceopen',
        () => {
          URL.revokeObjectURL(this.video.src)
          this.send({ type: 'mse', value: this.codecs((t) => MediaSource.isTypeSupported(t)) })
        },
        { once: true },
      )
      this.video.src = URL.createObjectURL(ms)
      this.video.srcObject = null
    }
    this.play()

    this.mseCodecs = ''
    this.onmessage.mse = (msg) => {
      if (msg.type !== 'mse') return
      this.mseCodecs = msg.value
      const sb = ms.addSourceBuffer(msg.value)
      sb.mode = 'segments'
      const waiting = new Uint8Array(MSE_WAITING_BYTES)
      let waitingLength = 0
      let removed = false

      // The live window (and, catching up, the rate) is set after every finished append or
      // removal; a removal, when due, runs before the waiting data are appended, so that data
      // arriving back to back cannot put it off for good.
      const trim = () => {
        if (!sb.buffered || !sb.buffered.length) return false
        const end = sb.buffered.end(sb.buffered.length - 1)
        const start = end - this.MSE_WINDOW
        const video = this.video
        if (video.currentTime < start) video.currentTime = start
        if (this.MSE_CATCH_UP) video.playbackRate = Math.max(end - video.currentTime, MSE_MIN_RATE)
        if (removed || sb.buffered.start(0) >= start) return false
        removed = true
        sb.remove(sb.buffered.start(0), start)
        ms.setLiveSeekableRange?.(start, end)
        return true
      }
      const next = () => {
        if (sb.updating) return
        try {
          if (trim()) return
        } catch {
          // A buffer the engine has dropped or a range it refuses: the waiting data go on.
        }
        removed = false
        if (waitingLength === 0) return
        try {
          sb.appendBuffer(waiting.slice(0, waitingLength))
        } catch {
          // ignored, as above
        }
        waitingLength = 0
      }
      sb.addEventListener('updateend', next)

      this.ondata = (data) => {
        if (sb.updating || waitingLength > 0) {
          const bytes = new Uint8Array(data)
          // A segment that does not fit is dropped; the waiting ones stay whole.
          if (waitingLength + bytes.length > waiting.length) return
          waiting.set(bytes, waitingLength)
          waitingLength += bytes.length
          next()
        } else {
          try {
            sb.appendBuffer(data)
          } catch {
            // ignored, as above
          }
        }
      }
    }
  }

  onhls() {
    this.onmessage.hls = (msg) => {
      if (msg.type !== 'hls') return
      const base = 'http' + this.wsURL.substring(2, this.wsURL.indexOf('/ws')) + '/hls/'
      const playlist = String(msg.value).replace('hls/', base)
      this.video.src = 'data:application/vnd.apple.mpegurl;base64,' + btoa(playlist)
      this.play()
    }
    this.send({ type: 'hls', value: this.codecs((t) => this.video.canPlayType(t)) })
  }

  onmp4() {
    const canvas = document.createElement('canvas')
    let context = null
    const scratch = document.createElement('video')
    scratch.autoplay = true
    scratch.playsInline = true
    scratch.muted = true
    scratch.addEventListener('loadeddata', () => {
      if (!context) {
        canvas.width = scratch.videoWidth
        canvas.height = scratch.videoHeight
        context = canvas.getContext('2d')
      }
      context.drawImage(scratch, 0, 0, canvas.width, canvas.height)
      this.video.controls = false
      this.video.poster = canvas.toDataURL('image/jpeg')
    })
    this.ondata = (data) => {
      scratch.src = 'data:video/mp4;base64,' + bytesToBase64(data)
    }
    this.send({ type: 'mp4', value: this.codecs((t) => this.video.canPlayType(t)) })
  }

  // Pictures come as posters; the video element's own controls would do nothing.
  onmjpeg() {
    this.ondata = (data) => {
      this.video.controls = false
      this.video.poster = 'data:image/jpeg;base64,' + bytesToBase64(data)
    }
    if (this.STALL_TIMEOUT > 0) this.watchMjpeg()
    this.send({ type: 'mjpeg' })
  }

  // The relay answers the request once the camera delivers, or with an "error" when it gives up
  // on it, which takes a while for a camera that takes the connection and stays silent. So the
  // handlers hear of the wait after STALL_TIMEOUT while the socket stays (a new one would start
  // another transcoder), and the relay's error closes it, so that reconnection tries the camera
  // again. A socket that has delivered and then stays silent that long is closed at once: the
  // relay keeps a silent stream open while its consumers stay.
  watchMjpeg() {
    const ws = this.ws
    let granted = false
    const watch = () => {
      clearTimeout(this.stallTID)
      this.stallTID = setTimeout(() => {
        this.stallTID = 0
        if (ws !== this.ws) return
        if (granted) ws.close()
        else this.tell({ type: 'error', value: `mjpeg: no picture within ${this.STALL_TIMEOUT / 1000}s` }, 'mjpegWatch')
      }, this.STALL_TIMEOUT)
    }
    ws?.addEventListener('close', () => {
      if (ws !== this.ws && this.ws) return
      clearTimeout(this.stallTID)
      this.stallTID = 0
    })
    this.onmessage.mjpegWatch = (msg) => {
      if (msg.type === 'mjpeg') {
        granted = true
        watch()
      } else if (msg.type === 'error' && String(msg.value).startsWith('mjpeg') && ws === this.ws) {
        ws.close()
      }
    }
    const show = this.ondata
    this.ondata = (data) => {
      granted = true
      watch()
      show(data)
    }
    this.video.controls = false
    watch()
  }

  onwebrtc() {
    const pc = new RTCPeerConnection(this.pcConfig)
    const tcpOnly = this.mode.includes('webrtc/tcp')

    pc.addEventListener('icecandidate', (ev) => {
      if (ev.candidate && tcpOnly && ev.candidate.protocol === 'udp') return
      this.send({ type: 'webrtc/candidate', value: ev.candidate ? ev.candidate.candidate : '' })
    })
    // Ends a peer connection that has not taken over, and tells the page's handlers as the
    // relay's errors do: the status shows it, and MJPEG takes over where it is wanted next.
    let timer = 0
    const fail = (reason) => {
      if (this.pc !== pc || this.pcState === OPEN) return
      clearTimeout(timer)
      pc.close()
      this.pcState = CLOSED
      this.pc = null
      this.tell({ type: 'error', value: 'webrtc: ' + reason }, 'webrtc')
    }
    // Each wait has its own limit: the answer (the relay may be dialling a slow camera
    // meanwhile), then the connection.
    const limit = (ms, text) => {
      clearTimeout(timer)
      if (ms > 0) timer = setTimeout(() => fail(`${text} within ${ms / 1000} s`), ms)
    }
    limit(this.ANSWER_TIMEOUT, 'no answer')

    pc.addEventListener('connectionstatechange', () => {
      if (pc.connectionState === 'connected') {
        const tracks = pc
          .getTransceivers()
          .filter((tr) => tr.currentDirection === 'recvonly')
          .map((tr) => tr.receiver.track)
        const scratch = document.createElement('video')
        scratch.addEventListener('loadeddata', () => this.onpcvideo(scratch), { once: true })
        scratch.srcObject = new MediaStream(tracks)
      } else if (pc.connectionState === 'failed' || pc.connectionState === 'disconnected') {
        // Where a silent exchange counts as failed, so does one that never connects.
        if (this.PC_TIMEOUT > 0 && this.pc === pc && this.pcState === CONNECTING) {
          fail('connection ' + pc.connectionState)
          return
        }
        pc.close()
        if (this.pc === pc) {
          this.pcState = CLOSED
          this.pc = null
        }
        this.onconnect()
      }
    })

    let answered = Promise.resolve()
    this.onmessage.webrtc = (msg) => {
      switch (msg.type) {
        case 'webrtc/candidate': {
          if (tcpOnly && String(msg.value).includes(' udp ')) return
          const candidate = msg.value
          answered
            .then(() => pc.addIceCandidate({ candidate, sdpMid: takenMid(pc.remoteDescription?.sdp) }))
            .catch((er) => this.warn(er))
          break
        }
        case 'webrtc/answer':
          if (this.pc === pc && this.pcState === CONNECTING) limit(this.PC_TIMEOUT, 'no connection')
          answered = pc.setRemoteDescription({ type: 'answer', sdp: msg.value }).catch((er) => this.warn(er))
          break
        case 'error':
          if (!String(msg.value).includes('webrtc/offer')) return
          clearTimeout(timer)
          pc.close()
          if (this.pc === pc) {
            this.pcState = CLOSED
            this.pc = null
          }
      }
    }

    this.createOffer(pc)
      .then((offer) => this.send({ type: 'webrtc/offer', value: offer.sdp }))
      .catch((er) => this.warn(er))
    this.pcState = CONNECTING
    this.pc = pc
  }

  async createOffer(pc) {
    if (this.media.includes('microphone')) {
      try {
        const media = await navigator.mediaDevices.getUserMedia({ audio: true })
        for (const track of media.getTracks()) pc.addTransceiver(track, { direction: 'sendonly' })
      } catch (er) {
        this.warn(er) // no microphone: the offer goes without it
      }
    }
    for (const kind of ['video', 'audio']) {
      if (this.media.includes(kind)) pc.addTransceiver(kind, { direction: 'recvonly' })
    }
    const offer = await pc.createOffer()
    await pc.setLocalDescription(offer)
    return offer
  }

  // WebRTC takes over from MSE when it delivers at least as much as MSE chose.
  onpcvideo(scratch) {
    if (!this.pc) return
    const stream = scratch.srcObject
    let rtc = 0
    if (stream.getVideoTracks().length > 0) rtc += 544
    if (stream.getAudioTracks().length > 0) rtc += 258
    let mse = 0
    if (this.mseCodecs.includes('hvc1.')) mse += 560
    if (this.mseCodecs.includes('avc1.')) mse += 528
    if (this.mseCodecs.includes('mp4a.')) mse += 257
    if (rtc >= mse) {
      this.video.srcObject = stream
      this.play()
      this.pcState = OPEN
      this.wsState = CLOSED
      if (this.ws) {
        this.ws.close()
        this.ws = null
      }
    } else {
      this.pcState = CLOSED
      this.pc.close()
      this.pc = null
    }
    scratch.srcObject = null
  }
}
