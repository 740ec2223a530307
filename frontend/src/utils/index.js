// Native bindings, byte packing and the page helpers in one import.
export * from './native.js'
export * from './bytes.js'
export * from './helpers.js'
