// A stand-in for the browser WebSocket: records what the player sends and lets a test open,
// close and feed each socket by hand.
export class FakeSocket extends EventTarget {
  static CONNECTING = 0
  static OPEN = 1
  static CLOSING = 2
  static CLOSED = 3
  static all = []

  constructor(url) {
    super()
    this.url = url
    this.readyState = FakeSocket.CONNECTING
    this.sent = []
    FakeSocket.all.push(this)
  }

  send(text) {
    this.sent.push(JSON.parse(text))
  }

  close() {
    if (this.readyState === FakeSocket.CLOSED) return
    this.readyState = FakeSocket.CLOSED
    // Browsers report the close later, never inside close() itself.
    queueMicrotask(() => this.dispatchEvent(new Event('close')))
  }

  serverOpen() {
    this.readyState = FakeSocket.OPEN
    this.dispatchEvent(new Event('open'))
  }

  serverText(value) {
    this.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(value) }))
  }

  serverBinary(bytes) {
    this.dispatchEvent(new MessageEvent('message', { data: Uint8Array.from(bytes).buffer }))
  }

  serverClose() {
    this.readyState = FakeSocket.CLOSED
    this.dispatchEvent(new Event('close'))
  }
}

export const lastSocket = () => FakeSocket.all[FakeSocket.all.length - 1]
