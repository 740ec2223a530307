// The relay's player: one WebSocket to the relay, reconnection, and the delivery modes the relay
// offers on it (MSE, HLS, MP4 pictures, WebRTC, MJPEG). Modes the browser lacks are skipped.

const CONNECTING = 'connecting'
const OPEN = 'open'
const CLOSED = 'closed'

const MSE_WAITING_BYTES = 2 * 1024 * 1024
// Live playback keeps only this much media and speeds up to stay near its end.
const MSE_LIVE_SECONDS = 5
const MSE_MIN_RATE = 0.1

function bytesToBase64(data) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data)
  const parts = []
  // Engines cap the number of arguments of one call, so the bytes go in slices.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)))
  }
  return btoa(parts.join(''))
}

// Safari's MSE cannot take the codecs from this one on, by version (compared as texts).
function trimCodecsForSafari(codecs, userAgent) {
  const m = /Version\/(\d+).+Safari/.exec(userAgent || '')
  if (!m) return codecs
  const first = m[1] < '13' ? 'mp4a.40.2' : m[1] < '14' ? 'flac' : 'opus'
  const at = codecs.indexOf(first)
  return at < 0 ? codecs : codecs.slice(0, at)
}

// Trickled candidates name no section: they go with the first section the answer took, since a
// refused one (port 0) has no transport.
function takenMid(sdp) {
  for (const section of String(sdp || '').split(/\r?\nm=/).slice(1)) {
    const mid = /\r?\na=mid:([^\r\n]+)/.exec(section)
    if (mid && !/^\S+ 0 /.test(section)) return mid[1]
  }
  return '0'
}

export class VideoRTC extends HTMLElement {
  constructor() {
    super()
    this.DISCONNECT_TIMEOUT = 5000
    this.RECONNECT_TIMEOUT = 15000
    // A peer connection not playing by then has failed: with no usable address from either
    // side the exchange ends in silence, not in an error.
    this.PC_TIMEOUT = 10000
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
    let url = String(value)
    if (url.startsWith('http')) url = 'ws' + url.substring(4)
    else if (url.startsWith('/')) url = 'ws' + location.origin.substring(4) + url
    this.wsURL = url
    this.onconnect()
  }

  play() {
    this.video.play().catch(() => {
      if (this.video.muted) return
      this.video.muted = true
      this.video.play().catch(() => {})
    })
  }

  send(value) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(value))
  }

  codecs(isSupported) {
    return this.CODECS.filter((codec) =>
      this.media.includes(codec.indexOf('vc1') > 0 ? 'video' : 'audio') &&
      isSupported(`video/mp4; codecs="${codec}"`)).join()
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
      const observer = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) this.disconnectedCallback()
          else if (this.isConnected) this.connectedCallback()
        }
      }, { threshold: this.visibilityThreshold })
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

  ondisconnect() {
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

  // A player that was disconnected on purpose stays so until it is inserted or shown again;
  // any other close retries no sooner than RECONNECT_TIMEOUT after the previous attempt.
  onclose(ws) {
    if (ws && ws !== this.ws) return
    if (this.wsState === CLOSED) return
    this.wsState = CONNECTING
    this.ws = null
    clearTimeout(this.reconnectTID)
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
      ms.addEventListener('sourceopen', () => {
        this.send({ type: 'mse', value: this.codecs((t) => MediaSourceType.isTypeSupported(t)) })
      }, { once: true })
      this.video.disableRemotePlayback = true
      this.video.srcObject = ms
    } else {
      ms = new MediaSource()
      ms.addEventListener('sourceopen', () => {
        URL.revokeObjectURL(this.video.src)
        this.send({ type: 'mse', value: this.codecs((t) => MediaSource.isTypeSupported(t)) })
      }, { once: true })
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

      // The live window and the rate are set after every finished append or removal; a
      // removal, when due, runs before the waiting data are appended, so that data arriving
      // back to back cannot put it off for good.
      const trim = () => {
        if (!sb.buffered || !sb.buffered.length) return false
        const end = sb.buffered.end(sb.buffered.length - 1)
        const start = end - MSE_LIVE_SECONDS
        const video = this.video
        if (video.currentTime < start) video.currentTime = start
        video.playbackRate = Math.max(end - video.currentTime, MSE_MIN_RATE)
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
          // A buffer the browser has dropped or a range it refuses: the waiting data go on.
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

  onmjpeg() {
    this.ondata = (data) => {
      this.video.controls = false
      this.video.poster = 'data:image/jpeg;base64,' + bytesToBase64(data)
    }
    this.send({ type: 'mjpeg' })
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
    const fail = (reason) => {
      if (this.pc !== pc || this.pcState === OPEN) return
      clearTimeout(timer)
      pc.close()
      this.pcState = CLOSED
      this.pc = null
      const msg = { type: 'error', value: 'webrtc: ' + reason }
      for (const [name, handler] of Object.entries(this.onmessage || {})) {
        if (name !== 'webrtc') handler(msg)
      }
    }
    const timer = setTimeout(() => fail(`no connection within ${this.PC_TIMEOUT / 1000} s`), this.PC_TIMEOUT)

    pc.addEventListener('connectionstatechange', () => {
      if (pc.connectionState === 'connected') {
        const tracks = pc.getTransceivers()
          .filter((tr) => tr.currentDirection === 'recvonly')
          .map((tr) => tr.receiver.track)
        const scratch = document.createElement('video')
        scratch.addEventListener('loadeddata', () => this.onpcvideo(scratch), { once: true })
        scratch.srcObject = new MediaStream(tracks)
      } else if (pc.connectionState === 'failed' || pc.connectionState === 'disconnected') {
        if (this.pc === pc && this.pcState === CONNECTING) {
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
            .catch(() => {})
          break
        }
        case 'webrtc/answer':
          answered = pc.setRemoteDescription({ type: 'answer', sdp: msg.value }).catch(() => {})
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
      .catch(() => {})
    this.pcState = CONNECTING
    this.pc = pc
  }

  async createOffer(pc) {
    if (this.media.includes('microphone')) {
      try {
        const media = await navigator.mediaDevices.getUserMedia({ audio: true })
        for (const track of media.getTracks()) pc.addTransceiver(track, { direction: 'sendonly' })
      } catch {
        // no microphone: the offer goes without it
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
