// Firmware upload to a Z9R family gimbal: 64-byte chunks, one V1 frame each and one in flight,
// each sent from the acknowledgement of the one before; a finish and a soft-reset frame close
// the exchange. A start, chunk or finish frame that stays unanswered is sent again a few
// times; then the upload stops and says so, so the page never waits forever.
import { t } from '@/i18n'
import { buildV1Frame } from '@/protocol/frames.js'
import { u32le } from '@/utils/bytes.js'

export const CHUNK_SIZE = 64
// The chunk index travels in the 16-bit sequence field.
export const MAX_CHUNKS = 65536
export const MAX_FILE_BYTES = CHUNK_SIZE * MAX_CHUNKS
export const ANSWER_MS = 2000
export const RESENDS = 3
const CHUNK_STATUS = 18
const FINISH_OK = 3
export const DONE_TOAST = '升级已完成!'

export function chunkFile(bytes) {
  const chunks = []
  for (let i = 0; i < bytes.length; i += CHUNK_SIZE) {
    const chunk = Array.from(bytes.slice(i, i + CHUNK_SIZE))
    while (chunk.length < CHUNK_SIZE) chunk.push(0)
    chunks.push(chunk)
  }
  return chunks
}

export function progressOf(store) {
  const count = store.upgradeChunks.length
  if (!count) return 0
  return Math.round((store.chunksIndex / count) * 10000) / 100
}

// What a family page does differently around an upload; the Z9R page's ways by default.
//   isOpen(store), closedText: the link check before a start, and the line logged when it fails
//   marksUpgrading: `upgrading` is true from the go-ahead until the upload ends
//   closeOnlyOnSuccess: a 0/16 other than success is left unanswered
//   closeDelayMs: the time between a 0/16 and the soft reset with its messages
//   quietWithoutUpload: replies that come while no chunks are prepared are not answered
//   doneEvent: the bus event emitted a second after the done toast
export const DEFAULT_UPGRADE_OPTIONS = {
  isOpen: (store) => store.portSwitch,
  closedText: 'openSerial',
  marksUpgrading: false,
  closeOnlyOnSuccess: false,
  closeDelayMs: 0,
  quietWithoutUpload: false,
  doneEvent: 'clearUpData',
}

// `ctx` = { send(frame), log(text), toast(text), emit(eventName), later, cancel }.
export function createUpgrade(store, ctx, options = {}) {
  const { send, log, toast, emit, later, cancel } = ctx
  const ways = { ...DEFAULT_UPGRADE_OPTIONS, ...options }
  let pending = null // { frame, resends, timer, what }
  let doneTimer = null // the event after a finished upload; a new upload cancels it
  const setUpgrading = (on) => {
    if (ways.marksUpgrading) store.upgrading = on
  }

  const frame = (id, seq, sts, data) =>
    buildV1Frame({ set: 0, id, data, SEQ: seq, SENDER: store.SENDER2, RECEIVER: store.RECEIVER, sts })
  const chunkFrame = (k) => frame(13, k, CHUNK_STATUS, store.upgradeChunks[k])

  function answered() {
    if (pending) cancel(pending.timer)
    pending = null
  }

  function awaitAnswer(f, what) {
    answered()
    pending = { frame: f, resends: 0, what }
    arm()
  }

  function arm() {
    pending.timer = later(ANSWER_MS, () => {
      if (!pending) return
      if (pending.resends >= RESENDS) {
        giveUp()
        return
      }
      pending.resends += 1
      send(pending.frame)
      arm()
    })
  }

  function giveUp() {
    pending = null
    setUpgrading(false)
    store.chunksIndex = 0
    store.upgradeChunks = []
    log(t('Upgrade.NoAnswer'))
  }

  function sendAwaited(f, what) {
    send(f)
    awaitAnswer(f, what)
  }

  // Checks the file, cuts it and sends the start frame; false when refused.
  function start(bytes) {
    if (!ways.isOpen(store)) {
      log(t(ways.closedText))
      return false
    }
    if (!bytes || bytes.length === 0) {
      log(t('Upgrade.EmptyFile'))
      return false
    }
    if (bytes.length > MAX_FILE_BYTES) {
      log(t('Upgrade.TooLarge'))
      return false
    }
    // The reset a second after the last upload must not clear this one.
    if (doneTimer) cancel(doneTimer)
    doneTimer = null
    store.chunksIndex = 0
    store.upgradeChunks = chunkFile(bytes)
    sendAwaited(frame(11, store.SEQ, 0, [0, ...u32le(bytes.length)]), 'start')
    return true
  }

  // 0/12: 0 is the go-ahead for the first chunk.
  function onStartReply(p) {
    if (pending?.what !== 'start') return
    answered()
    if (p !== 0 || store.upgradeChunks.length === 0) return
    setUpgrading(true)
    sendAwaited(chunkFrame(store.chunksIndex), 'chunk')
  }

  // After every handled reply; acts on chunk acknowledgements (0/14) only.
  function continueUpgrade(key, id, seq) {
    if (Number(key) !== 0 || id !== 14) return
    const count = store.upgradeChunks.length
    if (!count) return
    const k = seq & 0xffff
    let next = null
    if (k === count - 1) next = [frame(15, store.chunksIndex, CHUNK_STATUS, [FINISH_OK]), 'finish']
    if (k === store.chunksIndex) {
      store.chunksIndex += 1
      if (store.chunksIndex < count) next = [chunkFrame(store.chunksIndex), 'chunk']
    }
    if (!next) return
    sendAwaited(...next)
  }

  // 0/16: 3 is success; the soft reset goes out whatever the answer unless the page's ways
  // say otherwise.
  function onFinishReply(p) {
    if (pending?.what === 'finish') answered()
    if (ways.quietWithoutUpload && store.upgradeChunks.length === 0) return
    if (ways.closeOnlyOnSuccess && p !== FINISH_OK) return
    const close = () => {
      if (p === FINISH_OK) log(t('Upgrade.Successful'))
      setUpgrading(false)
      send(frame(0, (store.chunksIndex + 1) % 65536, 0, []))
      if (progressOf(store) === 100) {
        toast(DONE_TOAST)
        doneTimer = later(1000, () => {
          doneTimer = null
          emit(ways.doneEvent)
        })
      }
    }
    if (ways.closeDelayMs) later(ways.closeDelayMs, close)
    else close()
  }

  function query() {
    send(buildV1Frame({ set: 0, id: 1, data: [], SEQ: store.SEQ, SENDER: store.SENDER, RECEIVER: store.RECEIVER }))
  }

  // "clearUpData": back to idle.
  function reset() {
    answered()
    store.chunksIndex = 0
    store.upgradeChunks = []
  }

  function stop() {
    answered()
    setUpgrading(false)
  }

  return { start, onStartReply, continueUpgrade, onFinishReply, query, reset, stop }
}
