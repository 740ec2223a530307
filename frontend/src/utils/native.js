// The only module that touches the shell's injected runtime (window.tiltara).
// Every wrapper looks the runtime up at call time, so tests and a page
// opened outside the app window fail per call instead of at import.

function runtime() {
  return typeof window !== 'undefined' ? window.tiltara : undefined
}

function callBound(object, method, args) {
  const fn = runtime()?.bound?.[object]?.[method]
  if (typeof fn !== 'function') {
    return Promise.reject(`${object}.${method} is not available`)
  }
  return fn(...args)
}

const bind = (object, method) => (...args) => callBound(object, method, args)

export const nativeBindings = {
  DeInitPipeline: bind('QuvoCamera', 'DeInitPipeline'),
  GetAvailablePorts: bind('QuvoCamera', 'GetAvailablePorts'),
  InitCameraType: bind('QuvoCamera', 'InitCameraType'),
  InitTCPPipeline: bind('QuvoCamera', 'InitTCPPipeline'),
  InitUDPPipeline: bind('QuvoCamera', 'InitUDPPipeline'),
  InitUartPipeline: bind('QuvoCamera', 'InitUartPipeline'),
  WriteBytes: bind('QuvoCamera', 'WriteBytes'),
  GetAPIConfig: bind('VIDARO', 'GetAPIConfig'),
  InitRTC: bind('VIDARO', 'InitRTC'),
  StartStream: bind('VIDARO', 'StartStream'),
  StopStream: bind('VIDARO', 'StopStream'),
}

const noop = () => {}

export function subscribeEventTimes(name, callback, times) {
  const events = runtime()?.events
  return events ? events.on(name, callback, times) : noop
}

export function subscribeEvent(name, callback) {
  return subscribeEventTimes(name, callback, -1)
}

export function unsubscribeEvent(name, ...moreNames) {
  runtime()?.events?.off(name, ...moreNames)
}

export function emitEvent(name, ...data) {
  runtime()?.events?.emit(name, ...data)
}

export function toggleMaximise() {
  runtime()?.window?.toggleMaximise()
}

export function minimiseWindow() {
  runtime()?.window?.minimise()
}

export function quitApp() {
  runtime()?.window?.quit()
}
