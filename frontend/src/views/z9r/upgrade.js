// Firmware upload to a Z9R family gimbal: 64-byte chunks, one V1 frame each and one in flight,
// each sent from the acknowledgement of the one before; a finish and a soft-reset frame close
// the exchange. Nothing is ever sent twice: a gimbal erasing its flash may answer the start
// after many seconds, and a repeated frame (worst of all a second finish, which resets the
// gimbal twice) does harm where waiting does none. Each answer moves the exchange on once; a
// duplicate or late one sends nothing. When an answer is slow to come the panel says so and
// offers to stop; the upload never stops by itself while the gimbal may still answer.
import { ref } from 'vue'
import { t } from '@/i18n'
import { buildV1Frame } from '@/protocol/frames.js'
import { u32le } from '@/utils/bytes.js'

export const CHUNK_SIZE = 64
// The chunk index travels in the 16-bit sequence field.
export const MAX_CHUNKS = 65536
export const MAX_FILE_BYTES = CHUNK_SIZE * MAX_CHUNKS
// After this long without an answer the panel tells the operator and offers to stop.
export const QUIET_MS = 5000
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
//   doneEvent: the bus event emitted a second after the done toast
export const DEFAULT_UPGRADE_OPTIONS = {
  isOpen: (store) => store.portSwitch,
  closedText: 'openSerial',
  marksUpgrading: false,
  closeOnlyOnSuccess: false,
  closeDelayMs: 0,
  doneEvent: 'clearUpData',
}

// `ctx` = { send(frame), log(text), toast(text), emit(eventName), later, cancel }.
// `silent` is true while the answer to the last frame sent is overdue.
export function createUpgrade(store, ctx, options = {}) {
  const { send, log, toast, emit, later, cancel } = ctx
  const ways = { ...DEFAULT_UPGRADE_OPTIONS, ...options }
  const silent = ref(false)
  let awaiting = null // 'start', 'chunk' or 'finish': the one answer that moves the exchange on
  let quietTimer = null
  let doneTimer = null // the event after a finished upload; a new upload cancels it
  const setUpgrading = (on) => {
    if (ways.marksUpgrading) store.upgrading = on
  }

  const frame = (id, seq, sts, data) =>
    buildV1Frame({ set: 0, id, data, SEQ: seq, SENDER: store.SENDER2, RECEIVER: store.RECEIVER, sts })
  const chunkFrame = (k) => frame(13, k, CHUNK_STATUS, store.upgradeChunks[k])

  function heard() {
    if (quietTimer) cancel(quietTimer)
    quietTimer = null
    silent.value = false
  }

  // Sends a frame of the exchange once and waits for its answer as long as it takes.
  function sendAwaited(f, what) {
    heard()
    awaiting = what
    send(f)
    quietTimer = later(QUIET_MS, () => {
      quietTimer = null
      silent.value = true
      log(t('Upgrade.NoAnswer'))
    })
  }

  function idle() {
    heard()
    awaiting = null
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

  // 0/12: 0 is the go-ahead for the first chunk; another answer leaves the upload started.
  function onStartReply(p) {
    if (awaiting !== 'start') return
    heard()
    if (p !== 0 || store.upgradeChunks.length === 0) return
    setUpgrading(true)
    sendAwaited(chunkFrame(store.chunksIndex), 'chunk')
  }

  // After every handled reply; acts on the acknowledgement (0/14) of the chunk in flight only.
  // The last one sends the finish frame, with the last index, and brings the progress to 100.
  function continueUpgrade(key, id, seq) {
    if (Number(key) !== 0 || id !== 14 || awaiting !== 'chunk') return
    const count = store.upgradeChunks.length
    const k = seq & 0xffff
    if (k !== store.chunksIndex || k >= count) return
    store.chunksIndex += 1
    if (store.chunksIndex < count) sendAwaited(chunkFrame(store.chunksIndex), 'chunk')
    else sendAwaited(frame(15, k, CHUNK_STATUS, [FINISH_OK]), 'finish')
  }

  // 0/16 to the finish frame: 3 is success; the soft reset goes out whatever the answer unless
  // the page's ways say otherwise.
  function onFinishReply(p) {
    if (awaiting !== 'finish') return
    if (ways.closeOnlyOnSuccess && p !== FINISH_OK) {
      heard()
      return
    }
    idle()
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
    idle()
    store.chunksIndex = 0
    store.upgradeChunks = []
  }

  // The operator gives up on a gimbal that does not answer: later answers find nothing to do.
  function abort() {
    if (!awaiting) return
    reset()
    setUpgrading(false)
    log(t('Upgrade.Stopped'))
  }

  // Leaving the page.
  function stop() {
    idle()
    setUpgrading(false)
  }

  return { start, onStartReply, continueUpgrade, onFinishReply, query, reset, abort, stop, silent }
}
